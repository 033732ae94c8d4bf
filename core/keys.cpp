// Keys and modifiers: the merge rule of the key style, the constant sets, the key-code table,
// key comparison, display texts and the key of a debug option.
//
// Start-up of this file, after the counted steps of its headers: the sixteen "TMod" records, in
// the order of their definitions below. The key style is constant-initialised, so it is right
// for the static initialisers of every other file too.
#include "core/keys.h"

#include <string>

#include "core/options.h"

namespace kestrix {

// Turns key codes, characters and modifier sets into one another, compares keys and builds their
// display texts. The current key style is the shared state behind it: it decides whether the
// command and control bits count as one modifier, and the set builders, tests and texts consult it
// on each call. Sets built here pass through one normalising step, so later containment and
// equality tests can rely on both bits being present in the merged style. Keys are built from a
// code or a character, the other half being derived from the same ranges and table.
TLocalizedText TMod::sInfoTextCommandMac("TMod", "sInfoTextCommandMac", "");
TLocalizedText TMod::sInfoTextCommandPc("TMod", "sInfoTextCommandPc", "");
TLocalizedText TMod::sInfoTextContextMenuMac("TMod", "sInfoTextContextMenuMac", "");
TLocalizedText TMod::sInfoTextContextMenuPc("TMod", "sInfoTextContextMenuPc", "");
TLocalizedText TMod::sInfoTextCopyMac("TMod", "sInfoTextCopyMac", "");
TLocalizedText TMod::sInfoTextCopyPc("TMod", "sInfoTextCopyPc", "");
TLocalizedText TMod::sInfoTextOptionMac("TMod", "sInfoTextOptionMac", "");
TLocalizedText TMod::sInfoTextOptionPc("TMod", "sInfoTextOptionPc", "");
TLocalizedText TMod::sInfoTextSelectionMac("TMod", "sInfoTextSelectionMac", "");
TLocalizedText TMod::sInfoTextSelectionPc("TMod", "sInfoTextSelectionPc", "");
TLocalizedText TMod::sInfoTextShiftMac("TMod", "sInfoTextShiftMac", "");
TLocalizedText TMod::sInfoTextShiftPc("TMod", "sInfoTextShiftPc", "");
TLocalizedText TMod::sInfoTextSpecialMac("TMod", "sInfoTextSpecialMac", "");
TLocalizedText TMod::sInfoTextSpecialPc("TMod", "sInfoTextSpecialPc", "");
TLocalizedText TMod::sInfoTextViewPanMac("TMod", "sInfoTextViewPanMac", "");
TLocalizedText TMod::sInfoTextViewPanPc("TMod", "sInfoTextViewPanPc", "");

namespace {

// The platform number (GetPlatformId) is 1 here: Linux keyboards follow the merged style.
constinit int32_t gKeyStyle = KMergedKeyStyle;

bool IsMerged() {
  return gKeyStyle == KMergedKeyStyle;
}

// The codes whose character is not a digit or a letter, searched in this order.
struct TCharCode {
  int32_t code;
  char16_t character;
};
constexpr TCharCode kCharCodes[] = {
    {KSpaceKey, u' '},  {KPlusKey, u'+'},  {KMinusKey, u'-'},
    {KPeriodKey, u'.'}, {KCommaKey, u','}, {KGreaterKey, u'>'},
};

bool IsFunctionKey(int32_t code) {
  return code >= KF1Key && code <= KF15Key;
}

} // namespace

int32_t GetKeyStyle() {
  return gKeyStyle;
}

// Takes effect from the next call on. Sets already stored in keys are not normalised again, so a
// set built as 4 in another style no longer equals the merged command set 12.
void SetKeyStyle(int32_t style) {
  gKeyStyle = style;
}

// In the merged style either bit brings in the other: 4 and 8 both become 12, and 5 becomes 13.
// Other styles return the set unchanged.
TModifiers NormalizeModifiers(TModifiers set) {
  if (IsMerged() && (set & (KCommandBit | KControlBit)) != 0)
    return set | KCommandBit | KControlBit;
  return set;
}

TModifiers MakeModifiers(bool shift, bool command, bool option) {
  return NormalizeModifiers((shift ? KShiftBit : 0) | (command ? KCommandBit : 0) |
                            (option ? KOptionBit : 0));
}

TModifiers UnionModifiers(TModifiers a, TModifiers b) {
  return NormalizeModifiers(a | b);
}

// In the merged style `b` must hold both the command and the control bit to take them away: 12
// without 4 leaves 8, which is normalised back to 12, while 12 without 12 leaves 0.
TModifiers RemoveModifiers(TModifiers a, TModifiers b) {
  return NormalizeModifiers(a & ~b);
}

bool HasMacControl(TModifiers set) {
  return gKeyStyle == KSeparateKeyStyle && (set & KControlBit) != 0;
}

bool IsMacControlOnly(TModifiers set) {
  return gKeyStyle == KSeparateKeyStyle && set == KControlBit;
}

bool HasCommandAndOption(TModifiers set) {
  return ContainsModifiers(set, KCommandBit | KOptionBit);
}

// An exact match, so an added shift bit gives false. The merged 14 is option 2 with command 4 and
// control 8, which means a set that was not normalised, such as 6, fails in that style.
bool IsCommandOptionOnly(TModifiers set) {
  return set == (IsMerged() ? 14 : 6);
}

TModifiers ShiftModifier() {
  return KShiftBit;
}
TModifiers OptionModifier() {
  return KOptionBit;
}
TModifiers ShiftOptionModifiers() {
  return KShiftBit | KOptionBit;
}
TModifiers CommandModifier() {
  return IsMerged() ? 12 : 4;
}
TModifiers ControlModifier() {
  return IsMerged() ? 12 : 8;
}
TModifiers CommandShiftModifiers() {
  return IsMerged() ? 13 : 5;
}
TModifiers CommandOptionModifiers() {
  return IsMerged() ? 14 : 6;
}
TModifiers CommandOptionShiftModifiers() {
  return IsMerged() ? 15 : 7;
}

TModifiers PlatformModifierA() {
  if (IsMerged())
    return 12;
  return gKeyStyle == KSeparateKeyStyle ? 2 : 4;
}

// The merged style needs no branch of its own here, since it shares the answer 2 with every style
// but the separate one.
TModifiers PlatformModifierB() {
  return gKeyStyle == KSeparateKeyStyle ? 4 : 2;
}

TModifiers PrimaryModifierBit() {
  return IsMerged() ? KCommandBit : KOptionBit;
}

TModifiers SecondaryModifierBit() {
  return IsMerged() ? KOptionBit : KCommandBit;
}

// Flag 1 stands for the primary bit and 2 for the secondary, and the style swaps the two: a set of
// just the command bit gives 1 when merged and 2 otherwise. Command with option gives 3 in any
// style.
void ModifierFlags(TModifiers set, TModifiers& copy, int32_t& flags) {
  copy = set;
  flags = (ContainsModifiers(set, PrimaryModifierBit()) ? 1 : 0) |
          (ContainsModifiers(set, SecondaryModifierBit()) ? 2 : 0);
}

// Codes 1 to 10 are the digits, so 1 gives '0' and 10 gives '9'; codes 11 to 36 are 'a' to 'z',
// always in lower case. A code without a character gives 0.
char16_t CharForKeyCode(int32_t code) {
  if (code >= 1 && code <= 10)
    return static_cast<char16_t>(u'0' + code - 1);
  if (code >= 11 && code <= 36)
    return static_cast<char16_t>(u'a' + code - 11);
  for (const TCharCode& entry : kCharCodes) {
    if (entry.code == code)
      return entry.character;
  }
  return 0;
}

// Both cases of a letter share one code: 'a' and 'A' give 11, so the way back through
// `CharForKeyCode` loses the capital.
int32_t KeyCodeForChar(char16_t unit) {
  if (unit >= u'0' && unit <= u'9')
    return unit - u'0' + 1;
  if (unit >= u'a' && unit <= u'z')
    return unit - u'a' + 11;
  if (unit >= u'A' && unit <= u'Z')
    return unit - u'A' + 11;
  for (const TCharCode& entry : kCharCodes) {
    if (entry.character == unit)
      return entry.code;
  }
  // Reached only after the table, so space and the listed signs keep their own codes. Other units
  // from 32 up share `KCharacterKey` and are told apart by the character alone.
  return unit < 32 ? KNoKey : KCharacterKey;
}

// The modifiers are stored as passed, without normalising; callers should build them with the
// functions above.
TKey::TKey(int32_t code, TModifiers modifiers)
    : mCode(code), mModifiers(modifiers), mChar(CharForKeyCode(code)) {}

// Keeps the character as given, so keys made from 'a' and 'A' have the same code but are not
// equal.
TKey::TKey(char16_t character, TModifiers modifiers)
    : mCode(KeyCodeForChar(character)), mModifiers(modifiers), mChar(character) {}

// The variant sits above the low 16 bits, which hold the character: variant 2 with 'a' (97) gives
// 131169.
uint32_t TKey::VariantAndChar() const {
  return static_cast<uint32_t>(mVariant) * 65536u + mChar;
}

bool TKey::Equals(const TKey& other) const {
  return mCode == other.mCode && mModifiers == other.mModifiers && mChar == other.mChar &&
         VariantsMatch(mVariant, other.mVariant);
}

// Orders by code, then modifiers, then character, then variant. The character counts only for the
// two codes tested below; for other codes, keys that differ just in character come out as neither
// less. The same holds when either variant is `KAnyVariant`, in line with `VariantsMatch`.
bool TKey::Less(const TKey& other) const {
  if (mCode != other.mCode)
    return mCode < other.mCode;
  if (mModifiers != other.mModifiers)
    return mModifiers < other.mModifiers;
  if ((mCode == KCharacterKey || mCode == 68) && mChar != other.mChar)
    return mChar < other.mChar;
  if (mVariant != KAnyVariant && other.mVariant != KAnyVariant)
    return mVariant < other.mVariant;
  return false;
}

bool VariantsMatch(int32_t a, int32_t b) {
  return a == KAnyVariant || b == KAnyVariant || a == b;
}

// The vertical axis grows downwards, so up is -1. A code that is no arrow key gives 0 for both.
void ArrowDirection(int32_t code, int32_t& dx, int32_t& dy) {
  dx = code == KLeftArrowKey ? -1 : (code == KRightArrowKey ? 1 : 0);
  dy = code == KUpArrowKey ? -1 : (code == KDownArrowKey ? 1 : 0);
}

TString KeyToText(const TKey& key) {
  const int32_t code = key.GetCode();
  if (code >= 1 && code <= 10)
    return TString::FromInt(code - 1);
  // Letters are shown as capitals: code 11 plus 54 is 65, 'A', and 36 plus 54 is 90, 'Z'.
  if (code >= 11 && code <= 36)
    return TString::Repeat(1, static_cast<char16_t>(code + 54));
  switch (code) {
  case KTabKey:
    return TString("Tab");
  case KDelKey:
    return TString("Del");
  case KPlusKey:
    return TString("+");
  case KMinusKey:
    return TString("-");
  case KCommaKey:
    return TString(",");
  default:
    break;
  }
  switch (key.GetChar()) {
  case u'?':
    return TString("?");
  case u'b':
    return TString("B");
  case u'0':
    return TString("0 ");
  default:
    break;
  }
  // The number follows from the code by a fixed offset, so code 53 reads "F2"; the function key
  // codes must stay consecutive.
  if (IsFunctionKey(code))
    return TString("F").AppendInt(code - 51);
  if (key.GetChar() == u'>')
    return TString(">");
  // Keys with no text of their own, such as the period, end here, so callers must expect an empty
  // result.
  return TString();
}

// The order is fixed as command, shift, option, and every part ends in "+", so the text of the key
// can be appended directly. In the merged style command appears only if both of its bits are set;
// a control bit alone adds nothing in any style.
TString ModifiersToText(const TKey& key) {
  const TModifiers set = key.GetModifiers();
  TString text;
  if (ContainsModifiers(set, CommandModifier()))
    text += GetCommandText() + "+";
  if ((set & KShiftBit) != 0)
    text += GetShiftText() + "+";
  if ((set & KOptionBit) != 0)
    text += GetOptionText() + "+";
  return text;
}

bool IsShortcutKey(const TKey& key) {
  const int32_t code = key.GetCode();
  const char16_t character = key.GetChar();
  if (code == KTabKey || code == KDelKey || code == KPlusKey || code == KMinusKey)
    return true;
  if (character == u'0' || character == u'?' || character == u'b')
    return true;
  if (IsFunctionKey(code) || character == u'>')
    return true;
  // Any other key counts only together with the command modifier; the keys accepted above need no
  // modifier at all.
  return ContainsModifiers(key.GetModifiers(), CommandModifier());
}

// The option's value replaces the default character only if it decodes to exactly one UTF-16 unit.
// An empty value, "ab" or a character that needs a surrogate pair gives the default.
TKey KeyFromOption(const char* optionName, char16_t defaultCharacter) {
  const std::string fallback = TString::Repeat(1, defaultCharacter).ToUtf8StdString();
  std::string value = fallback;
  if (const TOptionLookup option = TOptionRegistry::SGetOption(optionName))
    value = option.GetString(1, fallback.c_str());
  // Bytes that are not valid UTF-8 are read as ANSI text instead of being rejected.
  const TString text = TString::IsValidUtf8Z(value.c_str()) ? TString::FromUtf8(value.c_str())
                                                            : TString::FromAnsi(value.c_str());
  const char16_t character = text.Length() == 1 ? text.At(0) : defaultCharacter;
  return TKey(character, NoModifiers());
}

// This and the getters below read the Pc records whatever the key style is; switching the style
// does not change the wording.
TString GetShiftText() {
  return TMod::sInfoTextShiftPc.GetText();
}
TString GetOptionText() {
  return TMod::sInfoTextOptionPc.GetText();
}
TString GetCommandText() {
  return TMod::sInfoTextCommandPc.GetText();
}
TString GetSelectionText() {
  return TMod::sInfoTextSelectionPc.GetText();
}
TString GetViewPanText() {
  return TMod::sInfoTextViewPanPc.GetText();
}
TString GetCopyText() {
  return TMod::sInfoTextCopyPc.GetText();
}
TString GetSpecialText() {
  return TMod::sInfoTextSpecialPc.GetText();
}
TString GetContextMenuText() {
  return TMod::sInfoTextContextMenuPc.GetText();
}

} // namespace kestrix
