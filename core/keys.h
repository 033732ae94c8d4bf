// Keys and modifiers: platform-neutral descriptions of keyboard shortcuts. A modifier set is an
// int32 of bits (Shift, Option, Command, Control); a `TKey` is a key code, the character, the
// modifier set, a variant and an extra value. The codes and key styles: core/design.md.
//
//   TKey save(u's', CommandModifier());
//   TString shown = ModifiersToText(save) + KeyToText(save);   // Command text, "+", "S"
//
// Thread-safety: the key style is set once at start-up and read afterwards; keys are values.
#pragma once

#include <cstdint>

#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix {

// A set of modifier bits.
using TModifiers = int32_t;

inline constexpr TModifiers KShiftBit = 1;
inline constexpr TModifiers KOptionBit = 2;
inline constexpr TModifiers KCommandBit = 4;
inline constexpr TModifiers KControlBit = 8;

// Key styles: 1 merges Command and Control (this platform), 2 keeps them apart.
inline constexpr int32_t KMergedKeyStyle = 1;
inline constexpr int32_t KSeparateKeyStyle = 2;

// The process-wide key style.
int32_t GetKeyStyle();
// Replaces the key style.
void SetKeyStyle(int32_t style);

// --- Modifier sets ---------------------------------------------------------------------------

// The empty set, 0.
inline constexpr TModifiers NoModifiers() {
  return 0;
}
// Shift, Command and Option as asked, merged.
TModifiers MakeModifiers(bool shift, bool command, bool option);
// a | b, merged.
TModifiers UnionModifiers(TModifiers a, TModifiers b);
// a without the bits of b, merged.
TModifiers RemoveModifiers(TModifiers a, TModifiers b);
// The set merged by the key style.
TModifiers NormalizeModifiers(TModifiers set);
// Whether every bit of sub is in set.
inline bool ContainsModifiers(TModifiers set, TModifiers sub) {
  return (set & sub) == sub;
}
// Key style 2 and the Control bit set.
bool HasMacControl(TModifiers set);
// Key style 2 and the set is Control alone.
bool IsMacControlOnly(TModifiers set);
// Both Option and Command are set.
bool HasCommandAndOption(TModifiers set);
// The set is Command and Option only (14 with key style 1, 6 otherwise).
bool IsCommandOptionOnly(TModifiers set);

// Constant sets of the current key style.
TModifiers ShiftModifier();
TModifiers OptionModifier();
TModifiers ShiftOptionModifiers();
TModifiers CommandModifier();
TModifiers ControlModifier();
TModifiers CommandShiftModifiers();
TModifiers CommandOptionModifiers();
TModifiers CommandOptionShiftModifiers();
TModifiers PlatformModifierA();
TModifiers PlatformModifierB();
TModifiers PrimaryModifierBit();
TModifiers SecondaryModifierBit();
// copy receives the set; flags gets bit 0 when the set holds PrimaryModifierBit and bit 1 when
// it holds SecondaryModifierBit.
void ModifierFlags(TModifiers set, TModifiers& copy, int32_t& flags);

// --- Key codes -------------------------------------------------------------------------------

inline constexpr int32_t KNoKey = 0;
inline constexpr int32_t KLeftArrowKey = 37;
inline constexpr int32_t KUpArrowKey = 38;
inline constexpr int32_t KRightArrowKey = 39;
inline constexpr int32_t KDownArrowKey = 40;
inline constexpr int32_t KTabKey = 42;
inline constexpr int32_t KSpaceKey = 43;
inline constexpr int32_t KDelKey = 46;
inline constexpr int32_t KCharacterKey = 51;
inline constexpr int32_t KF1Key = 52;
inline constexpr int32_t KF15Key = 66;
inline constexpr int32_t KPlusKey = 69;
inline constexpr int32_t KMinusKey = 70;
inline constexpr int32_t KPeriodKey = 71;
inline constexpr int32_t KCommaKey = 72;
inline constexpr int32_t KGreaterKey = 73;

// The variant that matches any other variant.
inline constexpr int32_t KAnyVariant = 2;

// The character of a key code: '0'-'9', 'a'-'z', ' ', '+', '-', '.', ',', '>'; 0 for others.
char16_t CharForKeyCode(int32_t code);
// The key code of a unit: digits, letters of either case and the table's characters; 0 for
// other units below 32, 51 for the rest.
int32_t KeyCodeForChar(char16_t unit);

