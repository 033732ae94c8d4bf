// The debug-key registry: a fixed table of entries in order of first use, a sorted index of
// pointers into it for the ordered walks and a hash table of the same pointers for lookups by
// name. Entries are published by storing the count, and their pointer in the hash table, after
// the entry is complete, so readers that check an index against the count, or find the entry in
// the hash table, see a finished entry. Lookups of a key that exists take no lock: the hash table
// is only ever added to, under the lock.
#include "core/debugkeys.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/criticalsection.h"
#include "core/reporting.h"

namespace kestrix {

namespace {

// Slots of the hash table: a power of two, at least twice the capacity.
constexpr size_t kHashSlots = 2048;
static_assert(kHashSlots >= 2 * TDebugKeyRegistry::KCapacity);

uint32_t HashOf(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (const char c : key)
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// The name as the registry keeps it: at most KMaxNameLength bytes.
std::string_view KeyName(const char* name) {
  return {name, strnlen(name, TDebugKeyRegistry::KMaxNameLength)};
}

} // namespace

class TDebugKeyRegistry::TImpl {
public:
  // The entry of the key, found without the lock; null when it is not (yet) there.
  TDebugKeyEntry* FindPublished(std::string_view key) const {
    for (size_t i = HashOf(key) % kHashSlots;; i = (i + 1) % kHashSlots) {
      TDebugKeyEntry* const entry = hashed[i].load(std::memory_order_acquire);
      if (!entry || std::string_view(entry->mName) == key)
        return entry;
    }
  }

  // Marks the entry as asked for; the shared line is written only the first time.
  static void MarkRegistered(TDebugKeyEntry& entry) {
    if (!entry.IsRegistered())
      entry.mRegistered.store(true, std::memory_order_relaxed);
  }

  // Makes a finished entry findable by name (lock held).
  void Publish(TDebugKeyEntry& entry) {
    size_t i = HashOf(entry.mName) % kHashSlots;
    while (hashed[i].load(std::memory_order_relaxed))
      i = (i + 1) % kHashSlots;
    hashed[i].store(&entry, std::memory_order_release);
  }

