// Wildcard matching: a table of patterns and texts checked against Python's backtracking regular
// expressions (the pattern translated to a regex whose groups are the wildcards; match and group
// spans compared), random patterns checked against a plain recursive matcher written the way the
// rules read, the documented examples, and megabyte texts that a recursive matcher could not take.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wildcard.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

struct TCase {
  std::u16string text;
  const char* pattern;
};

// The table compared with Python. Texts stay in the Basic Multilingual Plane outside the
// surrogates, so that a Python index is a unit index.
const TCase kCases[] = {
    {u"report-2016.txt", "report-*.txt"},
    {u"abc", "a?c"},
    {u"a1b22", "a[0-9]b[0-9]"},
    {u"abc", "a[0-9]bc"},
    {u"abc", "x*"},
    {u"\u00E9", "[^a]"},
    {u"\u00E9", "[a-z]"},
    {u"\u00E9t\u00E9", "[^x]t[^x]"},
    {u"abcabc", "*b*"},
    {u"aaa", "*a*"},
    {u"abab", "*ab"},
    {u"abab", "*ab*"},
    {u"aaaa", "*a?a*"},
    {u"", "*"},
    {u"", "?"},
    {u"", "[a]"},
    {u"abc", "***"},
    {u"abc", "*?"},
    {u"abc", "?*"},
    {u"abc", "*?*?*"},
    {u"aXbXc", "*X*"},
    {u"path/to/file.tar.gz", "*.*"},
    {u"path/to/file.tar.gz", "*/*.gz"},
    {u"path/to/file.tar.gz", "*/*/*"},
    {u"Z\u00FCrich", "Z?rich"},
    {u"Z\u00FCrich", "[A-Z][a-z]rich"},
    {u"\u65E5\u672C\u8A9E.txt", "*.txt"},
    {u"\u65E5\u672C\u8A9E.txt", "?*.[a-z]"},
    {u"abc", "[^b]*"},
    {u"a.b.c", "*.[a-z]"},
    {u"aaa", "a[a]"},
    {u"mississippi", "m*iss*ppi"},
    {u"mississippi", "*ss*"},
    {u"mississippi", "*s[is]*i"},
    {u"abc", "a[^0-9]c"},
    {u"a-b", "a[-]b"},
    {u"a-b", "a[-x]b"},
    {u"a]b", "a[]]b"},
    {u"x]-]y", "x[]-]y"},
    {u"a^c", "a[b^]c"},
    {u"a^c", "a[^^]c"},
    {u"Hello", "hello"},
    {u"Hello", "[Hh]ello"},
    {u"tab\there", "*\t*"},
    {u"a[b", "a[b"},
    {u"a[b", "a[*"},
    {u"2024-01-31_log.txt", "[0-9]-[0-9]-[0-9]_*.txt"},
    {u"2024-01-31_log.txt", "[0-9]*-*_[a-z].txt"},
    {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*b"},
    {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*b"},
    {u"\u00E9\u00E9x", "[^a-z]x"},
    {u"AbC", "[A-Z][a-z][A-Z]"},
    {u"AbC", "[A-Za-z]"},
};

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The members of a set for a Python character class, every byte escaped.
std::string ClassBody(const std::string& members) {
  std::string body;
  for (size_t i = 0; i < members.size(); ++i) {
    const bool range = members[i] == '-' && i > 0 && i + 1 < members.size();
    body += range ? std::string("-") : "\\x" + Hex(static_cast<unsigned char>(members[i]));
  }
  return body;
}

// The pattern as a Python regex with one group per wildcard.
std::string ToRegex(const std::string& pattern) {
  std::string regex;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      regex += "([^\\x00]*)";
      continue;
    }
    if (c == '?') {
      regex += "([^\\x00])";
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      const bool negated = j < pattern.size() && pattern[j] == '^';
      if (negated)
        ++j;
      std::string leading;
      if (j < pattern.size() && pattern[j] == '-')
        leading += pattern[j++];
      if (j < pattern.size() && pattern[j] == ']')
        leading += pattern[j++];
      const size_t close = pattern.find(']', j);
      if (close != std::string::npos) {
        std::string body;
        for (const char member : leading)
          body += "\\x" + Hex(static_cast<unsigned char>(member));
        // A leading '-' or ']' may also start a range with the next byte.
        std::string rest = pattern.substr(j, close - j);
        if (!leading.empty() && !rest.empty() && rest[0] == '-' && rest.size() > 1) {
          body += "-";
          rest = rest.substr(1);
        }
        body += ClassBody(rest);
        regex += std::string("([") + (negated ? "^\\x00" : "") + body + "]*)";
        i = close;
        continue;
      }
    }
    regex += "\\x" + Hex(static_cast<unsigned char>(c));
  }
  return regex;
}

