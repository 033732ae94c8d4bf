/*
 * Checks the member operations of TString that split, join, replace, trim, pad and map case,
 * mostly through tables of input and expected result. SplitAtChar and the two NextToken methods
 * consume the text they are called on, so those tests look at both the piece taken and the rest.
 * The other operations return a new value, and one test demands that an unchanged result shares
 * the source's buffer instead of copying it. Empty texts, separators, patterns and sets recur
 * throughout, since each has a rule of its own.
 */
#include "core/stringops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/list.h"

namespace kestrix {
namespace {

// Goes through a list of units so that a 0 can stand in the middle of the text.
TString Units(std::initializer_list<char16_t> units) {
  return TString::FromStdWString(std::u16string(units));
}

std::vector<TString> Strings(std::initializer_list<const char*> texts) {
  std::vector<TString> strings;
  for (const char* text : texts) {
    strings.emplace_back(text);
  }
  return strings;
}

constexpr char16_t kSpace[] = u" ";
// A set is a pointer and a count; the 1 leaves out the terminating zero of the array.
constexpr TCharSet kSpaces{kSpace, 1};

// The cut is at the first separator, which is dropped, so "value=more" keeps the second. Without a
// separator the whole text moves to the head and the source ends up empty, which lets a loop run
// until nothing is left.
TEST(StringOps, SplitAtCharCutsOffTheHead) {
  TString text("key=value=more");
  TString head;
  text.SplitAtChar(u'=', head);
  EXPECT_EQ(head, TString("key"));
  EXPECT_EQ(text, TString("value=more"));
  text = TString("plain");
  text.SplitAtChar(u'=', head);
  EXPECT_EQ(head, TString("plain"));
  EXPECT_EQ(text, TString());
}

// Delimiters are skipped before a token, not after it: the rest " two,three" still starts with the
// space, and the next call skips it.
TEST(StringOps, NextTokenSkipsDelimitersAndKeepsTheRest) {
  TString text("  one two,three");
  EXPECT_EQ(text.NextToken(u" ,"), TString("one"));
  EXPECT_EQ(text, TString(" two,three"));
  EXPECT_EQ(text.NextToken(u" ,"), TString("two"));
  EXPECT_EQ(text.NextToken(u" ,"), TString("three"));
  EXPECT_EQ(text, TString());
  EXPECT_EQ(text.NextToken(u" ,"), TString());
}

// A quote also ends an unquoted token, so x"y gives x and leaves "y. A missing closing quote takes
// everything up to the end.
TEST(StringOps, NextTokenQuotedReadsQuotedTokens) {
  const struct {
    const char* text;
    bool taken;
    const char* token;
    const char* rest;
  } cases[] = {
      {" \"a b\" c", true, "a b", " c"},
      {"x\"y", true, "x", "\"y"},
      {"\"\" z", true, "", " z"},
      {"\"open end", true, "open end", ""},
      {"  \"", true, "", ""}, // an opening quote at the end: an empty quoted token
      {"   ", false, "", ""},
  };
  for (const auto& c : cases) {
    TString text(c.text);
    // A preset value shows that the token is cleared even when none is found.
    TString token("unchanged");
    // The result tells an empty quoted token, which is taken, from a text of mere delimiters; the
    // token is empty in both cases.
    const bool taken = text.NextTokenQuoted(u" ", token);
    EXPECT_EQ(token, TString(c.token)) << c.text;
    EXPECT_EQ(text, TString(c.rest)) << c.text;
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

// A text with n separators gives n + 1 pieces, so "," gives two empty ones. Empty text is the
// exception and gives no piece at all.
TEST(StringOps, SplitKeepsEmptyPiecesBetweenAndAtTheEnds) {
  const struct {
    const char* text;
    const char* separator;
    std::vector<TString> pieces;
  } cases[] = {
      {"", ",", {}},
      {"a,b", ",", Strings({"a", "b"})},
      {"a,,b", ",", Strings({"a", "", "b"})},
      {",a", ",", Strings({"", "a"})},
      {"a,", ",", Strings({"a", ""})},
      {",", ",", Strings({"", ""})},
      {"a::b::", "::", Strings({"a", "b", ""})},
      {"abc", "", Strings({"abc"})}, // an empty separator does not split
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TString(c.text).SplitToVector(TString(c.separator)), c.pieces) << c.text;
    TBaseTypeList<TString> list;
    // An element already in the list shows that Split appends and does not clear.
    list.Append(TString("kept"));
    TString(c.text).Split(TString(c.separator), list);
    std::vector<TString> listed;
    for (const auto* node : list) {
      listed.push_back(node->Value());
    }
    std::vector<TString> expected = Strings({"kept"});
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(listed, expected) << c.text;
  }
}

TEST(StringOps, JoinPutsTheSeparatorBetweenNeighbours) {
  const std::vector<TString> strings = Strings({"a", "", "c"});
  EXPECT_EQ(JoinStringVector(strings, TString(", ")), TString("a, , c"));
  EXPECT_EQ(JoinStringRange(strings.begin(), strings.begin() + 1, TString(", ")), TString("a"));
  EXPECT_EQ(JoinStringVector({}, TString(",")), TString());
  TBaseTypeList<TString> list;
  EXPECT_EQ(JoinStrings(list, TString("-")), TString());
  for (const TString& s : strings) {
    list.Append(s);
  }
  EXPECT_EQ(JoinStrings(list, TString("-")), TString("a--c"));
  // Joining with the same separator undoes a split, because the empty piece between ",," is kept.
  EXPECT_EQ(JoinStringVector(TString("x,y,,z").SplitToVector(TString(",")), TString(",")),
            TString("x,y,,z"));
}

// The search goes on behind each match: in "aaa" the first two units become b, and the single a
// left over no longer matches.
TEST(StringOps, ReplaceWorksLeftToRightWithoutOverlap) {
  const struct {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"aaa", "aa", "b", "ba"}, {"a.b.c", ".", "::", "a::b::c"}, {"abab", "ab", "", ""},
      {"xyz", "q", "r", "xyz"}, {"abc", "", "r", "abc"}, // an empty pattern replaces nothing
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TString(c.text).Replace(TString(c.pattern), TString(c.replacement)),
              TString(c.expected))
        << c.text;
  }
  EXPECT_EQ(TString("a b c").ReplaceChar(u' ', TString("%20")), TString("a%20b%20c"));
}

TEST(StringOps, UnchangedResultsShareTheSourceBuffer) {
  const TString text("a text with no x");
  EXPECT_EQ(text.Replace(TString("zz"), TString("y")).Buffer(), text.Buffer());
  EXPECT_EQ(text.ReplaceChar(u'#', TString("y")).Buffer(), text.Buffer());
  EXPECT_EQ(text.Trim(kSpaces).Buffer(), text.Buffer());
  EXPECT_EQ(text.Without(u'#').Buffer(), text.Buffer());
  EXPECT_EQ(text.ToLower().Buffer(), text.Buffer());
}

// Neighbouring occurrences go too, and a text made up of the unit alone ends up empty.
TEST(StringOps, WithoutRemovesEveryOccurrence) {
  EXPECT_EQ(TString("a-b--c").Without(u'-'), TString("abc"));
  EXPECT_EQ(TString("aaa").Without(u'a'), TString());
}

// The two sets share one array and differ in their count. With the dot included, "100.000" loses
// 000, then the dot, then 00, down to "1"; with the zero alone, trimming "1.500" stops at the 5.
TEST(StringOps, TrimRemovesSetMembersFromTheChosenEnds) {
  constexpr char16_t kZeroAndDot[] = u"0.";
  const TCharSet zeros{kZeroAndDot, 1};
  const TCharSet zerosAndDots{kZeroAndDot, 2};
  EXPECT_EQ(TString("  ").Trim(kSpaces), TString());
  EXPECT_EQ(TString("  a b  ").Trim(kSpaces), TString("a b"));
  EXPECT_EQ(TString("  a b  ").TrimLeft(kSpaces), TString("a b  "));
  EXPECT_EQ(TString("  a b  ").TrimRight(kSpaces), TString("  a b"));
  EXPECT_EQ(TString("1.500").TrimRight(zeros), TString("1.5"));
  EXPECT_EQ(TString("100.000").TrimRight(zerosAndDots), TString("1"));
  EXPECT_EQ(TString().Trim(kSpaces), TString());
  EXPECT_EQ(TString(" a ").Trim(TCharSet{kSpace, 0}), TString(" a "));
}

// The width is the total length, not the number of units added. A text that is already long
// enough, or a negative width, leaves it unchanged.
TEST(StringOps, PadFillsUpToTheWidth) {
  EXPECT_EQ(TString("7").PadLeft(3, u'0'), TString("007"));
  EXPECT_EQ(TString("1234").PadLeft(3, u'0'), TString("1234"));
  EXPECT_EQ(TString("ab").PadRight(4, u'.'), TString("ab.."));
  EXPECT_EQ(TString().PadRight(2, u' '), TString("  "));
  EXPECT_EQ(TString("x").PadLeft(-5, u' '), TString("x"));
}

// The sharp s has no single upper-case unit here and stays, so the length does not change.
TEST(StringOps, CaseMappingUsesTheProjectTableAndStopsAtAZeroUnit) {
  EXPECT_EQ(TString(u"Stra\u00DFe \u00C9t\u00E9 \u0391").ToUpper(),
            TString(u"STRA\u00DFE \u00C9T\u00C9 \u0391"));
  EXPECT_EQ(TString(u"MIXED \u00C9\u0391 Case 42").ToLower(),
            TString(u"mixed \u00E9\u03B1 case 42"));
  // Mapping ends at the 0 unit but the length is kept: the a becomes A, and the b behind the 0 is
  // copied as it is.
  const TString embedded = Units({u'a', 0, u'b'});
  const TString upper = embedded.ToUpper();
  EXPECT_EQ(upper.Length(), 3);
  EXPECT_EQ(upper.At(0), u'A');
  EXPECT_EQ(upper.At(2), u'b');
  // Copies can share a buffer, so mapping must write to a new one and leave the source as it was.
  const TString source("abc");
  const TString mapped = source.ToUpper();
  EXPECT_EQ(source, TString("abc"));
  EXPECT_EQ(mapped, TString("ABC"));
}

} // namespace
} // namespace kestrix
