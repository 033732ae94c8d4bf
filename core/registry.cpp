// Registry access over platform/registry.h: the current user's file-backed store, the machine's
// read-only view, and empty read-only roots for the classes and users codes.
#include "core/registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/casemap.h"
#include "platform/ostext.h"
#include "platform/registry.h"

namespace kestrix {
namespace {

using platform::RegistryType;
using platform::RegistryValue;

// Registry names fold through the project's case mapping, as every case-insensitive comparison of
// texts does.
std::string FoldName(std::string_view name) {
  // The folding goes through UTF-16 because ToLowerUnit maps one char16_t at a time, while the
  // store hands over and takes back UTF-8. A character outside the basic plane reaches it as two
  // separate surrogate units.
  std::u16string units = platform::Utf8ToUtf16(name);
  for (char16_t& unit : units)
    unit = ToLowerUnit(unit);
  return platform::Utf16ToUtf8(units);
}

// Each call builds a new store object, and FoldName goes with it, so reads, writes, deletions and
// counts match names by the same folding.
platform::RegistryStore UserStore() {
  return platform::RegistryStore::ForCurrentUser(&FoldName);
}

std::string Utf8Of(const TString& text) {
  return text.ToUtf8StdString();
}

// A stored text ends at its first zero, as a text read from a terminated buffer does.
TString TextOf(const std::string& utf8) {
  // Without a zero, find gives npos and substr keeps the whole text. With the five bytes "ab\0cd"
  // it gives 2, so only "ab" is returned.
  return TString::FromUtf8StdString(utf8.substr(0, utf8.find('\0')));
}

// The one read path behind RegistryHasValue, RegistryReadString and RegistryReadBinary. It hands
// back the value whatever its type, so each caller must check the type itself. The classes and
// users roots and unknown codes give nullopt without a platform call.
std::optional<RegistryValue> ReadValue(int32_t code, const TString& keyPath,
                                       const TString& valueName) {
  switch (RootKeyForCode(code)) {
  case ERegistryRoot::CurrentUser:
    return UserStore().ReadValue(Utf8Of(keyPath), Utf8Of(valueName));
  case ERegistryRoot::LocalMachine:
    return platform::ReadMachineValue(Utf8Of(keyPath), Utf8Of(valueName));
  default:
    return std::nullopt;
  }
}

// Both public write functions end here. Any root but the current user's is refused before the
// store is touched, and the store's result of 0 becomes true.
bool WriteValue(int32_t code, const TString& keyPath, const TString& valueName,
                const RegistryValue& value) {
  if (RootKeyForCode(code) != ERegistryRoot::CurrentUser)
    return false;
  return UserStore().WriteValue(Utf8Of(keyPath), Utf8Of(valueName), value) == 0;
}

} // namespace

ERegistryRoot RootKeyForCode(int32_t code) {
  switch (code) {
  case KRegistryClassesRoot:
    return ERegistryRoot::ClassesRoot;
  case KRegistryCurrentUser:
    return ERegistryRoot::CurrentUser;
  case KRegistryLocalMachine:
    return ERegistryRoot::LocalMachine;
  case KRegistryUsers:
    return ERegistryRoot::Users;
  // Takes every code outside 0 to 3, negative ones included, so callers need no range check of
  // their own.
  default:
    return ERegistryRoot::None;
  }
}

bool RegistryKeyExists(int32_t code, const TString& keyPath) {
  switch (RootKeyForCode(code)) {
  case ERegistryRoot::None:
    return false;
  case ERegistryRoot::CurrentUser:
    return UserStore().KeyExists(Utf8Of(keyPath));
  case ERegistryRoot::LocalMachine:
    return platform::MachineKeyExists(Utf8Of(keyPath));
  // The classes and users roots land here: the empty path names the root itself, which exists, and
  // any other path names a key that does not.
  default:
    return keyPath.IsEmpty();
  }
}

bool RegistryHasValue(int32_t code, const TString& keyPath, const TString& valueName) {
  const std::optional<RegistryValue> value = ReadValue(code, keyPath, valueName);
  // A value of another type counts as missing here, so false does not prove that the name is
  // unused. An empty multi-string counts as present, although RegistryReadString gives an empty
  // text for it.
  return value && (value->type == RegistryType::String ||
                   value->type == RegistryType::MultiString || value->type == RegistryType::Binary);
}

bool RegistryDeleteKey(int32_t code, const TString& keyPath) {
  // A missing key counts as deleted, even under a root that cannot be changed: code 3 with path
  // "A" gives true, but code 7 gives false because it names no root.
  if (!RegistryKeyExists(code, keyPath))
    return RootKeyForCode(code) != ERegistryRoot::None;
  // The key exists from here on, so a read-only root must fail: code 3 with the empty path gives
  // false.
  if (RootKeyForCode(code) != ERegistryRoot::CurrentUser)
    return false;
  return UserStore().DeleteKey(Utf8Of(keyPath)) == 0;
}

TString RegistryReadString(int32_t code, const TString& keyPath, const TString& valueName) {
  const std::optional<RegistryValue> value = ReadValue(code, keyPath, valueName);
  if (!value)
    return TString();
  if (value->type == RegistryType::String)
    return TextOf(value->data);
  // The check for an empty list must come before front(), which is undefined on an empty vector.
  if (value->type == RegistryType::MultiString && !value->strings.empty())
    return TextOf(value->strings.front());
  // The caller cannot tell this result from a stored empty text; RegistryReadString reports
  // neither a missing value nor a wrong type.
  return TString();
}

TByteString RegistryReadBinary(int32_t code, const TString& keyPath, const TString& valueName) {
  const std::optional<RegistryValue> value = ReadValue(code, keyPath, valueName);
  if (!value || value->type != RegistryType::Binary)
    return TByteString();
  return TByteString::SFromBlock(value->data.data(), static_cast<int32_t>(value->data.size()));
}

bool RegistryWriteString(int32_t code, const TString& keyPath, const TString& valueName,
                         const TString& text) {
  return WriteValue(code, keyPath, valueName, RegistryValue::String(Utf8Of(text)));
}

bool RegistryWriteBinary(int32_t code, const TString& keyPath, const TString& valueName,
                         const TByteString& bytes) {
  // A null pointer must not reach the std::string constructor, so a buffer without data is stored
  // as a binary value of zero bytes. The explicit length keeps zero bytes inside the data.
  const std::string data =
      bytes.Data() ? std::string(bytes.Data(), static_cast<size_t>(bytes.ByteLength())) : "";
  return WriteValue(code, keyPath, valueName, RegistryValue::Binary(data));
}

int32_t RegistrySubKeyCount(int32_t code, const TString& keyPath) {
  switch (RootKeyForCode(code)) {
  case ERegistryRoot::CurrentUser:
    return static_cast<int32_t>(UserStore().SubKeyNames(Utf8Of(keyPath)).size());
  case ERegistryRoot::LocalMachine:
    return static_cast<int32_t>(platform::MachineSubKeyNames(Utf8Of(keyPath)).size());
  default:
    return 0;
  }
}

} // namespace kestrix
