// Debug keys: named on/off switches that code asks before writing extra diagnostics
// ("Trace::Perf", "Trace::Database" or any other name). Asking a key registers it, off; the debug
// options "Trace" and "DebugKeys" and the diagnostics' debug-keys file switch keys on.
//
//   if (IsDebugKeyOn("Trace::Database")) DebugOutputf("Database", "query %s", sql);
//
// Thread-safety: any thread; adding a key and walking the index take the registry's lock, asking
// for a key that exists needs none. Lifetime: the registry is created on first use and never
// destroyed. Its bounds on names and keys: core/design.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// One debug key.
class TDebugKeyEntry {
public:
  // The key's name (at most KMaxNameLength bytes).
  const char* Name() const { return mName; }
  // Whether the key is on.
  bool IsOn() const { return mOn.load(std::memory_order_relaxed); }
  // Whether some code has asked for the key.
  bool IsRegistered() const { return mRegistered.load(std::memory_order_relaxed); }
  // Whether the key was last switched by the debug-keys file.
  bool IsFromFile() const { return mFromFile.load(std::memory_order_relaxed); }
  // The entry's own number, in order of first use.
  int32_t Index() const { return mIndex; }

private:
  friend class TDebugKeyRegistry;

  char mName[128] = {};
  std::atomic<bool> mOn{false};
  std::atomic<bool> mRegistered{false};
  std::atomic<bool> mFromFile{false};
  int32_t mIndex = INT32_MIN;
};

// Told when a key is switched on or off.
class IDebugKeyListener {
public:
  // The key's state changed to `on`; `fromFile` tells whether the debug-keys file switched it.
  virtual void DebugKeyChanged(const TDebugKeyEntry& entry, bool on, bool fromFile) = 0;

protected:
  ~IDebugKeyListener() = default;
};

// The process-wide registry of debug keys.
class TDebugKeyRegistry {
public:
  // Distinct keys the registry holds.
  static constexpr int32_t KCapacity = 1000;
  // Bytes kept of a name.
  static constexpr int32_t KMaxNameLength = 127;
  // The index of a key the registry refused (full); it reads as off.
  static constexpr int32_t KRefusedKey = -1;

  // The registry, created on first use.
  static TDebugKeyRegistry& SInstance();

  TDebugKeyRegistry(const TDebugKeyRegistry&) = delete;
  TDebugKeyRegistry& operator=(const TDebugKeyRegistry&) = delete;

  // The index of the named key, added (off) when missing; `registerKey` marks it as asked for.
  // KRefusedKey when the key is missing and the registry is full.
  int32_t FindOrAdd(const char* name, bool registerKey);
  // Whether the key is on; false for an index the registry does not hold.
  bool IsOn(int32_t index) const;
  // Switches the key and stores where the switch came from; tells the listener on a change.
  void SetState(int32_t index, bool on, bool fromFile);
  // Inverts the key's state.
  void Toggle(int32_t index, bool fromFile);
  // Switches every key on (or off), keeping each key's from-file mark.
  void SetAll(bool on);
  // Every name, in sorted (byte-wise) order.
  std::vector<std::string> GetAllNames() const;
  // The names of the keys that are on and came from the debug-keys file, in sorted order.
  std::vector<std::string> GetSavedNames() const;
  // The index of the named key without adding it; -1 when it is not there.
  int32_t FindIndex(const char* name) const;
  // The entry at a position of the sorted index; null outside 0..Count()-1.
  const TDebugKeyEntry* EntryAtSortedPosition(int32_t position) const;
  // The entry with that index; null outside 0..Count()-1.
  const TDebugKeyEntry* Entry(int32_t index) const;
  // The number of keys.
  int32_t Count() const;
  // Installs the listener (null removes it); the caller keeps it alive while installed.
  void SetListener(IDebugKeyListener* listener);
  // Removes every entry's registered mark.
  void ClearRegisteredMarks();

private:
  TDebugKeyRegistry();
  ~TDebugKeyRegistry() = default;

  class TImpl;
  TImpl& mImpl;
};

// Whether the named key is on; asking registers the key.
bool IsDebugKeyOn(const char* name);
// Switches the named key on (adding it without registering it).
void EnableDebugKey(const char* name, bool fromFile);
// Inverts the key with that index.
void ToggleDebugKey(int32_t index, bool fromFile);
// Switches every key on.
void EnableAllDebugKeys();
// Switches every key off.
void DisableAllDebugKeys();
// Every key name, in sorted order.
std::vector<std::string> GetAllDebugKeyNames();
// The names of the keys that are on and came from the debug-keys file, in sorted order.
std::vector<std::string> GetSavedDebugKeys();

} // namespace kestrix