// A Python string literal of UTF-16 units (BMP only), every unit escaped.
std::string PythonLiteral(const std::u16string& text) {
  std::string literal = "'";
  for (const char16_t unit : text) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
    literal += escaped;
  }
  return literal + "'";
}

std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// "-" for no match, else the spans of the whole match and of each group.
std::string Describe(bool matched, size_t length, const std::vector<TWildcardPart>& parts) {
  if (!matched)
    return "-";
  std::string text = "0 " + std::to_string(length);
  for (const TWildcardPart& part : parts)
    text += " " + std::to_string(part.start) + " " + std::to_string(part.end);
  return text;
}

TEST(Wildcard, AgreesWithPythonRegularExpressions) {
  const test::TempFolder folder;
  const std::string script = folder / "match.py";
  {
    std::ofstream out(script);
    out << "import re\ncases = [\n";
    for (const TCase& c : kCases)
      out << "  (" << PythonLiteral(Widen(ToRegex(c.pattern))) << ", " << PythonLiteral(c.text)
          << "),\n";
    out << "]\n"
           "for regex, text in cases:\n"
           "    m = re.fullmatch(regex, text)\n"
           "    if m is None:\n"
           "        print('-')\n"
           "    else:\n"
           "        print(' '.join('%d %d' % m.span(g) for g in range(len(m.groups()) + 1)))\n";
  }
  std::string output;
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3.11", script}, &output), 0) << output;

  std::istringstream lines(output);
  for (const TCase& c : kCases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << "Python printed too few lines";
    std::vector<TWildcardPart> parts;
    const bool matched = MatchWildcardParts(c.text, c.pattern, parts);
    EXPECT_EQ(Describe(matched, c.text.size(), parts), expected)
        << "pattern " << c.pattern << ", regex " << ToRegex(c.pattern);
  }
}

// The matching rules written down directly as a recursive matcher: recursion depth grows with the
// text, so it serves only as the reference for short texts.
class TRecursiveMatcher {
public:
  explicit TRecursiveMatcher(const char16_t* text) : mText(text) {}

  bool Match(const char* p, const char16_t* t) {
    if (*p == 0)
      return *t == 0;
    if (*p == '*') {
      TSet any;
      any.fill(true);
      any[0] = false;
      return Run(any, p + 1, t, t);
    }
    if (*p == '[') {
      TSet set{};
      if (const char* rest = ReadSet(p, set))
        return Run(set, rest, t, t);
    }
    if (*p == '?') {
      if (*t == 0 || !Match(p + 1, t + 1))
        return false;
      mParts.push_front({Index(t), Index(t) + 1});
      return true;
    }
    return *t == Unit(*p) && Match(p + 1, t + 1);
  }

  std::vector<TWildcardPart> Parts() const { return {mParts.begin(), mParts.end()}; }

private:
  using TSet = std::array<bool, 129>;

  static char16_t Unit(char byte) {
    return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
  }
  static bool Contains(const TSet& set, char16_t unit) {
    return unit != 0 && (unit < 128 ? set[unit] : set[128]);
  }
  int32_t Index(const char16_t* t) const { return static_cast<int32_t>(t - mText); }

  static const char* ReadSet(const char* open, TSet& set) {
    const char* q = open + 1;
    const bool negated = *q == '^';
    q += negated ? 1 : 0;
    TSet members{};
    int previous = -1;
    for (const char leading : {'-', ']'}) {
      if (*q == leading) {
        members[static_cast<unsigned char>(leading)] = true;
        previous = leading;
        ++q;
      }
    }
    while (*q != 0 && *q != ']') {
      if (*q == '-' && previous >= 0 && q[1] != 0 && q[1] != ']') {
        for (int c = previous; c <= static_cast<unsigned char>(q[1]) && c < 128; ++c)
          members[c] = c != 0;
        previous = static_cast<unsigned char>(q[1]);
        q += 2;
        continue;
      }
      const auto byte = static_cast<unsigned char>(*q++);
      members[byte < 128 ? byte : 0] = byte < 128;
      previous = byte;
    }
    if (*q != ']')
      return nullptr;
    for (int c = 0; c < 129; ++c)
      set[c] = negated ? (c != 0 && (c == 128 || !members[c])) : members[c];
    return q + 1;
  }

