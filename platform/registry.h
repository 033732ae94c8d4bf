// The registry of the current user, kept as a store of files (one folder per key, its typed
// values in ".values.json"), and a read-only view of the machine's keys built from what Linux
// knows (the processors of /proc/cpuinfo). The store's layout, locking, power-cut promises and
// what it does with damaged or leftover files are told in platform/design.md.
//
//   platform::RegistryStore store = platform::RegistryStore::ForCurrentUser();
//   store.WriteValue("Software\\Kestrix", "anonymous_id", platform::RegistryValue::String(id));
//
// Results of changes are 0 or an errno. Thread-safety: any thread and any process; a
// RegistryStore is a value naming a folder and may be shared, and owns nothing on disk.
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
