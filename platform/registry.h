// The registry: named values under key paths, kept in files of the current user, plus a read-only
// view of the machine's keys built from what Linux knows.
//
// The user's store lives in one folder ($XDG_CONFIG_HOME/Kestrix/Registry/, else
// ~/.config/Kestrix/Registry/). A key path is a list of names separated by '\' ("Software\Kestrix";
// the empty path is the root key). Each key is a folder named after its last name, inside its
// parent's folder; its values are the JSON file ".values.json" in that folder:
//
//   { "anonymous_id": { "type": "string", "data": "1b4e28ba-..." },
//     "Flags":        { "type": "dword",  "data": 3 },
//     "Blob":         { "type": "binary", "data": "00ff10" } }
//
// Types are kept so that a value read back has the type it was written with ("string",
// "expandString", "multiString" (an array of texts), "dword", "qword", "binary" (hexadecimal)).
// Texts are UTF-8 byte strings, stored as given. Key and value names are looked up ignoring case
// (two names are the same when the store's fold gives the same text for both: by default the fold
// of ASCII letters, the framework passes its full case mapping) and keep the casing they were
// first stored with. In folder names, '%',
// '/' and a leading '.' are written as "%25", "%2F" and "%2E", so that any key name fits and
// no key folder starts with '.'.
//
//   platform::RegistryStore store = platform::RegistryStore::ForCurrentUser();
//   store.WriteValue("Software\\Kestrix", "anonymous_id", platform::RegistryValue::String(id));
//   std::optional<platform::RegistryValue> value = store.ReadValue("Software\\Kestrix",
//   "ANONYMOUS_ID");
//
// Writes run under an exclusive flock of the store's ".lock" file and replace the key's file by a
// fully written and flushed temporary file (rename), so readers, which take no lock, see the old
// or the new file, never a part. A change that answers 0 is on disk: the key's file, its folder
// and the folder above every folder the change made are flushed, so the change survives a power
// cut from then on. The temporaries of writers killed mid-change (".values.json.XXXXXX") are
// removed by a process's first change of the store and by the next change of their key. A change
// waits for the lock a bounded time (5 s unless the store's RegistryLockWait says otherwise): a
// process that holds it longer (a hung one) makes the change fail with ETIMEDOUT, having changed
// nothing. A change that fails removes the key folders it made. Folders are created 0700, files
// 0600. A key file that is not a JSON object reads as a key without values; the next write moves it
// aside to ".values.corrupt" before writing a new one. A key file or folder that is there but
// cannot be read (no permission, no free descriptor, an input or output error, a folder in the
// file's place) is no damage: it reads as missing, and a change of the key fails with that error
// and leaves it as it is. A value whose entry is malformed reads as missing and is kept as it is
// when other values of the key are written.
//
// The machine's keys hold one processor entry per processor of /proc/cpuinfo:
// "HARDWARE\DESCRIPTION\System\CentralProcessor\<n>" with the value "ProcessorNameString"
// (its model name); every other machine key and value is missing.
//
// Results of changes are 0 or an errno. Thread-safety: any thread and any process; a
// RegistryStore is a value naming a folder and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

enum class RegistryType { String, ExpandString, MultiString, Dword, Qword, Binary };

// A typed registry value.
struct RegistryValue {
  RegistryType type = RegistryType::String;
  // String and ExpandString: the UTF-8 text. Binary: the bytes.
  std::string data;
  // MultiString: the texts.
  std::vector<std::string> strings;
  // Dword (32 bits) and Qword.
  uint64_t number = 0;

  static RegistryValue String(std::string text);
  static RegistryValue ExpandString(std::string text);
  static RegistryValue MultiString(std::vector<std::string> texts);
  static RegistryValue Dword(uint32_t number);
  static RegistryValue Qword(uint64_t number);
  static RegistryValue Binary(std::string bytes);

  bool operator==(const RegistryValue&) const = default;
};

// Folds a UTF-8 name for lookup; two names are the same name when their folds are equal.
using RegistryNameFold = std::string (*)(std::string_view name);
// The name with its ASCII letters in upper case.
std::string FoldAsciiName(std::string_view name);

// How long a change waits for the store's lock, and the clock it waits by: the lock is tried
// again after each pause of RegistryLockPause until `timeoutMs` have passed on `clock`.
struct RegistryLockWait {
  int64_t timeoutMs = 5000;
  // Monotonic milliseconds; MonotonicMilliseconds when empty.
  std::function<int64_t()> clock;
  // Pauses the milliseconds; SleepMilliseconds when empty.
  std::function<void(int64_t)> sleep;
};

// The pause before the next try at the lock, after `tries` tries and `waitedMs` of a wait of
// `timeoutMs`: 1 ms, doubling with each try up to 100 ms, and never past the end of the wait;
// -1 when the wait is over.
int64_t RegistryLockPause(int tries, int64_t waitedMs, int64_t timeoutMs);

// The registry of one user, kept in one folder.
class RegistryStore {
public:
  // A store in the given folder (absolute path) whose names compare through the fold (null:
  // FoldAsciiName) and whose changes wait for the lock as `wait` says; nothing is created until
  // the first write.
  explicit RegistryStore(std::string folder, RegistryNameFold fold = nullptr,
                         RegistryLockWait wait = {});
  // The current user's store, in the configuration folder of platform/knownfolders.h. Without a
  // configuration folder the store has no folder: it reads empty and every change fails.
  static RegistryStore ForCurrentUser(RegistryNameFold fold = nullptr, RegistryLockWait wait = {});

  // The store's folder.
  const std::string& Folder() const { return mFolder; }

  // True when the key exists (the root key always does).
  bool KeyExists(const std::string& keyPath) const;
  // Creates the key and every missing key above it; 0 also when it exists.
  int CreateKey(const std::string& keyPath);
  // Deletes the key with its values; 0 also when it is missing. ENOTEMPTY when it has subkeys,
  // EINVAL for the root key.
  int DeleteKey(const std::string& keyPath);
  // The names of the key's subkeys, sorted ordinally; empty when the key is missing.
  std::vector<std::string> SubKeyNames(const std::string& keyPath) const;
  // The names of the key's readable values, in stored order.
  std::vector<std::string> ValueNames(const std::string& keyPath) const;

  // The value; nothing when the key, the value or a well-formed entry for it is missing.
  std::optional<RegistryValue> ReadValue(const std::string& keyPath, const std::string& name) const;
  // Creates the key when missing, then sets the value (an existing value of any case keeps its
  // name). EINVAL for a malformed key path or a Dword above 32 bits; EFBIG when the key's file
  // would grow past the 64 MiB that a read takes.
  int WriteValue(const std::string& keyPath, const std::string& name, const RegistryValue& value);
  // Removes the value; ENOENT when it is missing.
  int DeleteValue(const std::string& keyPath, const std::string& name);

private:
  std::string mFolder;
  RegistryNameFold mFold;
  RegistryLockWait mWait;
};

// True when the machine key exists.
bool MachineKeyExists(const std::string& keyPath);
// The names of the machine key's subkeys; empty when it is missing.
std::vector<std::string> MachineSubKeyNames(const std::string& keyPath);
// The machine value; nothing when it is missing.
std::optional<RegistryValue> ReadMachineValue(const std::string& keyPath, const std::string& name);

} // namespace kestrix::platform