  bool Run(const TSet& set, const char* rest, const char16_t* start, const char16_t* t) {
    const bool plain = *rest != 0 && *rest != '*' && *rest != '?' && *rest != '[';
    while (plain && *t != 0 && *t != Unit(*rest) && Contains(set, *t))
      ++t;
    if (Contains(set, *t) && Run(set, rest, start, t + 1))
      return true;
    if (!Match(rest, t))
      return false;
    mParts.push_front({Index(start), Index(t)});
    return true;
  }

  const char16_t* mText;
  std::deque<TWildcardPart> mParts;
};

TEST(Wildcard, AgreesWithARecursiveMatcherOnRandomPatterns) {
  const char* atoms[] = {"*", "?", "a", "b", "c", "[ab]", "[^a]", "[a-c]", "[]a]", "[-b]", "[^]]"};
  const char16_t units[] = {u'a', u'b', u'c', u']', u'-', u'\u00E9'};
  std::mt19937 random(20240131);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = static_cast<int>(random() % 7); n > 0; --n)
      pattern += atoms[random() % std::size(atoms)];
    // One compiled pattern serves several texts, as a caller's would.
    const TWildcardPattern compiled(pattern.c_str());
    for (int textNumber = 0; textNumber < 3; ++textNumber) {
      std::u16string text;
      for (int n = static_cast<int>(random() % 10); n > 0; --n)
        text += units[random() % std::size(units)];

      TRecursiveMatcher reference(text.c_str());
      const bool expected = !pattern.empty() && reference.Match(pattern.c_str(), text.c_str());
      std::vector<TWildcardPart> parts;
      ASSERT_EQ(compiled.Match(text, parts), expected) << pattern;
      if (expected) {
        ASSERT_EQ(parts, reference.Parts()) << pattern;
        ASSERT_EQ(parts.size(), compiled.PartCount()) << pattern;
      }
    }
  }
}

// A pattern given as text is refused from its literals alone where they cannot match, before any
// compiled form is looked up: whatever brackets, wildcards, high bytes and 0 units the pattern
// and the text hold, the answer and the parts are those of the pattern compiled alone.
TEST(Wildcard, AnswersAsThePatternCompiledAloneWhateverItsLiteralsAre) {
  const char* atoms[] = {"*", "?", "a", "b", "[", "]", "[a]", "[^b]", "\xC3", "*ab*", "ba"};
  const char16_t units[] = {u'a', u'b', u'[', u']', u'\0', u'\uFFC3'};
  std::mt19937 random(20261217);
  std::vector<TWildcardPart> parts;
  std::vector<TWildcardPart> expected;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = static_cast<int>(random() % 5); n > 0; --n)
      pattern += atoms[random() % std::size(atoms)];
    std::u16string text;
    for (int n = static_cast<int>(random() % 8); n > 0; --n)
      text += units[random() % std::size(units)];
    const bool matches = TWildcardPattern(pattern.c_str()).Match(text, expected);
    ASSERT_EQ(MatchWildcardParts(text, pattern.c_str(), parts), matches) << pattern;
    ASSERT_EQ(parts, expected) << pattern;
  }
}

// Patterns of '*', '?' and literals, which need no search, on texts long enough for several
// places of each stretch.
TEST(Wildcard, AgreesWithARecursiveMatcherOnPatternsWithoutSets) {
  const char* atoms[] = {"*", "*", "?", "a", "b", "ab", "ba", "a?b"};
  const char16_t units[] = {u'a', u'b', u'c'};
  std::mt19937 random(20161231);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
      pattern += atoms[random() % std::size(atoms)];
    std::u16string text;
    for (int n = static_cast<int>(random() % 24); n > 0; --n)
      text += units[random() % std::size(units)];
    TRecursiveMatcher reference(text.c_str());
    const bool expected = reference.Match(pattern.c_str(), text.c_str());
    std::vector<TWildcardPart> parts;
    ASSERT_EQ(MatchWildcardParts(text, pattern.c_str(), parts), expected) << pattern;
    if (expected) {
      ASSERT_EQ(parts, reference.Parts()) << pattern;
    }
  }
}

