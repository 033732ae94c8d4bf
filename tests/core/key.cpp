// Keys and modifiers: the merge rule of each key style, the constant sets, key codes and
// characters, comparison with the any-variant, display texts, shortcut detection and keys taken
// from debug options.
#include <gtest/gtest.h>

#include "core/keys.h"
#include "core/options.h"

namespace kestrix {
namespace {

// Sets a key style for one test and puts the start value back.
class KeyStyleScope {
public:
  // The initializer list runs before the body, so the old style is read before it is replaced.
  // Declared inside a loop, the scope restores it at the end of each round.
  explicit KeyStyleScope(int32_t style) : mSaved(GetKeyStyle()) { SetKeyStyle(style); }
  ~KeyStyleScope() { SetKeyStyle(mSaved); }

private:
  int32_t mSaved;
};

TEST(Modifiers, StartInTheMergedStyleOfThisPlatform) {
  EXPECT_EQ(GetKeyStyle(), 1);
}

TEST(Modifiers, MergeCommandAndControlOnlyInStyleOne) {
  // Shift is 1, option 2, command 4 and control 8. Style 1 treats 4 and 8 as one modifier, 12:
  // adding control to shift gives 13 instead of 9, and taking 4 out of 12 still gives 12, because
  // the remaining 8 is widened again. Style 2 keeps the two bits apart.
  const struct {
    int32_t style;
    TModifiers made;
    TModifiers unionShiftControl;
    TModifiers removedCommand;
    TModifiers normalizedControl;
  } cases[] = {
      {1, 12, 13, 12, 12},
      {2, 4, 9, 8, 8},
  };
  for (const auto& c : cases) {
    const KeyStyleScope style(c.style);
    EXPECT_EQ(MakeModifiers(false, true, false), c.made) << "style " << c.style;
    EXPECT_EQ(UnionModifiers(1, 8), c.unionShiftControl) << "style " << c.style;
    EXPECT_EQ(RemoveModifiers(12, 4), c.removedCommand) << "style " << c.style;
    EXPECT_EQ(NormalizeModifiers(8), c.normalizedControl) << "style " << c.style;
    // Shift and option have no part in the merge, so 1 + 2 gives 3 in either style.
    EXPECT_EQ(MakeModifiers(true, false, true), 3);
    EXPECT_EQ(NoModifiers(), 0);
  }
}

TEST(Modifiers, ConstantSetsFollowTheKeyStyle) {
  // Styles 2 and 3 differ only in the two platform modifiers, which trade places. Style 1 widens
  // each set with command to 12, so command with option is 12 + 2 = 14, and it swaps the primary
  // and secondary bits compared with the other two.
  const struct {
    int32_t style;
    TModifiers command, control, commandShift, commandOption, commandOptionShift, platformA,
        platformB, primary, secondary;
  } cases[] = {
      {1, 12, 12, 13, 14, 15, 12, 2, 4, 2},
      {2, 4, 8, 5, 6, 7, 2, 4, 2, 4},
      {3, 4, 8, 5, 6, 7, 4, 2, 2, 4},
  };
  for (const auto& c : cases) {
    const KeyStyleScope style(c.style);
    EXPECT_EQ(ShiftModifier(), 1);
    EXPECT_EQ(OptionModifier(), 2);
    EXPECT_EQ(ShiftOptionModifiers(), 3);
    EXPECT_EQ(CommandModifier(), c.command) << "style " << c.style;
    EXPECT_EQ(ControlModifier(), c.control) << "style " << c.style;
    EXPECT_EQ(CommandShiftModifiers(), c.commandShift) << "style " << c.style;
    EXPECT_EQ(CommandOptionModifiers(), c.commandOption) << "style " << c.style;
    EXPECT_EQ(CommandOptionShiftModifiers(), c.commandOptionShift) << "style " << c.style;
    EXPECT_EQ(PlatformModifierA(), c.platformA) << "style " << c.style;
    EXPECT_EQ(PlatformModifierB(), c.platformB) << "style " << c.style;
    EXPECT_EQ(PrimaryModifierBit(), c.primary) << "style " << c.style;
    EXPECT_EQ(SecondaryModifierBit(), c.secondary) << "style " << c.style;
  }
}

TEST(Modifiers, TestsOfSetsFollowTheKeyStyle) {
  {
    const KeyStyleScope style(1);
    EXPECT_FALSE(HasMacControl(8));
    EXPECT_FALSE(IsMacControlOnly(8));
    EXPECT_TRUE(IsCommandOptionOnly(14));
    EXPECT_FALSE(IsCommandOptionOnly(6));
    TModifiers copy = 0;
    int32_t flags = 0;
    // Flag 1 stands for the primary bit and flag 2 for the secondary one. In style 1 these are 4
    // and 2, so 14 gives 3 and a plain 2 gives 2. In style 2 the primary bit is 2, so the same
    // modifier gives 1.
    ModifierFlags(14, copy, flags);
    EXPECT_EQ(copy, 14);
    EXPECT_EQ(flags, 3);
    ModifierFlags(2, copy, flags);
    EXPECT_EQ(flags, 2);
  }
  {
    const KeyStyleScope style(2);
    EXPECT_TRUE(HasMacControl(9));
    EXPECT_TRUE(IsMacControlOnly(8));
    EXPECT_FALSE(IsMacControlOnly(9));
    EXPECT_TRUE(IsCommandOptionOnly(6));
    TModifiers copy = 0;
    int32_t flags = 0;
    ModifierFlags(2, copy, flags);
    EXPECT_EQ(flags, 1);
  }
  // Both scopes have ended here, so these run in the style from before the test. ContainsModifiers
  // wants all the bits asked for: 4 lacks the 8 of 12.
  EXPECT_TRUE(HasCommandAndOption(7));
  EXPECT_FALSE(HasCommandAndOption(5));
  EXPECT_TRUE(ContainsModifiers(15, 12));
  EXPECT_FALSE(ContainsModifiers(4, 12));
}

TEST(TKey, MapsCharactersAndCodes) {
  // Digits take the codes from 1 and letters those from 11, whatever their case: Q is 16 places
  // after A, hence 27. Characters without a code of their own share 51, while control characters
  // below the blank give 0.
  const struct {
    char16_t unit;
    int32_t code;
  } toCode[] = {
      {u'0', 1},  {u'9', 10}, {u'a', 11}, {u'Q', 27},   {u'z', 36},    {u' ', 43},
      {u'+', 69}, {u'-', 70}, {u'.', 71}, {u',', 72},   {u'>', 73},    {u'\u00E9', 51},
      {u'?', 51}, {u'\t', 0}, {0, 0},     {u'\x1F', 0}, {u'\x7F', 51},
  };
  for (const auto& c : toCode)
    EXPECT_EQ(KeyCodeForChar(c.unit), c.code) << static_cast<int>(c.unit);

  // The way back loses the case, so 27 gives a small q. Code 51 gives 0 because it stands for many
  // characters.
  const struct {
    int32_t code;
    char16_t unit;
  } toChar[] = {
      {1, u'0'}, {10, u'9'}, {11, u'a'}, {27, u'q'}, {36, u'z'}, {43, u' '}, {73, u'>'},
      {0, 0},    {37, 0},    {42, 0},    {51, 0},    {52, 0},    {68, 0},    {74, 0},
  };
  for (const auto& c : toChar)
    EXPECT_EQ(CharForKeyCode(c.code), c.unit) << c.code;

  const TKey byChar(u'Q', 1);
  EXPECT_EQ(byChar.GetCode(), 27);
  EXPECT_EQ(byChar.GetChar(), u'Q');
  EXPECT_EQ(byChar.GetVariant(), 2);
  EXPECT_EQ(byChar.GetExtra(), 0);
  // The type of the first argument picks the constructor: a char16_t is a character and keeps its
  // case, an int is a code whose character is looked up.
  const TKey byCode(27, 1);
  EXPECT_EQ(byCode.GetChar(), u'q');
  EXPECT_EQ(byCode.VariantAndChar(), 2u * 65536u + u'q');
}

// Variant 2, which a new key carries, matches any other. Equality is therefore not transitive: 0
// matches 2 and 2 matches 1, but 0 does not match 1.
TEST(TKey, ComparesWithTheAnyVariant) {
  TKey a(u'x', 4);
  TKey b(u'x', 4);
  a.SetVariant(0);
  EXPECT_TRUE(a.Equals(b));
  b.SetVariant(1);
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.NotEquals(b));
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  b.SetVariant(2);
  EXPECT_FALSE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_TRUE(VariantsMatch(2, 7));
  EXPECT_TRUE(VariantsMatch(7, 7));
  EXPECT_FALSE(VariantsMatch(0, 1));