  TCriticalSection lock;
  std::atomic<int32_t> count{0};
  std::array<TDebugKeyEntry*, KCapacity> sorted{};
  std::array<TDebugKeyEntry, KCapacity> entries;
  std::array<std::atomic<TDebugKeyEntry*>, kHashSlots> hashed{};
  std::atomic<IDebugKeyListener*> listener{nullptr};
  bool refusalLogged = false;
};

namespace {

// The first position of a range of the sorted index whose name is not smaller than the key.
template <typename TPosition>
TPosition LowerBound(TPosition begin, TPosition end, std::string_view key) {
  return std::lower_bound(begin, end, key, [](const TDebugKeyEntry* entry, std::string_view k) {
    return std::string_view(entry->Name()) < k;
  });
}

} // namespace

TDebugKeyRegistry::TDebugKeyRegistry() : mImpl(*new TImpl) {}

TDebugKeyRegistry& TDebugKeyRegistry::SInstance() {
  static TDebugKeyRegistry* const registry = new TDebugKeyRegistry;
  return *registry;
}

int32_t TDebugKeyRegistry::FindOrAdd(const char* name, bool registerKey) {
  if (!name)
    return KRefusedKey;
  const std::string_view key = KeyName(name);
  if (TDebugKeyEntry* const entry = mImpl.FindPublished(key)) {
    if (registerKey)
      TImpl::MarkRegistered(*entry);
    return entry->mIndex;
  }
  bool logRefusal = false;
  {
    const TCriticalSectionLock guard(&mImpl.lock);
    const int32_t count = mImpl.count.load(std::memory_order_relaxed);
    TDebugKeyEntry** const begin = mImpl.sorted.data();
    TDebugKeyEntry** const end = begin + count;
    TDebugKeyEntry** const position = LowerBound(begin, end, key);
    if (position != end && std::string_view((*position)->mName) == key) {
      if (registerKey)
        TImpl::MarkRegistered(**position);
      return (*position)->mIndex;
    }
    if (count < KCapacity) {
      TDebugKeyEntry& entry = mImpl.entries[static_cast<size_t>(count)];
      key.copy(entry.mName, key.size());
      entry.mName[key.size()] = '\0';
      entry.mRegistered.store(registerKey, std::memory_order_relaxed);
      entry.mIndex = count;
      std::move_backward(position, end, end + 1);
      *position = &entry;
      mImpl.count.store(count + 1, std::memory_order_release);
      mImpl.Publish(entry);
      return count;
    }
    logRefusal = !mImpl.refusalLogged;
    mImpl.refusalLogged = true;
  }
  // Logged outside the lock: the log may ask debug keys itself.
  if (logRefusal)
    LogToInstalledSinkF("DebugKeys", "Too many debug keys (%d): \"%s\" and later new keys stay off",
                        KCapacity, std::string(key).c_str());
  return KRefusedKey;
}

const TDebugKeyEntry* TDebugKeyRegistry::Entry(int32_t index) const {
  if (index < 0 || index >= mImpl.count.load(std::memory_order_acquire))
    return nullptr;
  return &mImpl.entries[static_cast<size_t>(index)];
}

bool TDebugKeyRegistry::IsOn(int32_t index) const {
  const TDebugKeyEntry* entry = Entry(index);
  return entry && entry->IsOn();
}

void TDebugKeyRegistry::SetState(int32_t index, bool on, bool fromFile) {
  if (!Entry(index))
    return;
  TDebugKeyEntry& entry = mImpl.entries[static_cast<size_t>(index)];
  entry.mFromFile.store(fromFile, std::memory_order_relaxed);
  const bool wasOn = entry.mOn.exchange(on, std::memory_order_relaxed);
  IDebugKeyListener* listener = mImpl.listener.load();
  if (wasOn != on && listener)
    listener->DebugKeyChanged(entry, on, fromFile);
}

void TDebugKeyRegistry::Toggle(int32_t index, bool fromFile) {
  SetState(index, !IsOn(index), fromFile);
}

void TDebugKeyRegistry::SetAll(bool on) {
  const int32_t count = Count();
  for (int32_t index = 0; index < count; ++index)
    SetState(index, on, mImpl.entries[static_cast<size_t>(index)].IsFromFile());
}

std::vector<std::string> TDebugKeyRegistry::GetAllNames() const {
  const TCriticalSectionLock guard(&mImpl.lock);
  const int32_t count = mImpl.count.load(std::memory_order_relaxed);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int32_t position = 0; position < count; ++position)
    names.emplace_back(mImpl.sorted[static_cast<size_t>(position)]->Name());
  return names;
}

std::vector<std::string> TDebugKeyRegistry::GetSavedNames() const {
  const TCriticalSectionLock guard(&mImpl.lock);
  const int32_t count = mImpl.count.load(std::memory_order_relaxed);
  std::vector<std::string> names;
  for (int32_t position = 0; position < count; ++position) {
    const TDebugKeyEntry* entry = mImpl.sorted[static_cast<size_t>(position)];
    if (entry->IsOn() && entry->IsFromFile())
      names.emplace_back(entry->Name());
  }
  return names;
}

int32_t TDebugKeyRegistry::FindIndex(const char* name) const {
  if (!name)
    return -1;
  const TDebugKeyEntry* const entry = mImpl.FindPublished(KeyName(name));
  return entry ? entry->Index() : -1;
}

const TDebugKeyEntry* TDebugKeyRegistry::EntryAtSortedPosition(int32_t position) const {
  const TCriticalSectionLock guard(&mImpl.lock);
  if (position < 0 || position >= mImpl.count.load(std::memory_order_relaxed))
    return nullptr;
  return mImpl.sorted[static_cast<size_t>(position)];
}

int32_t TDebugKeyRegistry::Count() const {
  return mImpl.count.load(std::memory_order_acquire);
}

void TDebugKeyRegistry::SetListener(IDebugKeyListener* listener) {
  mImpl.listener.store(listener);
}

void TDebugKeyRegistry::ClearRegisteredMarks() {
  const int32_t count = Count();
  for (int32_t index = 0; index < count; ++index)
    mImpl.entries[static_cast<size_t>(index)].mRegistered.store(false, std::memory_order_relaxed);
}

bool IsDebugKeyOn(const char* name) {
  TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
  return registry.IsOn(registry.FindOrAdd(name, true));
}

void EnableDebugKey(const char* name, bool fromFile) {
  TDebugKeyRegistry& registry = TDebugKeyRegistry::SInstance();
  registry.SetState(registry.FindOrAdd(name, false), true, fromFile);
}

void ToggleDebugKey(int32_t index, bool fromFile) {
  TDebugKeyRegistry::SInstance().Toggle(index, fromFile);
}

void EnableAllDebugKeys() {
  TDebugKeyRegistry::SInstance().SetAll(true);
}

void DisableAllDebugKeys() {
  TDebugKeyRegistry::SInstance().SetAll(false);
}

std::vector<std::string> GetAllDebugKeyNames() {
  return TDebugKeyRegistry::SInstance().GetAllNames();
}

std::vector<std::string> GetSavedDebugKeys() {
  return TDebugKeyRegistry::SInstance().GetSavedNames();
}

} // namespace kestrix