// A thread that matches against a list of patterns gets each answer right, and compiles each
// pattern of its list once however long the list is that it cycles through. Past the memory that
// a thread keeps compiled patterns in, a list still finds part of its patterns compiled on every
// round, and the buffers of the patterns it let go are looked up again.
TEST(Wildcard, AThreadKeepsItsListOfPatternsCompiled) {
  std::vector<std::string> patterns;
  for (int32_t i = 0; i < 600; ++i)
    patterns.push_back("*" + std::to_string(i) + "*.[a-z]");
  const std::u16string texts[] = {u"a17b.x", u"599.txt", u"0.", u"none"};
  std::vector<TWildcardPart> parts;
  std::vector<TWildcardPart> expected;
  for (int32_t round = 0; round < 2; ++round) {
    for (const std::string& pattern : patterns) {
      const TWildcardPattern alone(pattern.c_str());
      for (const std::u16string& text : texts) {
        ASSERT_EQ(MatchWildcardParts(text, pattern.c_str(), parts), alone.Match(text, expected))
            << pattern;
        ASSERT_EQ(parts, expected) << pattern;
      }
    }
  }
  // Fresh threads, whose tables hold nothing yet, through lists of three rounds each.
  for (const size_t length : {size_t{257}, size_t{1000}, size_t{3000}}) {
    uint64_t compiled = 0;
    std::thread([&] {
      for (int32_t round = 0; round < 3; ++round)
        for (size_t i = 0; i < length; ++i) {
          const std::string pattern = "*" + std::to_string(i) + "*.[a-z]";
          ASSERT_EQ(TWildcardPattern::SCompiled(pattern.c_str()).Text(), pattern);
        }
      compiled = TWildcardPattern::SCompiledByThisThread();
    }).join();
    EXPECT_EQ(compiled, length);
  }
  // Patterns of 3,000 literals, more than a thread keeps: each later round compiles some of them
  // again, not all, and each gives its own answer.
  constexpr size_t kLong = 60;
  std::vector<std::string> longPatterns;
  std::vector<std::u16string> longTexts;
  for (size_t i = 0; i < kLong; ++i) {
    const std::string literals = std::string(3000, 'a') + std::to_string(i);
    longPatterns.push_back("*" + literals);
    longTexts.push_back(u"b" + std::u16string(literals.begin(), literals.end()));
  }
  std::vector<uint64_t> compiledInRound;
  std::thread([&] {
    std::vector<TWildcardPart> longParts;
    for (int32_t round = 0; round < 4; ++round) {
      const uint64_t before = TWildcardPattern::SCompiledByThisThread();
      for (size_t i = 0; i < kLong; ++i) {
        const char* const pattern = longPatterns[i].c_str();
        ASSERT_TRUE(MatchWildcardParts(longTexts[i], pattern, longParts)) << i;
        ASSERT_EQ(longParts, (std::vector<TWildcardPart>{{0, 1}})) << i;
        ASSERT_FALSE(MatchWildcardParts(longTexts[(i + 1) % kLong], pattern, longParts)) << i;
      }
      compiledInRound.push_back(TWildcardPattern::SCompiledByThisThread() - before);
    }
  }).join();
  ASSERT_EQ(compiledInRound.size(), 4u);
  EXPECT_EQ(compiledInRound[0], kLong);
  for (size_t round = 1; round < compiledInRound.size(); ++round) {
    EXPECT_GT(compiledInRound[round], 0u) << round;
    EXPECT_LT(compiledInRound[round], kLong) << round;
  }
}