// A key with its character, modifier set, variant and extra value. Copyable value.
class TKey {
public:
  // No key.
  TKey() : TKey(KNoKey, NoModifiers()) {}
  // The key of a code; its character is CharForKeyCode(code).
  TKey(int32_t code, TModifiers modifiers);
  // The key of a character; the code is KeyCodeForChar(character).
  TKey(char16_t character, TModifiers modifiers);
  // A char would silently pick the code form; pass u'x' for a character.
  TKey(char, TModifiers) = delete;

  int32_t GetCode() const { return mCode; }
  void SetCode(int32_t code) { mCode = code; }
  int32_t GetVariant() const { return mVariant; }
  void SetVariant(int32_t variant) { mVariant = variant; }
  TModifiers GetModifiers() const { return mModifiers; }
  void SetModifiers(TModifiers modifiers) { mModifiers = modifiers; }
  char16_t GetChar() const { return mChar; }
  void SetChar(char16_t character) { mChar = character; }
  int32_t GetExtra() const { return mExtra; }
  void SetExtra(int32_t extra) { mExtra = extra; }
  // variant * 65536 + character.
  uint32_t VariantAndChar() const;

  // Equal codes, modifier sets and characters, and equal variants unless either is KAnyVariant.
  bool Equals(const TKey& other) const;
  bool NotEquals(const TKey& other) const { return !Equals(other); }
  // Order for sorted containers: code, modifier set, the character (codes 51 and 68), then the
  // variant when neither is KAnyVariant.
  bool Less(const TKey& other) const;

  friend bool operator==(const TKey& a, const TKey& b) { return a.Equals(b); }
  friend bool operator<(const TKey& a, const TKey& b) { return a.Less(b); }

private:
  int32_t mCode;
  int32_t mVariant = KAnyVariant;
  TModifiers mModifiers;
  char16_t mChar;
  int32_t mExtra = 0;
};

// Whether either variant is KAnyVariant or they are equal.
bool VariantsMatch(int32_t a, int32_t b);
// The step of an arrow key: (-1, 0), (0, -1), (1, 0), (0, 1); (0, 0) for other codes.
void ArrowDirection(int32_t code, int32_t& dx, int32_t& dy);

// The display text of the key without modifiers: "4", "C", "F1", "Tab", "+"; empty for keys
// without a text (space, '.', arrows).
TString KeyToText(const TKey& key);
// The modifier names of the key, each followed by "+": Command, then Shift, then Option.
TString ModifiersToText(const TKey& key);
// Whether the key is a shortcut: a key that acts without modifiers (Tab, Del, '+', '-', F-keys
// and a few characters), or any key with the Command modifier.
bool IsShortcutKey(const TKey& key);
// The key of the character given by the debug option's first value, or of the default
// character when the option is missing or its value is not exactly one unit.
TKey KeyFromOption(const char* optionName, char16_t defaultCharacter);

// The current texts of the modifier names.
TString GetShiftText();
TString GetOptionText();
TString GetCommandText();
TString GetSelectionText();
TString GetViewPanText();
TString GetCopyText();
TString GetSpecialText();
TString GetContextMenuText();

// The modifier-name records (group "TMod"), in a Mac and a Pc form each; the language files
// give their texts.
struct TMod {
  static TLocalizedText sInfoTextCommandMac;
  static TLocalizedText sInfoTextCommandPc;
  static TLocalizedText sInfoTextContextMenuMac;
  static TLocalizedText sInfoTextContextMenuPc;
  static TLocalizedText sInfoTextCopyMac;
  static TLocalizedText sInfoTextCopyPc;
  static TLocalizedText sInfoTextOptionMac;
  static TLocalizedText sInfoTextOptionPc;
  static TLocalizedText sInfoTextSelectionMac;
  static TLocalizedText sInfoTextSelectionPc;
  static TLocalizedText sInfoTextShiftMac;
  static TLocalizedText sInfoTextShiftPc;
  static TLocalizedText sInfoTextSpecialMac;
  static TLocalizedText sInfoTextSpecialPc;
  static TLocalizedText sInfoTextViewPanMac;
  static TLocalizedText sInfoTextViewPanPc;
};

} // namespace kestrix