  // Codes are compared first, then modifiers. Characters decide only under the shared code 51, as
  // for the two accented letters. With code 27, Q and q are unequal although neither is less than
  // the other.
  EXPECT_TRUE(TKey(5, 0).Less(TKey(6, 0)));
  EXPECT_TRUE(TKey(6, 1).Less(TKey(6, 2)));
  EXPECT_TRUE(TKey(u'\u00E9', 0).Less(TKey(u'\u00F6', 0)));
  EXPECT_FALSE(TKey(u'\u00F6', 0).Less(TKey(u'\u00E9', 0)));
  TKey upper(27, 0);
  upper.SetChar(u'Q');
  EXPECT_FALSE(upper.Less(TKey(27, 0)));
  EXPECT_FALSE(TKey(27, 0).Less(upper));
  EXPECT_FALSE(upper.Equals(TKey(27, 0)));
}

TEST(TKey, ShowsKeyTexts) {
  // Function keys run from 52, so 66 is 52 + 14, F15. The dot, the blank and the arrows have codes
  // but no text, and of the two characters with code 51 only the question mark is shown.
  const struct {
    TKey key;
    const char* text;
  } cases[] = {
      {TKey(5, 0), "4"},        {TKey(1, 0), "0"},    {TKey(13, 0), "C"},   {TKey(36, 0), "Z"},
      {TKey(52, 0), "F1"},      {TKey(66, 0), "F15"}, {TKey(42, 0), "Tab"}, {TKey(46, 0), "Del"},
      {TKey(69, 0), "+"},       {TKey(70, 0), "-"},   {TKey(72, 0), ","},   {TKey(73, 0), ">"},
      {TKey(u'?', 0), "?"},     {TKey(71, 0), ""},    {TKey(43, 0), ""},    {TKey(37, 0), ""},
      {TKey(u'\u00E9', 0), ""}, {TKey(), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyToText(c.key), c.text) << c.key.GetCode();
}

TEST(TKey, ShowsModifierNamesInTheirOrder) {
  TMod::sInfoTextCommandPc.SetText(TString("Ctrl"));
  TMod::sInfoTextShiftPc.SetText(TString("Shift"));
  TMod::sInfoTextOptionPc.SetText(TString("Alt"));
  const KeyStyleScope style(1);
  EXPECT_EQ(ModifiersToText(TKey(u's', 15)), "Ctrl+Shift+Alt+");
  // In style 1 a lone 4 is not the merged command modifier 12 and yields no name.
  EXPECT_EQ(ModifiersToText(TKey(u's', 4)), "");
  EXPECT_EQ(ModifiersToText(TKey(u's', 12)) + KeyToText(TKey(u's', 12)), "Ctrl+S");
  EXPECT_EQ(ModifiersToText(TKey(u's', 3)), "Shift+Alt+");
  EXPECT_EQ(GetCommandText(), "Ctrl");
  EXPECT_EQ(GetSelectionText(), TMod::sInfoTextSelectionPc.GetText());
}

TEST(TKey, KnowsShortcutKeys) {
  const KeyStyleScope style(1);
  // Plain keys can count as shortcuts, but the blank and the dot do not. The letter s passes with
  // the full 12, and fails with 4 alone or with shift alone.
  const struct {
    TKey key;
    bool shortcut;
  } cases[] = {
      {TKey(42, 0), true},    {TKey(46, 0), true},   {TKey(69, 0), true},    {TKey(70, 0), true},
      {TKey(u'0', 0), true},  {TKey(u'?', 0), true}, {TKey(u'b', 0), true},  {TKey(52, 0), true},
      {TKey(66, 0), true},    {TKey(u'>', 0), true}, {TKey(u's', 12), true}, {TKey(u's', 4), false},
      {TKey(u's', 1), false}, {TKey(43, 0), false},  {TKey(71, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsShortcutKey(c.key), c.shortcut)
        << c.key.GetCode() << " " << static_cast<int>(c.key.GetChar());
}

TEST(TKey, GivesArrowDirections) {
  const struct {
    int32_t code, dx, dy;
  } cases[] = {{37, -1, 0}, {38, 0, -1}, {39, 1, 0}, {40, 0, 1}, {41, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    // Starting from 9 shows that both outputs are written as 0 for codes that are no arrows, not
    // left as they were. Up is -1 in y.
    int32_t dx = 9, dy = 9;
    ArrowDirection(c.code, dx, dy);
    EXPECT_EQ(dx, c.dx) << c.code;
    EXPECT_EQ(dy, c.dy) << c.code;
  }
}

TEST(TKey, ComesFromADebugOption) {
  // The option counts only when it holds exactly one character, not one byte: C3 A9 is a single
  // character and is taken, whereas two characters or an empty value fall back to the default d,
  // code 11 + 3 = 14.
  const struct {
    const char* value;
    char16_t character;
    int32_t code;
  } cases[] = {
      {"x", u'x', 34},
      {"xy", u'd', 14},
      {"", u'd', 14},
      {"\xC3\xA9", u'\u00E9', 51},
      {"\xC3\xA9\xC3\xA9", u'd', 14},
  };
  for (const auto& c : cases) {
    TOptionRegistry::SSetOption(TOption("TestKey", c.value));
    const TKey key = KeyFromOption("TestKey", u'd');
    EXPECT_EQ(key.GetChar(), c.character) << c.value;
    EXPECT_EQ(key.GetCode(), c.code) << c.value;
    EXPECT_EQ(key.GetModifiers(), 0);
  }
  // With the option gone the default applies as well: 7 has code 1 + 7 = 8.
  TOptionRegistry::SRemoveOption("TestKey");
  EXPECT_EQ(KeyFromOption("TestKey", u'7').GetCode(), 8);
}

} // namespace
} // namespace kestrix
