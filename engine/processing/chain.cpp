// The native-code chain: writing entries, the jumps over runs of entries that are off, and the
// chains' executable pool.
#include "engine/processing/chain.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/memory.h"
#include "core/options.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/queues/entrypoints.h"
#include "platform/virtualmemory.h"

namespace kestrix {
namespace {

// Bytes of an entry.
constexpr uint8_t KRexW = 0x48;
constexpr uint8_t KLoadRax = 0xB8;
constexpr uint8_t KNop = 0x90;
constexpr uint8_t KCallRelative = 0xE8;
constexpr uint8_t KShortJump = 0xEB;
constexpr uint8_t KNearJump = 0xE9;
constexpr uint8_t KCallRax[] = {0xFF, 0xD0};
constexpr uint8_t KPrologue[] = {0x48, 0x83, 0xEC, 0x28};
constexpr uint8_t KEpilogue[] = {0x48, 0x83, 0xC4, 0x28, 0xC3};
// Offsets within an entry: the argument, the call part, the argument's copy in an entry that is
// off, and the end of a relative call (its rel32 counts from there).
constexpr int32_t KArgumentAt = 2;
// Bytes 0..9 load the argument, bytes 10..21 make the call. KCopyAt lies inside the call part, so
// an entry that is off has no usable call until WriteCall runs again.
constexpr int32_t KCallAt = 10;
constexpr int32_t KCopyAt = 12;
constexpr int32_t KNearCallEnd = 16;
// A short jump reaches 127 bytes.
constexpr int32_t KLongestShortRun = 5;

static_assert(sizeof KPrologue == OChain::KPrologueBytes);
static_assert(sizeof KEpilogue == OChain::KEpilogueBytes);

// The chains' pool, the only executable one; allocations and frees are serialised by its lock.
struct TCodePool {
  std::mutex lock;
  TSharedMemoryPool* pool = nullptr;
};

// Made on first use and never destroyed, so a chain that goes late in process exit can still give
// its block back.
TCodePool& CodePool() {
  static TCodePool* const codePool = [] {
    auto* const created = new TCodePool;
    created->pool = static_cast<TSharedMemoryPool*>(AllocateMemory(sizeof(TSharedMemoryPool)));
    created->pool->Init(TSharedMemoryPool::EKind::KLocalExecutable);
    return created;
  }();
  return *codePool;
}

bool IsNone(TAudioFunc function) {
  return function == nullptr || function == &OEmptyAudioFunc;
}

// Copies the pointer itself, not what it points at. memcpy is needed because 22-byte entries can
// leave these words unaligned.
void WriteWord(uint8_t* at, const void* value) {
  std::memcpy(at, &value, sizeof value);
}

void WriteInt32(uint8_t* at, int32_t value) {
  std::memcpy(at, &value, sizeof value);
}

} // namespace

void OEmptyAudioFunc(void*) noexcept {}

void OEmptyAudioBufferFunc(void*, int32_t) noexcept {}

namespace {

// The empty functions may be named by the chains' messages.
const OEntryPoint<TAudioFunc> gEmptyAudioEntry(&OEmptyAudioFunc);
const OEntryPoint<TAudioBufferFunc> gEmptyAudioBufferEntry(&OEmptyAudioBufferFunc);

} // namespace

bool OChain::SNearCallsFromOption() {
  static const bool nearCalls =
      static_cast<bool>(TOptionRegistry::SGetOption("_MaybeSometimesFasterAudioChain"));
  return nearCalls;
}

OChain::OChain(int32_t capacity)
    : OChain(capacity, SNearCallsFromOption() ? ECallForm::KNearWhenInReach : ECallForm::KFar) {}

OChain::OChain(int32_t capacity, ECallForm form)
    : mCapacity(capacity), mNearCalls(form == ECallForm::KNearWhenInReach) {
  if (capacity < 0 || capacity > KMaxEntries) {
    mCapacity = 0;
    return;
  }
  // Room for 3 entries takes 3 * 22 + 8 + 4 + 5 = 83 bytes, so the epilogue still fits behind a
  // full chain.
  const size_t bytes = size_t{KEntryBytes} * static_cast<size_t>(capacity) + KBlockHeaderBytes +
                       KPrologueBytes + KEpilogueBytes;
  TCodePool& codePool = CodePool();
  {
    std::lock_guard<std::mutex> guard(codePool.lock);
    mBlock = static_cast<uint8_t*>(codePool.pool->Allocate(bytes));
  }
  // Zeroes the entry count, which WriteEpilogue reads below to find its place.
  std::memset(mBlock, 0, KBlockHeaderBytes);
  mCode = mBlock + KBlockHeaderBytes;
  mRunCode = static_cast<const uint8_t*>(platform::ExecutableViewOf(mCode));
  std::memcpy(mCode, KPrologue, sizeof KPrologue);
  WriteEpilogue();
  Finish();
}

OChain::~OChain() {
  if (!mBlock)
    return;
  TCodePool& codePool = CodePool();
  std::lock_guard<std::mutex> guard(codePool.lock);
  codePool.pool->Free(mBlock);
}

int32_t OChain::EntryCount() const {
  if (!mBlock)
    return 0;
  int32_t count = 0;
  std::memcpy(&count, mBlock + 4, sizeof count);
  return count;
}

void OChain::SetEntryCount(int32_t count) {
  std::memcpy(mBlock + 4, &count, sizeof count);
}

int32_t OChain::EntryOffset(int32_t index) const {
  return KPrologueBytes + KEntryBytes * index;
}

uint8_t* OChain::Entry(int32_t index) const {
  return mCode + EntryOffset(index);
}

int32_t OChain::CodeBytes() const {
  return EntryOffset(EntryCount()) + KEpilogueBytes;
}

// The first byte carries the state: KRexW begins the argument load of an entry that is on, and
// either jump opcode marks one that is off.
bool OChain::IsEntryOn(int32_t index) const {
  return index >= 0 && index < EntryCount() && Entry(index)[0] == KRexW;
}

void OChain::WriteEpilogue() {
  std::memcpy(Entry(EntryCount()), KEpilogue, sizeof KEpilogue);
}

void OChain::Flush(int32_t first, int32_t end) const {
  char* const start = reinterpret_cast<char*>(const_cast<uint8_t*>(mRunCode));
  __builtin___clear_cache(start + first, start + end);
}

// Writes the new entry over the old epilogue, then raises the count before WriteEpilogue, which
// goes by the count. Nothing is flushed here; Finish and Commit do that.
int32_t OChain::AddEntry(void* argument, TAudioFunc function) {
  const int32_t index = EntryCount();
  if (!mBlock || index >= mCapacity)
    return -1;
  WriteEntry(index, argument, function, mTrailingRunStart);
  if (!IsNone(function))
    mTrailingRunStart = index + 1;
  SetEntryCount(index + 1);
  WriteEpilogue();
  return index;
}

void OChain::Clear() {
  if (!mBlock)
    return;
  SetEntryCount(0);
  mTrailingRunStart = 0;
  WriteEpilogue();
  Flush(0, CodeBytes());
}

void OChain::Finish() {
  if (!mBlock)
    return;
  WriteEpilogue();
  Flush(0, CodeBytes());
}

void OChain::Commit() {
  mCommitted = true;
  if (mBlock)
    Flush(0, EntryOffset(EntryCount()));
}

void OChain::WriteEntry(int32_t index, void* argument, TAudioFunc function, int32_t runStart) {
  uint8_t* const entry = Entry(index);
  entry[0] = KRexW;
  entry[1] = KArgumentOpcode;
  WriteWord(entry + KArgumentAt, argument);
  if (!IsNone(function)) {
    WriteCall(index, function);
    return;
  }
  // Fills the whole call part first, then lays the argument's copy over bytes 12..19, where
  // SetEntryEnabled looks for it when the entry is switched on.
  WriteCall(index, &OEmptyAudioFunc);
  WriteWord(entry + KCopyAt, argument);
  entry[0] = KShortJump;
  entry[1] = KEntryBytes - 2;
  if (index > runStart)
    WriteRunHead(runStart, index - runStart + 1);
}

void OChain::WriteCall(int32_t index, TAudioFunc function) {
  uint8_t* const entry = Entry(index);
  const auto target = reinterpret_cast<intptr_t>(function);
  // Relative to where the call runs, not to where it is written.
  const intptr_t runEntry = reinterpret_cast<intptr_t>(mRunCode + EntryOffset(index));
  // A target 4096 bytes past the start of the entry gives 4096 - 16 = 4080. Each entry is tested
  // on its own, so one chain can mix both call forms.
  const intptr_t distance = target - (runEntry + KNearCallEnd);
  if (mNearCalls && distance >= INT32_MIN && distance <= INT32_MAX) {
    entry[KCallAt] = KNop;
    entry[KCallAt + 1] = KCallRelative;
    WriteInt32(entry + KCallAt + 2, static_cast<int32_t>(distance));
    std::memset(entry + KNearCallEnd, KNop, KEntryBytes - KNearCallEnd);
    return;
  }
  entry[KCallAt] = KRexW;
  entry[KCallAt + 1] = KLoadRax;
  WriteWord(entry + KCopyAt, reinterpret_cast<const void*>(function));
  std::memcpy(entry + KEntryBytes - sizeof KCallRax, KCallRax, sizeof KCallRax);
}

// The head's argument is at bytes 12..19 already (every entry that is off keeps it there), so the
// jump may overwrite bytes 2..4.
void OChain::WriteRunHead(int32_t head, int32_t length) {
  uint8_t* const entry = Entry(head);
  // Jumps count from their own end: 5 entries give 22 * 5 - 2 = 108, which fits a short jump,
  // while 6 would give 130 and so take the 5-byte form with 22 * 6 - 5 = 127.
  if (length <= KLongestShortRun) {
    entry[0] = KShortJump;
    entry[1] = static_cast<uint8_t>(KEntryBytes * length - 2);
    return;
  }
  entry[0] = KNearJump;
  WriteInt32(entry + 1, KEntryBytes * length - 5);
}

// Switches an entry on or off and repairs the jumps around it. Only the first entry of a run needs
// the right length, since its jump passes over the others. Returns the changed bytes, an empty
// range when the state is already as asked. Switching on leaves the call part to the caller.
OChain::TRange OChain::SetEntryEnabled(int32_t index, bool on) {
  const int32_t count = EntryCount();
  uint8_t* const entry = Entry(index);
  if ((entry[0] == KRexW) == on)
    return {EntryOffset(index), EntryOffset(index)};
  int32_t before = 0;
  while (index - before - 1 >= 0 && !IsEntryOn(index - before - 1))
    ++before;
  int32_t after = 0;
  while (index + after + 1 < count && !IsEntryOn(index + after + 1))
    ++after;
  const int32_t head = index - before;
  if (on) {
    // With entries 2..6 off, switching on entry 4 leaves the runs 2..3 and 5..6: entries 2 and 5
    // get new jumps of length 2, and the range spans offsets 48 to 136.
    if (before > 0)
      WriteRunHead(head, before);
    if (after > 0)
      WriteRunHead(index + 1, after);
    std::memcpy(entry + KArgumentAt, entry + KCopyAt, sizeof(void*));
    entry[1] = KArgumentOpcode;
    entry[0] = KRexW;
    return {EntryOffset(head), EntryOffset(index + (after > 0 ? 2 : 1))};
  }
  // Saved before the jump is written, because the near jump of a long run starting here overwrites
  // bytes 2..4, where the argument begins.
  std::memcpy(entry + KCopyAt, entry + KArgumentAt, sizeof(void*));
  entry[0] = KShortJump;
  entry[1] = KEntryBytes - 2;
  if (before + after > 0)
    WriteRunHead(head, before + after + 1);
  return {EntryOffset(head), EntryOffset(index + 1)};
}

// Keeps mTrailingRunStart at the first entry of the off run that ends the chain, which AddEntry
// extends. With entry 0 on, 1 off and 2 on it is 3; switching 2 off walks it back to 1.
void OChain::UpdateTrailingRun(int32_t index, bool on) {
  if (on) {
    if (index >= mTrailingRunStart)
      mTrailingRunStart = index + 1;
    return;
  }
  if (index + 1 != mTrailingRunStart)
    return;
  mTrailingRunStart = index;
  while (mTrailingRunStart > 0 && !IsEntryOn(mTrailingRunStart - 1))
    --mTrailingRunStart;
}

void OChain::SetEntryFunction(int32_t index, TAudioFunc function, bool flush) {
  if (!mBlock || index < 0 || index >= EntryCount())
    return;
  const bool on = !IsNone(function);
  // Goes before WriteCall: the argument of an entry that is off sits at bytes 12..19, and writing
  // the call part would destroy it.
  TRange range = SetEntryEnabled(index, on);
  if (on) {
    WriteCall(index, function);
    // A new function on an entry already on gets an empty range above, so the range is widened to
    // the whole entry.
    range.first = std::min(range.first, EntryOffset(index));
    range.end = std::max(range.end, EntryOffset(index + 1));
  }
  UpdateTrailingRun(index, on);
  if (flush && range.end > range.first)
    Flush(range.first, range.end);
}

} // namespace kestrix
