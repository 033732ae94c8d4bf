// The entry-point table: a fixed array filled under a lock and published by its count, so that
// readers look entries up without one.
#include "engine/messages/queues/entrypoints.h"

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "engine/memory/internalerror.h"

namespace kestrix {
namespace {

// The pair of both fields is the key, so one function registered for two purposes holds two
// entries and two numbers.
struct TEntry {
  const void* function;
  const void* purpose;
};

struct TTable {
  // Serialises registrations only; look-ups rely on the count, and entries below it never change.
  std::mutex lock;
  TEntry entries[OEntryPoints::KCapacity];
  std::atomic<int32_t> count{0};
};

TTable& Table() {
  // Allocated on first use and never deleted, so a static initialiser in another file finds the
  // table whatever the order of initialisation, and look-ups during exit still work.
  static TTable* const table = new TTable;
  return *table;
}

// The anchor from which distances are measured: a function of this table.
int64_t DistanceOf(const void* function) {
  // The subtraction is unsigned and wraps, so a function that lies 16 bytes before the anchor
  // yields -16.
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(function) -
                              reinterpret_cast<uintptr_t>(&OEntryPoints::SCount));
}

int32_t Find(const TTable& table, const void* function, const void* purpose) {
  const int32_t count = table.count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    if (table.entries[i].function == function && table.entries[i].purpose == purpose)
      return i;
  }
  return -1;
}

} // namespace

int32_t OEntryPoints::SRegister(const void* function, const void* purpose) {
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  // The search runs under the lock, so two threads that register the same pair at once get one
  // number, not two entries.
  if (const int32_t found = Find(table, function, purpose); found >= 0)
    return found;
  const int32_t count = table.count.load(std::memory_order_relaxed);
  if (count == KCapacity) {
    LogToInstalledSinkF("Internal Error", "The entry-point table is full (%d functions)",
                        KCapacity);
    return -1;
  }
  table.entries[count] = {function, purpose};
  // The release store comes after the entry is written and pairs with the acquire loads of the
  // readers: whoever sees the new count also sees the entry below it.
  table.count.store(count + 1, std::memory_order_release);
  return count;
}

OEntryPoints::TReference OEntryPoints::SReferenceOf(const void* function, const void* purpose) {
  if (!function)
    return {0, 0};
  const int32_t number = Find(Table(), function, purpose);
  if (number < 0) {
    static TLogOnce unregistered;
    unregistered.Log("A message names a function not registered for it; its receiver calls "
                     "nothing");
    return {KUnregistered, 0};
  }
  return {static_cast<uint64_t>(number) + 1, DistanceOf(function)};
}

bool OEntryPoints::SResolve(const TReference& reference, const void* purpose,
                            const void*& function) {
  function = nullptr;
  if (reference.number == 0)
    return true;
  const TTable& table = Table();
  const uint64_t count = static_cast<uint64_t>(table.count.load(std::memory_order_acquire));
  // This also refuses KUnregistered, which exceeds every possible count, before the number is used
  // as an index.
  if (reference.number > count)
    return false;
  const TEntry& entry = table.entries[reference.number - 1];
  if (entry.purpose != purpose || DistanceOf(entry.function) != reference.distance)
    return false;
  function = entry.function;
  return true;
}

bool OEntryPoints::SIsRegistered(const void* function, const void* purpose) {
  return Find(Table(), function, purpose) >= 0;
}

uint64_t OEntryPoints::SWordOf(const void* function, const void* purpose) {
  const TReference reference = SReferenceOf(function, purpose);
  if (reference.number == KUnregistered)
    return ~uint64_t{0};
  // The number is at most KCapacity and so stays clear of the high half. Number 3 with distance
  // -16 gives 0xFFFFFFF000000003.
  return (static_cast<uint64_t>(reference.distance) << 32) | reference.number;
}

bool OEntryPoints::SResolveWord(uint64_t word, const void* purpose, const void*& function) {
  function = nullptr;
  const uint64_t number = word & 0xFFFFFFFF;
  // A word without a number stands for null only when its high half is zero too;
  // 0x0000000100000000 is refused.
  if (number == 0)
    return word == 0;
  const TTable& table = Table();
  if (number > static_cast<uint64_t>(table.count.load(std::memory_order_acquire)))
    return false;
  const TEntry& entry = table.entries[number - 1];
  const auto distance = static_cast<uint64_t>(DistanceOf(entry.function));
  // Only the low half of the distance was packed, so only that half can be compared.
  if (entry.purpose != purpose || (distance & 0xFFFFFFFF) != word >> 32)
    return false;
  function = entry.function;
  return true;
}

int32_t OEntryPoints::SCount() {
  return Table().count.load(std::memory_order_acquire);
}

} // namespace kestrix