// One buffer of the caller rewritten between calls, each text a prefix or an extension of the
// one before, gives each text's own answer; so it does wherever the buffer lies before the end of
// a page, where a pattern's last bytes are the page's last.
TEST(Wildcard, FollowsABufferRewrittenWithLongerAndShorterTexts) {
  const char* const patterns[] = {"*.txt",  "*.tx", "*.txt?",       "*.txt",          "*",
                                  "*.txt*", "",     "report-*.txt", "report-*.txt.b", "report-*.t",
                                  "*.txt"};
  const std::u16string texts[] = {u"report-1.txt", u"a.tx", u"a.txt2", u"report-1.txt.b", u""};
  constexpr uintptr_t kPage = 4096;
  std::vector<char> buffer(3 * kPage);
  const auto address = reinterpret_cast<uintptr_t>(buffer.data());
  const size_t pageEnd = kPage - address % kPage + kPage;
  std::vector<TWildcardPart> parts;
  std::vector<TWildcardPart> expected;
  for (size_t before = 1; before <= 24; ++before) {
    char* const at = buffer.data() + pageEnd - before;
    for (const char* pattern : patterns) {
      const size_t length = std::strlen(pattern);
      if (length + 1 > before)
        continue;
      std::memcpy(at, pattern, length + 1);
      const TWildcardPattern alone(pattern);
      for (const std::u16string& text : texts) {
        ASSERT_EQ(MatchWildcardParts(text, at, parts), alone.Match(text, expected))
            << pattern << " " << before;
        ASSERT_EQ(parts, expected) << pattern << " " << before;
      }
    }
  }
}

TEST(Wildcard, GivesTheDocumentedParts) {
  std::vector<TWildcardPart> parts;
  ASSERT_TRUE(MatchWildcardParts(u"report-2016.txt", "report-*.txt", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{7, 11}}));
  ASSERT_TRUE(MatchWildcardParts(u"a1b22", "a[0-9]b[0-9]", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{1, 2}, {3, 5}}));
  EXPECT_FALSE(MatchWildcardParts(u"abc", "", parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_FALSE(MatchWildcardParts(u"abc", nullptr, parts));
}

TEST(Wildcard, NoSetAdmitsTheZeroUnitAndTheTextEndsAtIt) {
  std::vector<TWildcardPart> parts;
  const std::u16string withZero(u"ab\0cd", 5);
  ASSERT_TRUE(MatchWildcardParts(withZero, "a*", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{1, 2}}));
  EXPECT_FALSE(MatchWildcardParts(withZero, "*d", parts));
  EXPECT_FALSE(MatchWildcardParts(withZero, "ab?cd", parts));
  // The literals before the first wildcard are checked before the text is cut at its 0 unit.
  const struct {
    const char* pattern;
    bool matches;
    std::vector<TWildcardPart> parts;
  } cases[] = {
      {"ab", true, {}},    {"abc", false, {}},     {"ab*", true, {{2, 2}}},
      {"abc*", false, {}}, {"?b", true, {{0, 1}}}, {"a?*", true, {{1, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcardParts(withZero, c.pattern, parts), c.matches) << c.pattern;
    if (c.matches) {
      EXPECT_EQ(parts, c.parts) << c.pattern;
    }
  }
}

// Wherever the first 0 unit lies in a text of up to 20 units, the text matches as its units before
// it do; the literals before the first wildcard and after the last one, of any length, are
// compared unit by unit.
TEST(Wildcard, TextsEndAtTheirFirstZeroUnitAndLiteralsOfAnyLengthCompare) {
  const std::u16string letters = u"abcdefghijklmnopqrst";
  std::vector<TWildcardPart> parts;
  std::vector<TWildcardPart> partsBeforeZero;
  for (size_t length = 0; length <= letters.size(); ++length) {
    for (size_t zero = 0; zero <= length; ++zero) {
      std::u16string text = letters.substr(0, length);
      if (zero < length)
        text[zero] = 0;
      const std::u16string beforeZero = letters.substr(0, zero);
      for (const char* pattern : {"*", "a*", "*t", "?*?", "abcdefghij*", "*lmnopqrst"}) {
        const bool matches = MatchWildcardParts(beforeZero, pattern, partsBeforeZero);
        ASSERT_EQ(MatchWildcardParts(text, pattern, parts), matches) << length << " " << zero;
        ASSERT_EQ(parts, partsBeforeZero) << length << " " << zero << " " << pattern;
      }
    }
  }
  // The literals first, last and between two wildcards, with each of their units changed in turn.
  for (size_t length = 1; length <= 12; ++length) {
    const std::string literal(letters.begin(), letters.begin() + static_cast<ptrdiff_t>(length));
    const std::u16string units = letters.substr(0, length);
    const struct {
      std::string pattern;
      std::u16string text;
      size_t at;
    } cases[] = {{literal + "*", units + u"-", 0},
                 {"*" + literal, u"-" + units, 1},
                 {"*" + literal + "*", u"-" + units + u"-", 1}};
    for (const auto& c : cases) {
      EXPECT_TRUE(MatchWildcardParts(c.text, c.pattern.c_str(), parts)) << c.pattern;
      for (size_t changed = 0; changed < length; ++changed) {
        std::u16string other = c.text;
        other[c.at + changed] = u'X';
        EXPECT_FALSE(MatchWildcardParts(other, c.pattern.c_str(), parts)) << c.pattern;
      }
    }
  }
}

TEST(Wildcard, PlainSetsNeverAdmitUnitsAbove127) {
  std::vector<TWildcardPart> parts;
  EXPECT_FALSE(MatchWildcardParts(u"\u00E9", "[\x01-\x7F]", parts));
  EXPECT_TRUE(MatchWildcardParts(u"\u00E9", "[^\x01-\x7F]", parts));
  EXPECT_FALSE(MatchWildcardParts(u"~", "[^\x01-\x7F]", parts));
  EXPECT_TRUE(MatchWildcardParts(u"\x7F", "[\x01-\x7F]", parts));
  EXPECT_TRUE(MatchWildcardParts(u"a", "[z-a]a", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{0, 0}}));
}

TEST(Wildcard, TakesAMegabyteWithoutDeepRecursionOrQuadraticTime) {
  const std::u16string text(1 << 20, u'a');
  std::vector<TWildcardPart> parts;

  ASSERT_TRUE(MatchWildcardParts(text, "*", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{0, 1 << 20}}));
  ASSERT_TRUE(MatchWildcardParts(text, "[a]*a", parts));
  EXPECT_EQ(parts,
            (std::vector<TWildcardPart>{{0, (1 << 20) - 1}, {(1 << 20) - 1, (1 << 20) - 1}}));

  EXPECT_FALSE(MatchWildcardParts(text, "*a*b", parts));
  EXPECT_FALSE(MatchWildcardParts(text, "*?*?*x", parts));
  EXPECT_FALSE(MatchWildcardParts(text, "a*a*a*a*c", parts));
  EXPECT_FALSE(MatchWildcardParts(text, "[a]*[a]*b", parts));

  const std::u16string endsInB = text + u"b";
  ASSERT_TRUE(MatchWildcardParts(endsInB, "*a*b", parts));
  EXPECT_EQ(parts, (std::vector<TWildcardPart>{{0, (1 << 20) - 1}, {1 << 20, 1 << 20}}));
  ASSERT_TRUE(MatchWildcardParts(endsInB, "?*a?*", parts));
  EXPECT_EQ(
      parts,
      (std::vector<TWildcardPart>{
          {0, 1}, {1, (1 << 20) - 1}, {1 << 20, (1 << 20) + 1}, {(1 << 20) + 1, (1 << 20) + 1}}));
}

