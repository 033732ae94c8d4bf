// One direction of the shared-memory channel: its mapping, ring and events (see ring.h).

#include "ipc/shm/ring.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "platform/system.h"

namespace kestrix {

namespace {

// Reads a byte of every page of the `size` bytes at `base`, so that no transfer is the first
// access through this process's view of a page: where the pages' accessed bits are kept by the
// host of a virtual machine, that access costs some ten microseconds a page even once the page is
// resident and mapped, 5 to 10 ms for a ring of 2 MB, which a long message's first passes through
// the ring paid on both sides. Bytes that the peer writes meanwhile are only read.
void TouchEveryPage(const uint8_t* base, uint32_t size) {
  const volatile uint8_t* const bytes = base;
  const size_t page = platform::PageSize();
  for (size_t offset = 0; offset < size; offset += page) {
    (void)bytes[offset];
  }
}

} // namespace

// --- TShmChannel -----------------------------------------------------------------------------

TShmChannel::TShmChannel(int32_t kind, TSingleSyncPoint* empty, TSingleSyncPoint* store,
                         std::string mappingName, bool creator)
    : mKind(kind), mMappingName(std::move(mappingName)), mEmpty(empty), mStore(store) {
  mBroken = !empty->IsValid() || !store->IsValid();
  if (!mBroken && creator) {
    mEmpty->Signal();
    mStore->Signal();
  }
}

bool TShmChannel::SetView() {
  const uint32_t size = mMapping.Size();
  if (size < KShmMappingSize || size > KShmMaxMappingSize) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "%s: a mapping of %u bytes is refused; a channel takes %u to %u bytes",
                   mMappingName.c_str(), size, KShmMappingSize, KShmMaxMappingSize);
    mMapping.Close();
    return false;
  }
  if (const int error = mGuard.Guard(mMapping.Data(), size)) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "%s: the mapping cannot be guarded against a peer that shrinks it [%d]",
                   mMappingName.c_str(), error);
    mMapping.Close();
    return false;
  }
  uint8_t* const base = static_cast<uint8_t*>(mMapping.Data());
  TouchEveryPage(base, size);
  mReadIndex = reinterpret_cast<uint32_t*>(base);
  mWriteIndex = reinterpret_cast<uint32_t*>(base + 4);
  mData = base + sizeof(TShmRingHeader);
  mCapacity = static_cast<int32_t>(size - sizeof(TShmRingHeader));
  return true;
}

bool TShmChannel::CreateMapping(uint32_t size) {
  if (!mMapping.Create(mMappingName, size) || !SetView()) {
    return false;
  }
  std::atomic_ref<uint32_t>(*mReadIndex).store(0);
  std::atomic_ref<uint32_t>(*mWriteIndex).store(0);
  return true;
}

bool TShmChannel::OpenMapping() {
  return mMapping.Open(mMappingName) && SetView();
}

void TShmChannel::CloseMapping() {
  mGuard.Release();
  mMapping.Close();
}

bool TShmChannel::IsDetached() {
  if (mDetached.load(std::memory_order_relaxed)) {
    return true;
  }
  if (!mGuard.Tripped() && !mCut.load(std::memory_order_relaxed) &&
      (mSession == nullptr || !mSession->WasShrunk()) && !mEmpty->WasShrunk() &&
      !mStore->WasShrunk()) {
    return false;
  }
  if (!mDetached.exchange(true)) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "%s: the peer made the channel's shared memory smaller; the channel is closed "
                   "to it and keeps what it holds",
                   mMappingName.c_str());
  }
  mBroken = true;
  return true;
}

bool TShmChannel::NoticeCut() {
  if (!mDetached.load(std::memory_order_relaxed) && mData != nullptr &&
      (mMapping.WasCut() || (mSession != nullptr && mSession->NoticeCut()))) {
    mCut.store(true);
  }
  return IsDetached();
}

void TShmChannel::SetSession(TShmSession* session, bool client) {
  mSession = session;
  mClientSide = client;
}

bool TShmChannel::ReadIndexes(uint32_t& read, uint32_t& write) {
  if (mBroken || !mData || IsDetached()) {
    return false;
  }
  std::atomic_ref<uint32_t> readIndex(*mReadIndex);
  std::atomic_ref<uint32_t> writeIndex(*mWriteIndex);
  read = readIndex.load(std::memory_order_acquire);
  write = writeIndex.load(std::memory_order_acquire);
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (read <= capacity && write <= capacity) {
    return true;
  }
  if (!mResetLogged) {
    mResetLogged = true;
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "%s: ring indexes %u and %u lie beyond the ring of %u bytes; the ring is reset",
                   mMappingName.c_str(), read, write, capacity);
  }
  readIndex.store(0);
  writeIndex.store(0);
  mWasReset = true;
  return false;
}

