// The thread kind in a thread_local word; the kind table.
#include "core/threadkind.h"

#include <atomic>

namespace kestrix {
namespace {

// Kind bits are the upper 16 bits of a value.
constexpr int32_t kKindBitsMask = static_cast<int32_t>(0xFFFF0000u);

struct TKindEntry {
  const char* name;
  int32_t category;
};

// Indexed by kind number, so the order must follow bits 8-15 of the constants: KAudioCalc,
// 0x400700, gives 7. Entry 0 also supplies the name for numbers outside the table.
constexpr TKindEntry kKinds[] = {
    {"KInvalidThread", 2}, {"KAudio", 0}, {"KFile", 1},      {"KMidiIn", 1},
    {"KMidiOut", 1},       {"KGui", 1},   {"KAudioIdle", 0}, {"KAudioCalc", 0},
    {"KRealtimeIpc", 1},   {"KOther", 2},
};
constexpr int32_t kKindCount = static_cast<int32_t>(std::size(kKinds));

// 0 means no kind, the state each new thread starts in.
thread_local int32_t tThreadKind = 0;

std::atomic<bool> gMainThreadKindSet{false};

} // namespace

int32_t GetCurrentThreadKind() {
  // Only the reported value falls back to KGui; IsCurrentThreadKind(KGui) compares the raw word
  // and stays false on an unset thread.
  return tThreadKind != 0 ? tThreadKind : KGui;
}

const char* GetCurrentThreadKindName() {
  return GetThreadKindName(ThreadKindNumber(GetCurrentThreadKind()));
}

const char* GetThreadKindName(int32_t number) {
  if (number < 0 || number >= kKindCount)
    return kKinds[0].name;
  return kKinds[number].name;
}

int32_t GetThreadKindCategory(int32_t number) {
  // KInvalidThread itself lands here: 0x8000 gives number 128.
  if (number < 0 || number >= kKindCount)
    return 2;
  return kKinds[number].category;
}

bool IsCurrentThreadOfKind(int32_t value) {
  const int32_t bits = value & kKindBitsMask;
  // Without the zero test, a value lacking kind bits, such as KInvalidThread, would match every
  // thread.
  return bits != 0 && (tThreadKind & bits) == bits;
}

bool IsCurrentThreadKind(int32_t value) {
  return tThreadKind == value;
}

bool IsSameThreadCategory(int32_t value) {
  // An unset thread has number 0, category 2, so it matches KOther.
  return GetThreadKindCategory(ThreadKindNumber(tThreadKind)) ==
         GetThreadKindCategory(ThreadKindNumber(value));
}

bool IsThreadKindUnset() {
  return tThreadKind == 0;
}

void SetCurrentThreadKind(int32_t value) {
  tThreadKind = value;
}

void ClearCurrentThreadKind() {
  tThreadKind = 0;
}

void SetMainThreadKind() {
  tThreadKind = KGui;
  // Nothing resets this flag, not even ClearCurrentThreadKind.
  gMainThreadKindSet.store(true, std::memory_order_release);
}

bool IsMainThreadKindSet() {
  return gMainThreadKindSet.load(std::memory_order_acquire);
}

std::string ThreadKindText(int32_t value) {
  return std::string(GetThreadKindName(ThreadKindNumber(value))) + "(Instance " +
         std::to_string(ThreadKindInstance(value)) + ")";
}

} // namespace kestrix
