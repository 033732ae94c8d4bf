/*
 * Checks how SFormat fills numbered placeholders and how TStringBuilder grows, appends, copies and
 * compares. The SFormat tests add arguments one after another, the first one answering to $1, and
 * read the finished text with ToString. The TStringBuilder tests look at capacity as well as
 * content, because appending a builder to itself and refusing a length that is too large both
 * depend on how the buffer grows. The tests share no state.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace kestrix {
namespace {

// Builds a string from single UTF-16 code units.
TString Units(std::initializer_list<char16_t> units) {
  return TString::FromStdWString(std::u16string(units));
}

TEST(SFormat, FillsPlaceholdersFromTheArguments) {
  // A placeholder is a dollar sign with one digit from 1 to 9, so "$12" is argument 1 followed by
  // a 2 and gives "a2". A doubled dollar gives one dollar and is consumed from the left: "$$1"
  // becomes "$1", while "$$$1" is a dollar and then argument 1, "$x". Placeholders without an
  // argument stay as they are, and surplus arguments are dropped.
  const struct {
    const char* format;
    std::initializer_list<const char*> arguments;
    const char* expected;
  } cases[] = {
      {"Copy $1 to $2", {"a", "b"}, "Copy a to b"},
      {"Copy $1 to $2", {"a"}, "Copy a to $2"},
      {"Copy $1 to $2", {"a", "b", "c"}, "Copy a to b"},
      {"Copy $1 to $2", {}, "Copy $1 to $2"},
      {"$2 before $1", {"a", "b"}, "b before a"},
      {"Cost: $$5 for $1", {"3"}, "Cost: $5 for 3"},
      {"$1$1", {"x"}, "xx"},
      {"$0", {"x"}, "$0"},
      {"end$", {"x"}, "end$"},
      {"$$1", {"x"}, "$1"},
      {"$$$1", {"x"}, "$x"},
      {"$a $", {"x"}, "$a $"},
      {"$12", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "a2"},
      {"$9", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "9"},
      {"", {"x"}, ""},
      {"no placeholder", {"x"}, "no placeholder"},
  };
  for (const auto& c : cases) {
    SFormat format(c.format);
    for (const char* argument : c.arguments) {
      format.AddStringArgument(TString(argument));
    }
    EXPECT_EQ(format.ToString(), TString(c.expected)) << c.format;
  }
}

TEST(SFormat, TypedArgumentsAndSharing) {
  const TString name("disk");
  // Each call returns the format, so the calls chain and their order decides the numbers. The
  // largest unsigned value would print as -1 if it passed through a signed type.
  const TString text = SFormat(TString("$1: $2 of $3 ($4, $5)"))
                           .AddStringArgument(name)
                           .AddIntArgument(-7)
                           .AddUInt64Argument(UINT64_MAX)
                           .AddCStringArgument("c")
                           .PushArgument(TString(u"\u00E9"))
                           .ToString();
  EXPECT_EQ(text, TString(u"disk: -7 of 18446744073709551615 (c, \u00E9)"));

  // An argument used alone fills the whole text, yet the result does not share the caller's
  // buffer, so it may go to another thread.
  const TString alone = SFormat("$1").AddStringArgument(name).ToString();
  EXPECT_EQ(alone, name);
  EXPECT_NE(alone.Buffer(), name.Buffer());
}

TEST(SFormat, ReportsNumbersWithoutPlaceholders) {
  EXPECT_FALSE(SFormat("$1 and $2").HasUnusedNumbers());
  // Number 2 is skipped while 3 is used. No arguments are added, so the answer comes from the
  // format text alone.
  EXPECT_TRUE(SFormat("$1 and $3").HasUnusedNumbers());
  EXPECT_FALSE(SFormat("no numbers, $$").HasUnusedNumbers());
}

TEST(TStringBuilder, GrowsByDoublingFrom32AndKeepsCapacityWhenCleared) {
  TStringBuilder text;
  EXPECT_EQ(text.Capacity(), 0);
  EXPECT_EQ(text.Data(), nullptr);
  EXPECT_EQ(text.ToString(), TString());
  // 32 units fill the first buffer, and the 33rd doubles it to 64.
  for (int i = 0; i < 33; ++i) {
    text.Append(u'a');
  }
  EXPECT_EQ(text.Capacity(), 64);
  EXPECT_EQ(text.Length(), 33);
  text.Clear();
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(text.Capacity(), 64);
  EXPECT_EQ(TStringBuilder(TString("hello")).Capacity(), 32);
  // The capacity keeps to the doubling steps: 100 does not fit 64, so it becomes 128.
  EXPECT_EQ(TStringBuilder(100).Capacity(), 128);
  // A reserve below the present capacity does not shrink the buffer.
  text.Reserve(10);
  EXPECT_EQ(text.Capacity(), 64);
}

TEST(TStringBuilder, AppendsEveryKindOfText) {
  TStringBuilder other(u"[o]");
  TStringBuilder text("A");
  // A count limits what is taken, so "cd" with 1 adds just the c, and -1 takes the text up to its
  // terminator. INT32_MIN is included because its positive value does not fit 32 bits, so simply
  // negating it would overflow.
  text.Append(u'b')
      .Append(u"cd", 1)
      .Append(u"\u00E9f")
      .Append(TString("g"))
      .Append(other)
      .Append("\xE9", 1) // sign-extended: 0xFFE9
      .Append("hi", -1)
      .AppendInt(0)
      .AppendInt(-7)
      .AppendInt(INT32_MIN)
      .AppendBool(true)
      .AppendBool(false);
  EXPECT_EQ(text.ToString(), TString(u"Abc\u00E9fg[o]\uFFE9hi0-7-2147483648truefalse"));
  EXPECT_EQ(text.CharAt(1), u'b');
}

TEST(TStringBuilder, StopsTheTextAtAZeroUnit) {
  TStringBuilder text;
  text.Append(u'a').Append(u'\0').Append(u'b');
  // The builder counts all three units. Only the string made from it ends at the zero.
  EXPECT_EQ(text.Length(), 3);
  EXPECT_EQ(text.ToString(), TString("a"));
}

TEST(TStringBuilder, AppendsItsOwnContentWhileGrowing) {
  TStringBuilder text(TString(std::string(20, 'x').c_str()));
  // The first append needs 40 units and outgrows the 32 it has, so the source lies in the very
  // buffer being replaced and must be copied before that is given up. The second brings the length
  // to 50 and fits the 64 now held.
  text.Append(text).Append(text.Data() + 1, 10);
  EXPECT_EQ(text.Length(), 50);
  EXPECT_GE(text.Capacity(), 50);
  EXPECT_TRUE(text.Equals(TString(std::string(50, 'x').c_str())));
}

TEST(TStringBuilder, TextBeyondTheLargestCapacityThrowsBeforeCopying) {
  // Length + count must not wrap around to a small capacity that is then written past.
  TStringBuilder text(u"a");
  // Holds nothing but its terminator. A copy started with the huge count would read far past it,
  // so the length has to be refused first.
  const char16_t* const neverRead = u"";
  EXPECT_THROW(text.Append(neverRead, INT32_MAX), std::bad_alloc);
  EXPECT_THROW(text.Append("", INT32_MAX), std::bad_alloc);
  // A refused append leaves the old content in place.
  EXPECT_TRUE(text.Equals(TString("a")));
}

TEST(TStringBuilder, CopyAssignSwapCompareAndRemove) {
  TStringBuilder a("hello");
  TStringBuilder b(a);
  EXPECT_TRUE(b.Equals(a));
  b.RemoveLast(2);
  EXPECT_TRUE(b.Equals(TString("hel")));
  EXPECT_TRUE(a.EqualsPrefix(3, b));
  // Four units cannot match, as b has only three. The prefix length must be covered by both texts.
  EXPECT_FALSE(a.EqualsPrefix(4, b));
  EXPECT_FALSE(a.Equals(b));
  a.Swap(b);
  EXPECT_TRUE(a.Equals(TString("hel")));
  EXPECT_TRUE(b.Equals(TString("hello")));
  TStringBuilder c;
  c = b;
  EXPECT_TRUE(c.Equals(b));
  const TStringBuilder moved(std::move(c));
  EXPECT_TRUE(moved.Equals(TString("hello")));
  a.Assign(u"xyz", 2);
  EXPECT_EQ(a.ToString(), TString("xy"));
  EXPECT_TRUE(TStringBuilder(TString("hello"), 1, 3).Equals(TString("ell")));
  // A count that reaches past the end is cut to what is left after the start position.
  EXPECT_TRUE(TStringBuilder(TString("hello"), 3, 100).Equals(TString("lo")));
  EXPECT_TRUE(TStringBuilder().Equals(TString()));
  EXPECT_TRUE(TStringBuilder(Units({u'a'})).Equals(TString("a")));
}

} // namespace
} // namespace kestrix