// Eight threads match with many patterns at once, each thread through compiled copies of its own,
// and with a rewritten pattern buffer; every answer is that of the pattern compiled on its own, and
// each thread compiles each pattern it met once.
TEST(Wildcard, EachThreadMatchesThroughCompiledPatternsOfItsOwn) {
  constexpr int32_t kThreads = 8;
  std::vector<std::string> patterns;
  for (int32_t i = 0; i < 20; ++i)
    patterns.push_back("*" + std::to_string(i) + "?[a-c]*");
  const std::u16string texts[] = {u"x7ya", u"x12zbq", u"0ac", u"19-c", u"nothing"};
  std::atomic<int32_t> wrong{0};
  const auto run = [&](int32_t t) {
    std::vector<TWildcardPart> parts;
    std::vector<TWildcardPart> expected;
    std::set<std::string> met;
    for (int32_t round = 0; round < 50; ++round) {
      for (size_t i = 0; i < patterns.size(); ++i) {
        std::string buffer = patterns[(i + static_cast<size_t>(t)) % patterns.size()];
        const TWildcardPattern alone(buffer.c_str());
        for (const std::u16string& text : texts) {
          const bool matched = MatchWildcardParts(text, buffer.c_str(), parts);
          if (matched != alone.Match(text, expected) || parts != expected)
            ++wrong;
        }
        met.insert(buffer);
        buffer[1] = 'x';
        met.insert(buffer);
        if (MatchWildcardParts(u"x7ya", buffer.c_str(), parts) !=
            TWildcardPattern(buffer.c_str()).Match(u"x7ya", expected))
          ++wrong;
      }
    }
    if (TWildcardPattern::SCompiledByThisThread() != met.size())
      ++wrong;
  };
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t)
    threads.emplace_back(run, t);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace kestrix
