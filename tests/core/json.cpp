/*
 * Exercises the JSON values, their writer and parser, the typed getters and the mapping of members
 * to variables. Many tests build an object, write it with ToText and parse it back, comparing
 * members in order because repeated names are kept. The nesting helpers build values level by
 * level in loops, so that copying, comparing and destroying them can be tried at depths where
 * recursion would exhaust the stack. The last test hands its inputs to a Python child process
 * through files and reads one verdict per input, in the same order.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using namespace NJson;

TString FromUtf8(const std::string& text) {
  return TString::FromUtf8StdString(text);
}
std::string Utf8(const TString& text) {
  return text.ToUtf8StdString();
}

TEST(NJson, CompactTextKeepsOrderDuplicatesAndEscapes) {
  TObject object;
  AddStringMember(object, "s", "x");
  AddTextMember(object, "t", FromUtf8("\xC3\xA9\"\\\n\x01/"));
  AddMember(object, FromUtf8("\xF0\x9F\x98\x80"), TString("v"));
  AddTextArrayMember(object, "a", {TString("p"), TString()});
  AddIntMember(object, "n", -5);
  AddIntMember(object, "n", 6);
  object.push_back(TPair{u"r", TValue(2.5)});
  object.push_back(TPair{u"z", TValue()});
  object.push_back(TPair{u"b", TValue(true)});
  EXPECT_EQ(Utf8(ToText(object, 0)),
            "{\"s\":\"x\",\"t\":\"\xC3\xA9\\\"\\\\\\n\\u0001/\",\"\xF0\x9F\x98\x80\":\"v\","
            "\"a\":[\"p\",\"\"],\"n\":-5,\"n\":6,\"r\":2.5,\"z\":null,\"b\":true}");
  EXPECT_EQ(Utf8(ToText(TObject(), 0)), "{}");
}

TEST(NJson, TextRoundTripsThroughBothLayouts) {
  TObject object;
  AddIntMember(object, "a", 1);
  AddTextMember(object, "b", FromUtf8("\xF0\x9F\x98\x80 \xE2\x82\xAC"));
  AddIntMember(object, "a", 2);
  TObject inner;
  AddTextArrayMember(inner, "list", {TString("x"), TString("y")});
  object.push_back(TPair{u"o", TValue(inner)});
  // This is -(2^53 + 1), which a double cannot represent, so it survives only if integers are
  // written and read without passing through one.
  object.push_back(TPair{u"big", TValue(int64_t{-9007199254740993})});
  object.push_back(TPair{u"tiny", TValue(5e-324)});
  // Must stay the last member: the comparison below leaves out the last one, since NaN is written
  // as null and does not come back as a number.
  object.push_back(TPair{u"nan", TValue(std::nan(""))});
  for (const int32_t options : {0, int32_t{kPrettyPrint}}) {
    const TString text = ToText(object, options);
    EXPECT_EQ(text.Find(TString("\n")) >= 0, options == kPrettyPrint) << Utf8(text);
    TObject parsed;
    ASSERT_TRUE(ParseObject(text, parsed)) << Utf8(text);
    ASSERT_EQ(parsed.size(), object.size());
    EXPECT_TRUE(std::equal(parsed.begin(), parsed.end() - 1, object.begin()));
    EXPECT_EQ(parsed.back().value.Type(), EType::Null) << "a double JSON cannot hold";
  }
}

// An object whose member "a" holds arrays nested `levels` deep: `levels` + 1 containers.
TObject NestedObject(int32_t levels) {
  // One empty array is already the first level, so the loop adds levels - 1 more: for 3 it gives
  // [[[]]].
  TValue value(TArray{});
  for (int32_t level = 1; level < levels; ++level) {
    TArray outer;
    // Moving the value in and back out keeps each round cheap. Copying would duplicate the whole
    // nesting at every level.
    outer.push_back(std::move(value));
    value = TValue(std::move(outer));
  }
  // Moved in: an initializer list would copy the nesting.
  TObject object;
  object.push_back(TPair{u"a", std::move(value)});
  return object;
}

// What the writer accepts the reader takes back; deeper values are refused with an error.
TEST(NJson, WritingStopsAtTheNestingTheReaderAccepts) {
  // The object around the arrays counts as a level too: kMaxNesting - 1 arrays plus the object
  // reach the limit exactly, and one more array, as in tooDeep, must throw.
  TObject deepest = NestedObject(kMaxNesting - 1);
  for (const int32_t options : {0, kPrettyPrint}) {
    TObject read;
    ASSERT_TRUE(ParseObject(ToText(deepest, options), read));
    EXPECT_TRUE(read == deepest);
  }
  TObject tooDeep = NestedObject(kMaxNesting);
  EXPECT_THROW(ToText(tooDeep, 0), TNestingError);
  // Far beyond the limit the writer must still end in the exception instead of running out of
  // stack.
  TObject veryDeep = NestedObject(100000);
  EXPECT_THROW(ToText(veryDeep, kPrettyPrint), TNestingError);
}

// A value `levels` deep: arrays and object members in turn, each beside a leaf and an empty
// container; the deepest value is null.
TValue DeepValue(int32_t levels) {
  // Even levels wrap the value as element 1 of an array, odd levels as the first member of an
  // object. DeepValue(2) gives {"inner":[0,null,{}],"leaf":[]}. Deepest relies on these positions,
  // so change both together.
  TValue value;
  for (int32_t level = 0; level < levels; ++level) {
    if (level % 2 == 0) {
      TArray array;
      array.reserve(3);
      array.push_back(TValue(int64_t{level}));
      array.push_back(std::move(value));
      array.push_back(TValue(TObject{}));
      value = TValue(std::move(array));
      continue;
    }
    TObject object;
    object.reserve(2);
    object.push_back(TPair{u"inner", std::move(value)});
    object.push_back(TPair{u"leaf", TValue(TArray{})});
    value = TValue(std::move(object));
  }
  return value;
}

TEST(NJson, AValueNestedAMillionDeepIsDestroyedWithoutRecursion) {
  // The leaf and the empty container beside each level stay in place while the levels are taken
  // apart.
  const TValue value = DeepValue(1000000);
  // The last level, 999999, is odd, so the outermost value is an object. The actual trial is the
  // destructor at the end of the scope.
  EXPECT_EQ(value.Type(), EType::Object);
}

// The deepest value of DeepValue's value.
TValue& Deepest(TValue& value) {
  // Follows element 1 of arrays and the first member of objects, the path on which DeepValue puts
  // the nested value, until it meets something that is no container. The returned reference points
  // into the argument and lasts only as long as that nesting stays unchanged.
  TValue* at = &value;
  while (at->Type() == EType::Array || at->Type() == EType::Object) {
    at = at->Type() == EType::Array ? &at->AsArray()[1] : &at->AsObject()[0].value;
  }
  return *at;
}

TEST(NJson, AValueNestedDeeplyIsCopiedAndComparedWithoutRecursion) {
  const TValue value = DeepValue(100000);
  TValue copy = value;
  EXPECT_TRUE(copy == value);
  // Changing the copy at its innermost value must not show in the original. The comparison
  // therefore has to go all the way down to find the difference, and is tried from both sides.
  Deepest(copy) = TValue(int64_t{1});
  EXPECT_FALSE(copy == value);
  EXPECT_FALSE(value == copy);
  // Assigned over a value of its own making, from inside itself.
  copy = copy.AsObject()[0].value;
  // Built from the untouched original with the same change applied, so it equals what the
  // self-assignment above must leave: the former inner value, complete although its old owner was
  // overwritten.
  TValue expected = value.AsObject()[0].value;
  Deepest(expected) = TValue(int64_t{1});
  EXPECT_TRUE(copy == expected);
  const TObject members = value.AsObject();
  EXPECT_TRUE(TValue(members) == value);
}

TEST(NJson, GettersAnswerByType) {
  TObject object;
  ASSERT_TRUE(
      ParseObject(FromUtf8(R"({"i":3,"r":2.5,"s":"t","big":4294967301,"huge":18446744073709551615,
                                    "l":["a",1,"b"],"o":{"k":false},"i":4})"),
                  object));
  // GetReal converts the integer 3, whereas TryGetReal accepts only a value stored as a real and
  // leaves its output alone otherwise.
  EXPECT_EQ(GetReal(GetMember(object, "i")), 3.0);
  double real = -1;
  EXPECT_FALSE(TryGetReal(GetMember(object, "i"), real));
  EXPECT_EQ(real, -1);
  EXPECT_TRUE(TryGetReal(GetMember(object, "r"), real));
  EXPECT_EQ(real, 2.5);
  int32_t integer = -1;
  EXPECT_FALSE(TryGetInt(GetMember(object, "r"), integer));
  EXPECT_TRUE(TryGetInt(GetMember(object, "i"), integer));
  EXPECT_EQ(integer, 3) << "the first of two members of one name";
  // 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves 5.
  EXPECT_EQ(GetInt(GetMember(object, "big")), 5) << "the low 32 bits";
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so the parser keeps
  // it as a real.
  EXPECT_TRUE(IsReal(GetMember(object, "huge")));
  TString text("kept");
  EXPECT_FALSE(TryGetText(GetMember(object, "i"), text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(TryGetText(GetMember(object, "s"), text));
  EXPECT_EQ(text, "t");
  std::vector<TString> texts;
  EXPECT_TRUE(TryGetTextArray(GetMember(object, "l"), texts));
  // The number between the two texts does not make the call fail: it becomes an empty text, so the
  // later elements keep their positions.
  EXPECT_EQ(texts, (std::vector<TString>{TString("a"), TString(), TString("b")}));
  EXPECT_FALSE(TryGetTextArray(GetMember(object, "s"), texts));
  EXPECT_FALSE(GetBool(GetMember(GetObject(GetMember(object, "o")), "k")));
  EXPECT_EQ(GetArray(GetMember(object, "l")).size(), 3u);
  EXPECT_TRUE(HasMember(object, "o"));
  EXPECT_FALSE(HasMember(object, "missing"));
  // A missing name yields a null value instead of an exception, which lets the getters be chained.
  EXPECT_EQ(GetMember(object, "missing").Type(), EType::Null);
  EXPECT_THROW(GetText(GetMember(object, "i")), TTypeError);
  EXPECT_THROW(GetObject(GetMember(object, "l")), std::exception);
  TObject copy;
  EXPECT_EQ(&CopyValue(object, copy), &copy);
  EXPECT_EQ(copy, object);
}

TEST(NJson, ParseObjectTakesOnlyAnObject) {
  TObject object;
  AddIntMember(object, "kept", 1);
  const TObject before = object;
  // Each of these must be refused with the output object left exactly as it was, not emptied or
  // half filled.
  for (const char* text : {"[1]", "\"text\"", "1", "{\"a\":1", "{}{}", ""}) {
    EXPECT_FALSE(ParseObject(TString(text), object)) << text;
    EXPECT_EQ(object, before) << text;
  }
  // The explicit length of 4 keeps the zero unit and the brace after it in the text. Without it
  // the view would end at the zero and hold just {}, which is valid.
  EXPECT_FALSE(ParseObject(TString::FromStdWString(std::u16string_view(u"{}\0{", 4)), object))
      << "text after a zero unit";
  // Success replaces the old content: the member added at the start is gone afterwards.
  EXPECT_TRUE(ParseObject(TString(" {} "), object));
  EXPECT_TRUE(object.empty());
  EXPECT_TRUE(IsObjectText(TString("{\"a\":[]}")));
}

// A lone surrogate holds a byte of a file name that is not UTF-8: it is written as its escape, so
// the text is valid Unicode, and the escape (also from other writers) reads back into the unit.
TEST(NJson, LoneSurrogatesTravelAsEscapes) {
  TObject object;
  // The literal is split before the b because b is a hexadecimal digit and would otherwise become
  // part of the \xD800 escape.
  object.push_back(TPair{u"\xDC80k", TValue(u"a\xDCFF\xD800"
                                            u"b")});
  // D83D and DE00 form a proper pair and are written as the four bytes of one character. The DC80
  // after them has no partner and becomes an escape.
  object.push_back(TPair{u"pair", TValue(u"\xD83D\xDE00\xDC80\"\\")});
  for (const int32_t options : {0, int32_t{kPrettyPrint}}) {
    const TString text = ToText(object, options);
    const std::string utf8 = Utf8(text);
    EXPECT_TRUE(TString::IsValidUtf8(utf8.data(), static_cast<int32_t>(utf8.size())));
    EXPECT_EQ(utf8.find("\xED"), std::string::npos) << "no 3-byte form of a surrogate";
    TObject again;
    ASSERT_TRUE(ParseObjectFromUtf8(utf8.data(), utf8.size(), again)) << utf8;
    EXPECT_EQ(again, object);
  }
  EXPECT_EQ(Utf8(ToText(object, 0)), R"({"\uDC80k":"a\uDCFF\uD800b","pair":")"
                                     "\xF0\x9F\x98\x80"
                                     R"(\uDC80\"\\"})");
  TObject read;
  // The first two escapes join into one pair and leave the third unit alone. In the second name
  // the doubled backslash is an escaped backslash, so ud800 after it stays plain text.
  ASSERT_TRUE(ParseObject(TString(R"({"a":"\ud800\udc00\udc00","\\ud800":"\u0041\ud800"})"), read));
  EXPECT_EQ(read, (TObject{TPair{u"a", TValue(u"\xD800\xDC00\xDC00")},
                           TPair{u"\\ud800", TValue(u"A\xD800")}}));
}

// The bytes of a JSON file are UTF-8: a 0 byte or ill-formed bytes make the whole file invalid
// rather than cutting it short or reading '?'.
TEST(NJson, FileBytesAreReadWholeAndStrictly) {
  // A leading byte order mark is accepted. Refused are FF, which occurs nowhere in UTF-8, C3
  // without its second byte, and C0 AF, an overlong form of the slash.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {R"({"a":1})", true},
      {"\xEF\xBB\xBF{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}", true},
      {std::string("{\"a\":1}\0garbage", 16), false},
      {std::string("{\"a\":\"\0\"}", 8), false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"caf\xC3\"}", false},
      {"{\"a\":\"\xC0\xAF\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TObject object;
    EXPECT_EQ(ParseObjectFromUtf8(c.bytes.data(), c.bytes.size(), object), c.valid) << c.bytes;
  }
}

TEST(NJson, ApplyMapSpecVisitsMembersInOrderAndStopsAtTheFirstFailure) {
  TString name("unset");
  std::vector<TString> list;
  TString other("unset");
  TMapSpecFields fields;
  fields[TString("name")] = new NJsonImpl::TMapSpecMapping<TString>(&name, &ReadString);
  fields[TString("list")] =
      new NJsonImpl::TMapSpecMapping<std::vector<TString>>(&list, &ReadStringArray);
  fields[TString("other")] = new NJsonImpl::TMapSpecMapping<TString>(&other, &ReadString);
  // The third case shows that a repeated member is applied again, so b wins. In the fourth, name
  // is already set when list fails on the number 7, and it keeps its c: nothing is rolled back,
  // and other is not reached.
  struct {
    const char* text;
    bool result;
    const char* name;
    size_t listSize;
    const char* other;
  } cases[] = {
      {R"({"unknown":1})", true, "unset", 0, "unset"},
      {R"({})", true, "unset", 0, "unset"},
      {R"({"name":"a","name":"b","list":["x","y"]})", true, "b", 2, "unset"},
      {R"({"name":"c","list":7,"other":"never read"})", false, "c", 0, "unset"},
  };
  for (const auto& c : cases) {
    // The mappings write straight into these variables through pointers, so values from the
    // previous case must be cleared first.
    name = TString("unset");
    list.clear();
    other = TString("unset");
    TObject object;
    ASSERT_TRUE(ParseObject(TString(c.text), object)) << c.text;
    EXPECT_EQ(ApplyMapSpec(object, fields), c.result) << c.text;
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(list.size(), c.listSize) << c.text;
    EXPECT_EQ(other, c.other) << c.text;
  }
}

// Each input is judged by python3's json module (valid when it reads as a dict) and by
// ParseObject; the two must agree.
TEST(NJson, ParseObjectAgreesWithPythonAboutValidity) {
  // 100 levels are within what both parsers take. 5000 make Python raise RecursionError, which the
  // script counts as invalid.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string tooDeep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> inputs = {
      "{}",
      " \t\r\n{ }\n",
      R"({"a":1})",
      R"({"a":1,"a":2})",
      R"({"a":[1,2,{"b":null}]})",
      R"({"a":true,"b":false,"c":null})",
      R"({"a":-0,"b":1e5,"c":1E+2,"d":-1.5e-3})",
      R"({"a":123456789012345678901234567890,"b":1e-400})",
      R"({"a":"\u00e9\ud83d\ude00\n\/\b\f\r\t"})",
      R"({"a":"\ud800","\udc00":"x\udbff\ud800\udfff"})",
      "{\"\xC3\xA9\":\"\xE2\x82\xAC\"}",
      "{\"a\":" + deep + "}",
      "[1]",
      "\"x\"",
      "1",
      "null",
      "",
      "   ",
      R"({"a":1,})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      "{\"a\":\"tab\there\"}",
      R"({"a":tru})",
      R"({"a":1)",
      R"({"a"})",
      R"({"a" 1})",
      R"({a:1})",
      R"({} {})",
      "{}x",
      "{},",
      R"({"a":1}])",
      "\xEF\xBB\xBF{}",
      "{\"a\":" + tooDeep + "}",
      R"({"a":[1,]})",
      R"({"a":[,1]})",
      "{\"a\":\"b\"\"c\"}",
  };
  test::TempFolder folder;
  std::string list;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = folder / std::to_string(i);
    ASSERT_TRUE(test::WriteFile(path, inputs[i]));
    // The script splits the list at white space, so the paths must not contain any.
    list += path + "\n";
  }
  ASSERT_TRUE(test::WriteFile(folder / "list", list));
  // ValueError also covers the errors for malformed JSON and for bytes that are not UTF-8, as both
  // derive from it. One digit is printed per path, in list order.
  const char* script =
      "import json, sys\n"
      "for path in open(sys.argv[1]).read().split():\n"
      "    try:\n"
      "        ok = isinstance(json.loads(open(path, encoding='utf-8').read()), dict)\n"
      "    except (ValueError, RecursionError):\n"
      "        ok = False\n"
      "    print(int(ok))\n";
  test::ChildProcess python;
  ASSERT_TRUE(python.Start({"/usr/bin/python3.11", "-c", script, folder / "list"}));
  for (const std::string& input : inputs) {
    const std::string verdict = python.ReadLine();
    // Any other answer means the script broke off, and the following verdicts could no longer be
    // matched to their inputs.
    ASSERT_TRUE(verdict == "0" || verdict == "1") << input.substr(0, 40);
    EXPECT_EQ(IsObjectText(FromUtf8(input)), verdict == "1") << input.substr(0, 40);
  }
  EXPECT_EQ(python.Wait(), 0);
}

} // namespace
} // namespace kestrix