TShmRingSpan TShmChannel::ReadableSpan(uint32_t count) {
  uint32_t r = 0;
  uint32_t w = 0;
  if (!ReadIndexes(r, w) || r == w) {
    return TShmRingSpan();
  }
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (r < w) {
    return TShmRingSpan{mData + r, r, std::min(w - r, count)};
  }
  if (r < capacity) {
    return TShmRingSpan{mData + r, r, std::min(capacity - r, count)};
  }
  return TShmRingSpan{mData, 0, std::min(w, count)};
}

void TShmChannel::CommitRead(const TShmRingSpan& span, uint32_t count) {
  // Only this process moves the read index: a store after the reads of the bytes it hands back.
  if (count > 0) {
    std::atomic_ref<uint32_t>(*mReadIndex).store(span.offset + count, std::memory_order_release);
  }
}

int32_t TShmChannel::WriteRing(const uint8_t* bytes, int32_t count) {
  uint32_t r = 0;
  uint32_t w = 0;
  if (!ReadIndexes(r, w)) {
    return 0;
  }
  // Only this process moves the write index: a store that publishes the bytes copied before it,
  // without the full fence of a read-modify-write, which would wait for every store of the copy.
  std::atomic_ref<uint32_t> writeIndex(*mWriteIndex);
  const uint32_t n = static_cast<uint32_t>(count);
  if (w < r) {
    const uint32_t done = std::min(r - w - 1, n);
    std::memcpy(mData + w, bytes, done);
    writeIndex.store(w + done, std::memory_order_release);
    return static_cast<int32_t>(done);
  }
  const uint32_t first = std::min(static_cast<uint32_t>(mCapacity) - w, n);
  if (first > 0) {
    std::memcpy(mData + w, bytes, first);
    writeIndex.store(w + first, std::memory_order_release);
  }
  if (n - first == 0 || r == 0) {
    return static_cast<int32_t>(first);
  }
  const uint32_t second = std::min(r - 1, n - first);
  std::memcpy(mData, bytes + first, second);
  writeIndex.store(second, std::memory_order_release);
  return static_cast<int32_t>(first + second);
}

TShmRingSpan TShmChannel::WritableSpan() {
  uint32_t r = 0;
  uint32_t w = 0;
  if (!ReadIndexes(r, w)) {
    return TShmRingSpan();
  }
  // As WriteRing: one byte stays free before the read index, and a ring that the write index
  // filled up to its end goes on at its start.
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (w < r) {
    return TShmRingSpan{mData + w, w, r - w - 1};
  }
  if (w < capacity) {
    return TShmRingSpan{mData + w, w, capacity - w};
  }
  return TShmRingSpan{mData, 0, r == 0 ? 0 : r - 1};
}

void TShmChannel::CommitWrite(const TShmRingSpan& span, uint32_t count) {
  // Only this process moves the write index: a store that publishes the bytes written before it.
  if (count > 0) {
    std::atomic_ref<uint32_t>(*mWriteIndex).store(span.offset + count, std::memory_order_release);
  }
}

int32_t TShmChannel::ReadRing(uint8_t* bytes, int32_t count) {
  const uint32_t n = static_cast<uint32_t>(count);
  uint32_t read = 0;
  for (int run = 0; run < 2 && read < n; ++run) {
    const TShmRingSpan span = ReadableSpan(n - read);
    if (span.count == 0) {
      break;
    }
    std::memcpy(bytes + read, span.data, span.count);
    CommitRead(span, span.count);
    read += span.count;
  }
  return static_cast<int32_t>(read);
}

void TShmChannel::SkipRing() {
  uint32_t r = 0;
  uint32_t w = 0;
  if (ReadIndexes(r, w)) {
    std::atomic_ref<uint32_t>(*mReadIndex).store(w);
  }
}

int64_t TShmChannel::BytesBetweenIndexes() const {
  const uint32_t r = std::atomic_ref<uint32_t>(*mReadIndex).load();
  const uint32_t w = std::atomic_ref<uint32_t>(*mWriteIndex).load();
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (r > capacity || w > capacity) {
    return -1;
  }
  // Counted, not compared: a read index at the ring's end and a write index at its start differ
  // but hold nothing between them, and a waiting reader that took them for bytes would never sleep.
  return w >= r ? w - r : capacity - r + w;
}

bool TShmChannel::HasBytes() const {
  // An index beyond the ring counts, so that the next read resets it.
  return !mBroken && mData && BytesBetweenIndexes() != 0;
}

uint32_t TShmChannel::Unread() const {
  if (mBroken || !mData) {
    return 0;
  }
  return static_cast<uint32_t>(std::max<int64_t>(BytesBetweenIndexes(), 0));
}

bool TShmChannel::HasRoom() const {
  if (mBroken || !mData) {
    return false;
  }
  const uint32_t r = std::atomic_ref<uint32_t>(*mReadIndex).load();
  const uint32_t w = std::atomic_ref<uint32_t>(*mWriteIndex).load();
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (r > capacity || w > capacity) {
    // The next write resets the ring.
    return true;
  }
  if (w < r) {
    return r - w > 1;
  }
  return w < capacity || r > 1;
}

} // namespace kestrix
