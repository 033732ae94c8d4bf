// Registry access by root code, key path and value name, all as TString: the framework's small
// store of per-user settings (the usage reports keep their anonymous id here) and the machine
// facts the start-up lines report (the processor's name and count).
//
//   if (!RegistryHasValue(KRegistryCurrentUser, u"Software\\Kestrix", u"anonymous_id"))
//     RegistryWriteString(KRegistryCurrentUser, u"Software\\Kestrix", u"anonymous_id", id);
//
// The current user's keys are the file-backed store of platform/registry.h in the user's
// configuration folder: key paths are names separated by '\' (the empty path is the root key, the
// empty value name the key's default value); names are looked up ignoring case and keep their
// stored casing; values keep their types. The machine's keys hold what Linux knows: one key per
// processor under "HARDWARE\DESCRIPTION\System\CentralProcessor" with the value
// "ProcessorNameString"; they cannot be changed. The classes and users roots exist but are empty
// and cannot be changed. Any other root code names no root: every function on it fails.
//
// A change waits for the store's lock at most 5 s (a hung process may hold it), then fails and
// changes nothing; a failed write leaves no folder of a new key behind, and the folders of a new
// key that a power cut or a kill left without its values read as no key and go with the next
// change.
//
// Type rules: texts are read from string values (a multi-string value gives its first string),
// bytes from binary values only; RegistryHasValue knows only string, multi-string and binary
// values. No function throws or logs: a failure gives false, the empty text, an empty buffer or 0.
//
// Thread-safety: any thread and any process; nothing is kept between calls.
#pragma once

#include <cstdint>

#include "core/encoding.h"
#include "core/string.h"

namespace kestrix {

// Root codes.
inline constexpr int32_t KRegistryClassesRoot = 0;
inline constexpr int32_t KRegistryCurrentUser = 1;
inline constexpr int32_t KRegistryLocalMachine = 2;
inline constexpr int32_t KRegistryUsers = 3;

// The roots a code can name.
enum class ERegistryRoot { None, ClassesRoot, CurrentUser, LocalMachine, Users };

// The root of a code; None for a code outside the table.
ERegistryRoot RootKeyForCode(int32_t code);

// True when the key exists.
bool RegistryKeyExists(int32_t code, const TString& keyPath);
// True when the key holds the value as a string, multi-string or binary value.
bool RegistryHasValue(int32_t code, const TString& keyPath, const TString& valueName);
// Deletes the key with its values; true also when it is missing, false when the key has subkeys,
// is a root or cannot be changed.
bool RegistryDeleteKey(int32_t code, const TString& keyPath);
// The text of a string value, or the first text of a multi-string value; empty otherwise.
TString RegistryReadString(int32_t code, const TString& keyPath, const TString& valueName);
// The bytes of a binary value (a byte block exactly as long as the data); empty otherwise.
TByteString RegistryReadBinary(int32_t code, const TString& keyPath, const TString& valueName);
// Creates the key when missing and sets the value as a string value; true when it is stored.
bool RegistryWriteString(int32_t code, const TString& keyPath, const TString& valueName,
                         const TString& text);
// Creates the key when missing and sets the value as a binary value; true when it is stored.
bool RegistryWriteBinary(int32_t code, const TString& keyPath, const TString& valueName,
                         const TByteString& bytes);
// The number of the key's subkeys; 0 when the key is missing.
int32_t RegistrySubKeyCount(int32_t code, const TString& keyPath);

} // namespace kestrix
