// The shared-memory channel (see shmipcchannel.h): rings, handshake, the two threads, framing.

#include "ipc/shmipcchannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/stringhelpers.h"
#include "platform/ostext.h"
#include "platform/thread.h"

namespace kestrix {

TLocalizedText TShmIPCChannelTexts::sErrorCantOpenIPCChannel("TShmIPCChannelImpl",
                                                             "sErrorCantOpenIPCChannel", "");

namespace {

// The units of text encoded at a time, so that the stage a piece goes into stays small.
constexpr uint32_t KShmEncodePiece = 4096;
// The writer's stage: the bytes encoded, on their way into the ring.
constexpr size_t KShmStageBytes = 16 * 1024;
static_assert(KShmStageBytes >= TShmFrameEncoder::KMinimumRoom);
static_assert(TShmFrameEncoder::KMinimumRoom >= 3 * KShmEncodePiece + 16);
// The most bytes the reader copies out of the ring at a time, so that what it decodes next is
// still in the cache.
constexpr int32_t KShmReadPiece = 16 * 1024;
// The bytes a writer moves into the ring between two store signals while a message goes on.
constexpr int32_t KShmSignalEvery = 64 * 1024;

std::string EventName(int32_t kind, const TString& channel, uint32_t candidate, const char* event,
                      int direction) {
  if (kind == KSyncPointUnnamed) {
    return std::string();
  }
  return MakeShmObjectName(channel, candidate) + "." + event + "." + std::to_string(direction);
}

void StoreUInt32(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, 4);
}

uint32_t ReadUInt32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Appends the bytes to the message with one copy (a range insert would construct them one by one
// through the message's allocator).
void AppendBytes(TShmMessage& message, const uint8_t* bytes, size_t count) {
  const size_t at = message.size();
  message.resize(at + count);
  std::memcpy(message.data() + at, bytes, count);
}

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// The size of the units of `text` up to its first 0 unit.
TShmTextSize SizeOfText(const TString& text) {
  const platform::Utf8Extent extent =
      platform::Utf8ExtentToZero(text.Data(), static_cast<size_t>(std::max(text.Length(), 0)));
  return TShmTextSize{static_cast<uint32_t>(extent.units), static_cast<uint32_t>(extent.bytes)};
}

// The first `count` bytes without a UTF-8 sequence that the end cuts: a lead byte among the last
// three whose sequence may go on beyond them is left for later. Decoding stops before a lead byte
// in any case (a lead byte never belongs to the sequence before it), so what is decoded now and
// what is decoded later give the units that decoding them together gives.
size_t WholeSequences(const uint8_t* bytes, size_t count) {
  for (size_t back = 1; back <= std::min<size_t>(count, 3); ++back) {
    const uint8_t byte = bytes[count - back];
    if ((byte & 0xC0) != 0x80) {
      return byte >= 0xC0 ? count - back : count;
    }
  }
  return count;
}

} // namespace

std::string MakeShmObjectName(const TString& name, uint32_t candidate) {
  std::string objectName = "com.kestrix." + name.ToUtf8StdString();
  if (candidate > 0) {
    objectName += " " + std::to_string(candidate);
  }
  return objectName;
}

// --- TShmMessageQueue ------------------------------------------------------------------------

void TShmMessageQueue::PublishCounts() {
  mCount.store(static_cast<int32_t>(mMessages.size()), std::memory_order_release);
  mBytes.store(mQueuedBytes, std::memory_order_release);
}

void TShmMessageQueue::Push(TShmQueuedMessage message) {
  const TCriticalSectionLock lock(&mLock);
  mQueuedBytes += message.size;
  mMessages.push_back(std::move(message));
  PublishCounts();
}

bool TShmMessageQueue::PopFront(TShmQueuedMessage& message) {
  const TCriticalSectionLock lock(&mLock);
  if (mMessages.empty()) {
    return false;
  }
  message = std::move(mMessages.front());
  mMessages.pop_front();
  mQueuedBytes -= message.size;
  PublishCounts();
  return true;
}

std::deque<TShmQueuedMessage> TShmMessageQueue::TakeAll() {
  std::deque<TShmQueuedMessage> taken;
  if (Size() == 0) {
    return taken;
  }
  const TCriticalSectionLock lock(&mLock);
  taken.swap(mMessages);
  mQueuedBytes = 0;
  PublishCounts();
  return taken;
}

void TShmMessageQueue::PushFront(std::deque<TShmQueuedMessage> messages) {
  const TCriticalSectionLock lock(&mLock);
  for (const TShmQueuedMessage& message : messages) {
    mQueuedBytes += message.size;
  }
  mMessages.insert(mMessages.begin(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
  PublishCounts();
}

void TShmMessageQueue::Clear() {
  const TCriticalSectionLock lock(&mLock);
  for (TShmQueuedMessage& message : mMessages) {
    mRetired.push_back(std::move(message));
  }
  mMessages.clear();
  mHasRetired.store(!mRetired.empty());
  mQueuedBytes = 0;
  PublishCounts();
}

void TShmMessageQueue::Retire(TShmQueuedMessage message) {
  const TCriticalSectionLock lock(&mLock);
  mRetired.push_back(std::move(message));
  mHasRetired.store(true);
}

void TShmMessageQueue::ReleaseRetired() {
  if (!mHasRetired.load()) {
    return;
  }
  std::vector<TShmQueuedMessage> released;
  const TCriticalSectionLock lock(&mLock);
  released.swap(mRetired);
  mHasRetired.store(false);
}

int32_t TShmMessageQueue::Size() const {
  return mCount.load(std::memory_order_acquire);
}

int64_t TShmMessageQueue::Bytes() const {
  return mBytes.load(std::memory_order_acquire);
}

// --- TShmSpinBudget --------------------------------------------------------------------------

TShmSpinSource::TTime TShmSpinSource::SystemNow() {
  return std::chrono::steady_clock::now();
}

uint64_t TShmSpinSource::SystemPreemptions() {
  return platform::CurrentThreadPreemptions();
}

void TShmSpinBudget::Adapt(bool found) {
  if (found) {
    mBudget = std::max<std::chrono::nanoseconds>(mBudget, KShmSpinTime);
    mMisses = 0;
    return;
  }
  // Every KShmWholeWatchEvery-th miss in a row, the next watch is whole again, so that two sides
  // that both fell back to sleeping find each other again once the processors are free.
  ++mMisses;
  mBudget = mMisses % KShmWholeWatchEvery == 0
                ? std::chrono::nanoseconds(KShmSpinTime)
                : std::max<std::chrono::nanoseconds>(mBudget / 2, KShmMinSpinTime);
}

void TShmSpinBudget::StartWatch() {
  mWatchStart = mSource.now();
  mLongWatch = mBudget > KShmSpinTime;
  if (mLongWatch) {
    mPreemptionsAtStart = mSource.preemptions();
  }
}

void TShmSpinBudget::EndWatch(bool found) {
  if (mLongWatch && mSource.preemptions() != mPreemptionsAtStart) {
    // The watch lost its processor: the long watches end for a while.
    mBudget = KShmSpinTime;
    mCrowdedWaits = KShmCrowdedWaits;
  }
  Adapt(found);
}

void TShmSpinBudget::NoteWokenByThePeer() {
  if (mCrowdedWaits > 0) {
    --mCrowdedWaits;
    return;
  }
  const auto waited = mSource.now() - mWatchStart;
  if (waited < KShmMaxSpinTime) {
    mBudget = std::clamp<std::chrono::nanoseconds>(
        2 * waited, KShmSpinTime, std::max<std::chrono::nanoseconds>(mLongest, KShmSpinTime));
    mMisses = 0;
  }
}

// --- TShmIPCChannelMutexes -------------------------------------------------------------------

TShmIPCChannelMutexes::TShmIPCChannelMutexes(int32_t kind, const TString& channelName,
                                             uint32_t candidate)
    : mEmpty1(kind, EventName(kind, channelName, candidate, "empty", 1)),
      mEmpty2(kind, EventName(kind, channelName, candidate, "empty", 2)),
      mStore1(kind, EventName(kind, channelName, candidate, "store", 1)),
      mStore2(kind, EventName(kind, channelName, candidate, "store", 2)) {}

bool TShmIPCChannelMutexes::AreValid() const {
  return mEmpty1.IsValid() && mEmpty2.IsValid() && mStore1.IsValid() && mStore2.IsValid();
}

// --- TShmSession -----------------------------------------------------------------------------

template <class TWord>
std::atomic_ref<TWord> TShmSession::Word(TWord TShmSessionBlock::*field) const {
  return std::atomic_ref<TWord>(static_cast<TShmSessionBlock*>(mBlock.Data())->*field);
}

bool TShmSession::GuardBlock() {
  if (const int error = mGuard.Guard(mBlock.Data(), mBlock.Size())) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "The session block cannot be guarded against a peer that shrinks it [%d]",
                   error);
    mBlock.Close();
    return false;
  }
  return true;
}

void TShmSession::Close() {
  mGuard.Release();
  mBlock.Close();
}

bool TShmSession::Create(const std::string& name, uint32_t first) {
  if (!mBlock.Create(name, sizeof(TShmSessionBlock)) || !GuardBlock()) {
    return false;
  }
  if (first > 0) {
    Word(&TShmSessionBlock::session).store(first);
    Word(&TShmSessionBlock::accepted).store(first);
  }
  Word(&TShmSessionBlock::magic).store(KShmSessionMagic);
  Word(&TShmSessionBlock::serverReadsWhole).store(KShmServerReadsWhole);
  return true;
}

bool TShmSession::Open(const std::string& name) {
  if (!mBlock.Open(name) || !GuardBlock()) {
    return false;
  }
  if (mBlock.Size() < sizeof(TShmSessionBlock) ||
      Word(&TShmSessionBlock::magic).load() != KShmSessionMagic) {
    Close();
    return false;
  }
  return true;
}

uint32_t TShmSession::Latest() const {
  return Word(&TShmSessionBlock::session).load();
}

void TShmSession::Accept(uint32_t session) {
  Word(&TShmSessionBlock::accepted).store(session);
}

uint32_t TShmSession::Begin() {
  const uint32_t session = Word(&TShmSessionBlock::session).fetch_add(1) + 1;
  Word(&TShmSessionBlock::clientReadsWhole).store(ReadsWholeMark(session));
  return session;
}

bool TShmSession::NoticeCut() {
  if (!mCut.load(std::memory_order_relaxed) && mBlock.WasCut()) {
    mCut.store(true);
  }
  return WasShrunk();
}

bool TShmSession::IsAccepted(uint32_t session) const {
  return Word(&TShmSessionBlock::accepted).load() == session;
}

bool TShmSession::PeerReadsWhole(bool client) const {
  if (client) {
    return Word(&TShmSessionBlock::serverReadsWhole).load() == KShmServerReadsWhole;
  }
  return Word(&TShmSessionBlock::clientReadsWhole).load() ==
         ReadsWholeMark(Word(&TShmSessionBlock::accepted).load());
}

// --- TShmPeerWatch --------------------------------------------------------------------------

void TShmPeerWatch::Start(TShmChannel* outgoing, TShmChannel* incoming, TShmPeerState state) {
  mOutgoing = outgoing;
  mIncoming = incoming;
  mState.store(state);
}

int32_t TShmPeerWatch::MoveTo(TShmPeerState state) {
  int32_t before = mState.load();
  for (;;) {
    // A refusal is final for the objects in use; a peer that never came cannot be gone.
    if (before == KShmPeerRefused || before == state ||
        ((before == KRenewed || before == KShmPeerAwaited) && state == KShmPeerGone)) {
      return before;
    }
    if (mState.compare_exchange_weak(before, state)) {
      return before;
    }
  }
}

bool TShmPeerWatch::Look() {
  // Both directions look (each also at the session block), so that each one cut is refused.
  const bool cut = mOutgoing->NoticeCut();
  if (mIncoming->NoticeCut() || cut) {
    return false;
  }
  if (mOutgoing->PeerHolds() || mIncoming->PeerHolds()) {
    MoveTo(KShmPeerPresent);
    return true;
  }
  // Only a peer that was seen holding a ring is gone once it holds none: one that never took the
  // holder's lock (it maps the rings as the documented format allows) may well be alive.
  if (MoveTo(KShmPeerGone) == KShmPeerPresent) {
    mLosses.fetch_add(1);
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "The peer of the channel closed it or died");
  }
  return false;
}

void TShmPeerWatch::NoteArrival() {
  MoveTo(KShmPeerPresent);
}

void TShmPeerWatch::MarkRenewed() {
  int32_t awaited = KShmPeerAwaited;
  mState.compare_exchange_strong(awaited, KRenewed);
}

void TShmPeerWatch::NoteBytes() {
  int32_t renewed = KRenewed;
  if (mState.load(std::memory_order_relaxed) == KRenewed) {
    mState.compare_exchange_strong(renewed, KShmPeerAwaited);
  }
}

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
  if (mPeerWatch != nullptr) {
    mPeerWatch->Refuse();
  }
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

// --- TShmFrameEncoder ------------------------------------------------------------------------

void TShmFrameEncoder::Start(const TShmQueuedMessage& message) {
  mMessage = &message;
  mPart = KHeader;
  mDone = 0;
}

size_t TShmFrameEncoder::EncodeText(const char16_t* text, uint32_t units, uint8_t* out,
                                    size_t room) {
  uint32_t count = std::min({KShmEncodePiece, units - mDone, static_cast<uint32_t>(room / 3)});
  if (count > 0 && mDone + count < units && IsHighSurrogate(text[mDone + count - 1])) {
    // A pair stays in one piece, so that it is encoded as one character.
    --count;
  }
  const size_t written = platform::EncodeUtf8(text + mDone, count, reinterpret_cast<char*>(out));
  mDone += count;
  return written;
}

size_t TShmFrameEncoder::Fill(uint8_t* out, size_t room) {
  size_t written = 0;
  while (mPart != KDone) {
    uint8_t* const at = out + written;
    const size_t left = room - written;
    if (mPart == KHeader || mPart == KPayloadLength) {
      const size_t length = mPart == KHeader ? sizeof(TShmMessageHeader) : 4;
      if (left < length) {
        break;
      }
      if (mPart == KHeader) {
        StoreUInt32(at, KShmMessageMagic);
        StoreUInt32(at + 4, mMessage->size - 8);
        StoreUInt32(at + 8, static_cast<uint32_t>(mMessage->sequence));
        StoreUInt32(at + 12, mMessage->typeSize.bytes);
      } else {
        StoreUInt32(at, mMessage->payloadSize.bytes);
      }
      written += length;
      mPart = mPart == KHeader ? KType : KPayload;
      continue;
    }
    const bool type = mPart == KType;
    const TShmTextSize size = type ? mMessage->typeSize : mMessage->payloadSize;
    if (mDone == size.units) {
      mPart = type ? KPayloadLength : KDone;
      mDone = 0;
      continue;
    }
    const TString& text = type ? mMessage->eventType : mMessage->payload;
    const size_t encoded = EncodeText(text.Data(), size.units, at, left);
    if (encoded == 0) {
      break;
    }
    written += encoded;
  }
  return written;
}

// --- TShmTextDecoder ------------------------------------------------------------------------

void TShmTextDecoder::Start(uint32_t length) {
  mText = TString();
  mUnits = nullptr;
  mCapacity = 0;
  mWritten = 0;
  mLength = length;
  mMissing = length;
  mEnded = false;
}

void TShmTextDecoder::Reserve(size_t more) {
  const size_t needed = mWritten + more;
  if (needed <= mCapacity) {
    return;
  }
  // At most one unit per byte; room for the whole text up to the reserve, then doubling.
  const size_t reserve = std::min<size_t>(mLength, KShmTextReserve / sizeof(char16_t));
  const size_t capacity = std::min<size_t>(mLength, std::max({needed, 2 * mCapacity, reserve}));
  TString larger;
  char16_t* const units = larger.PrepareChars(static_cast<int32_t>(capacity + 1));
  if (mWritten > 0) {
    std::memcpy(units, mUnits, mWritten * sizeof(char16_t));
  }
  mText = std::move(larger);
  mUnits = units;
  mCapacity = capacity;
}

size_t TShmTextDecoder::Take(const uint8_t* bytes, size_t count) {
  count = std::min<size_t>(count, mMissing);
  if (mEnded) {
    // The text ended at a 0 byte: the rest of its bytes are skipped.
    mMissing -= static_cast<uint32_t>(count);
    return count;
  }
  const void* const zero = std::memchr(bytes, 0, count);
  const size_t usable =
      zero == nullptr ? count : static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
  const bool last = zero != nullptr || usable == mMissing;
  const size_t decoded = last ? usable : WholeSequences(bytes, usable);
  if (decoded > 0) {
    Reserve(decoded);
    mWritten +=
        platform::DecodeUtf8(reinterpret_cast<const char*>(bytes), decoded, mUnits + mWritten);
  }
  const size_t taken = zero == nullptr ? decoded : count;
  mEnded = zero != nullptr;
  mMissing -= static_cast<uint32_t>(taken);
  return taken;
}

TString TShmTextDecoder::Finish() {
  TString text = std::move(mText);
  if (mWritten == 0) {
    text = TString();
  } else {
    // Fewer units than room (text beyond ASCII, or a 0 byte): the string is cut to its length.
    mUnits[mWritten] = 0;
    text.RemoveBytes(static_cast<int32_t>((mCapacity - mWritten) * sizeof(char16_t)),
                     static_cast<int32_t>((mWritten + 1) * sizeof(char16_t)));
  }
  Start(0);
  return text;
}

// --- TShmFrameDecoder -----------------------------------------------------------------------

void TShmFrameDecoder::Start(uint32_t length) {
  mMessage = TShmQueuedMessage();
  mMessage.size = length + 8;
  mPart = KSequence;
  mLength = length;
  mMissing = length;
  mTypeLength = 0;
  mInProgress = true;
}

void TShmFrameDecoder::Reset() {
  mMessage = TShmQueuedMessage();
  mText.Start(0);
  mLength = 0;
  mMissing = 0;
  mInProgress = false;
}

bool TShmFrameDecoder::TakeWord(const uint8_t* bytes, size_t count, uint32_t& word) {
  if (count < 4) {
    return false;
  }
  word = ReadUInt32(bytes);
  return true;
}

void TShmFrameDecoder::Enter(TPart part, bool fits) {
  if (!fits) {
    mMessage.wellFormed = false;
    mPart = KRest;
    return;
  }
  mPart = part;
}

size_t TShmFrameDecoder::Take(const uint8_t* bytes, size_t count) {
  size_t taken = 0;
  while (mMissing > 0 && taken < count) {
    const uint8_t* const at = bytes + taken;
    const size_t left = std::min<size_t>(count - taken, mMissing);
    size_t step = 4;
    uint32_t word = 0;
    switch (mPart) {
    case KSequence:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mMessage.sequence = static_cast<int32_t>(word);
      mPart = KTypeLength;
      break;
    case KTypeLength:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mTypeLength = word;
      mText.Start(word);
      Enter(KType, 12 + uint64_t{word} <= mLength);
      break;
    case KPayloadLength:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mText.Start(word);
      Enter(KPayload, 12 + uint64_t{mTypeLength} + word <= mLength);
      break;
    case KType:
    case KPayload:
      step = mText.Take(at, left);
      if (mText.Missing() > 0 && step < left) {
        // A cut sequence waits for the rest of its bytes.
        mMissing -= static_cast<uint32_t>(step);
        return taken + step;
      }
      break;
    case KRest:
      step = left;
      break;
    }
    taken += step;
    mMissing -= static_cast<uint32_t>(step);
    FinishText();
  }
  FinishText();
  return taken;
}

void TShmFrameDecoder::FinishText() {
  if ((mPart != KType && mPart != KPayload) || mText.Missing() > 0) {
    return;
  }
  if (mPart == KType) {
    mMessage.eventType = mText.Finish();
    mPart = KPayloadLength;
    return;
  }
  mMessage.payload = mText.Finish();
  mPart = KRest;
}

TShmQueuedMessage TShmFrameDecoder::Finish() {
  mInProgress = false;
  return std::move(mMessage);
}

// --- TIPCThread ------------------------------------------------------------------------------

TIPCThread::TIPCThread(TShmChannel* direction, TShmMessageQueue* queue)
    : mWake(KSyncPointUnnamed, std::string()), mDirection(direction), mQueue(queue),
      mStage(direction->Kind() == TShmChannel::KOutgoing ? KShmStageBytes : 0),
      mBuffer(direction->Kind() == TShmChannel::KIncoming
                  ? static_cast<size_t>(std::max(KShmReadPiece, KShmRingCapacity))
                  : 0),
      mLastProgress(std::chrono::steady_clock::now()) {}

bool TIPCThread::Start() {
  mThread = TThread::SCreate();
  mThread->Init(KThreadPriorityNormal, 0, TThreadCallback{this, &SRun}, "IPCThread");
  if (!mThread->Start()) {
    mThread.reset();
    return false;
  }
  return true;
}

void TIPCThread::Stop() {
  if (!mThread) {
    return;
  }
  {
    const TCriticalSectionLock lock(&mLock);
    mStop = true;
  }
  mWake.Signal();
  if (!mDirection->IsBroken()) {
    if (mDirection->Kind() == TShmChannel::KOutgoing) {
      mDirection->EmptyEvent().Signal();
    } else {
      mDirection->StoreEvent().Signal();
    }
  }
  mThread->Join();
  mThread.reset();
}

uint32_t TIPCThread::SRun(void* context, TThreadParameter) {
  static_cast<TIPCThread*>(context)->RunLoop();
  return 0;
}

bool TIPCThread::IsStopping() {
  const TCriticalSectionLock lock(&mLock);
  return mStop;
}

void TIPCThread::RunLoop() {
  const bool writer = mDirection->Kind() == TShmChannel::KOutgoing;
  while (!IsStopping()) {
    if (mDirection->IsBroken()) {
      mWake.WaitFor(KShmWaitSliceMs);
      continue;
    }
    mMoving.store(true);
    int32_t moved = 0;
    bool pending = true;
    bool draining = false;
    {
      const std::lock_guard<std::mutex> lock(mTransferLock);
      moved = Transfer(KUnlimitedTransfer);
      draining = writer && !HasBytesToWrite() && IsUndrained();
      pending = writer ? HasBytesToWrite() || draining : !mQueue->IsFull();
    }
    mMoving.store(false);
    if (!writer && moved > 0 && mOwnerWaits.load() && mQueue->Size() > 0) {
      // The owner may sleep on the store event whose signal woke this thread: hand it on.
      mDirection->StoreEvent().Signal();
    }
    if (draining) {
      SignalAfterThePeersRead();
    } else if (!pending) {
      // Nothing to write, or no room for what the peer sent: the owner wakes the thread.
      if (mWake.WaitFor(KShmWaitSliceMs) != KSyncPointSignaled) {
        LookAtThePeer();
      }
    } else if (moved == 0) {
      SleepUntilThePeerMoves(writer);
    }
  }
}

void TIPCThread::SleepUntilThePeerMoves(bool writer) {
  // The ring is full (writer) or empty (reader). A peer that runs beside this thread moves within
  // the watch; otherwise its next transfer signals. While the owner waits for the peer's bytes
  // itself (WaitForMessage) and reads them, the reader stands aside on its wake event, so that the
  // peer's signal wakes the owner and not this thread.
  TShmSpinBudget& spin = writer ? mWriterSpin : IsMidMessage() ? mMidMessageSpin : mSpin;
  if (writer ? spin.SpinUntil([this] { return mDirection->HasRoom(); })
             : !mOwnerWaits.load() && spin.SpinUntil([this] { return mDirection->HasBytes(); })) {
    return;
  }
  TSingleSyncPoint& event = writer               ? mDirection->EmptyEvent()
                            : mOwnerWaits.load() ? mWake
                                                 : mDirection->StoreEvent();
  if (event.WaitFor(KShmWaitSliceMs) == KSyncPointSignaled) {
    if (&event != &mWake) {
      spin.NoteWokenByThePeer();
    }
    return;
  }
  LookAtThePeer();
  if (writer) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mTransferLock);
  if (PeerLeftSinceTheLastBytes()) {
    AbandonTransferOfALostPeer();
    return;
  }
  // A pause inside a message is no death: the message waits for the rest up to the stall limit.
  AbandonStalledTransfer(std::chrono::steady_clock::now());
}

bool TIPCThread::LookAtThePeer() {
  TShmPeerWatch* const watch = mDirection->PeerWatch();
  return watch == nullptr || watch->Look();
}

bool TIPCThread::PeerLeftSinceTheLastBytes() const {
  const TShmPeerWatch* const watch = mDirection->PeerWatch();
  return watch != nullptr && watch->Losses() != mLossesAtProgress;
}

void TIPCThread::AbandonTransferOfALostPeer() {
  if (!mDecoder.InProgress() && mHeld == 0) {
    return;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "The peer left in the middle of a message; %u bytes dropped",
                 static_cast<unsigned>(mDecoder.Taken()) + static_cast<unsigned>(mHeld));
  AbandonTransfer();
}

bool TIPCThread::IsUndrained() const {
  return mDirection->Unread() > 0 && !mDirection->PeerReadsWhole();
}

void TIPCThread::SignalAfterThePeersRead() {
  // Everything is written, but a peer that reads once per store signal may have read before the
  // last bytes came, or taken only what its buffer holds (the smallest ring's): each of its reads
  // signals the empty event, and each is answered with a store signal until the ring is drained.
  if (mDirection->EmptyEvent().WaitFor(KShmWaitSliceMs) == KSyncPointSignaled) {
    mDirection->StoreEvent().Signal();
  }
}

bool TIPCThread::TryTransfer() {
  // The owner may lose the processor while it holds the transfer lock, and a thread waiting for
  // that lock would hold up the whole stream: the owner steps in only while its thread sleeps,
  // and then moves at most one ring's worth.
  if (mMoving.load()) {
    return true;
  }
  const std::unique_lock<std::mutex> lock(mTransferLock, std::try_to_lock);
  if (!lock.owns_lock() || mMoving.load()) {
    return true;
  }
  Transfer(mDirection->Capacity());
  return mDirection->Kind() == TShmChannel::KOutgoing && (HasBytesToWrite() || IsUndrained());
}

bool TIPCThread::MayTransfer() {
  TShmSession* const session = mDirection->Session();
  if (session == nullptr) {
    return true;
  }
  if (!mDirection->IsClientSide()) {
    if (mDirection->Kind() == TShmChannel::KIncoming && session->Latest() != mSessionNumber) {
      AcceptNewSession();
    }
    return true;
  }
  if (mTakenOver.load() || session->Latest() != mSessionNumber) {
    if (mDirection->IsDetached()) {
      // The block read as zeros: the peer shrank it, no other client took over.
      return false;
    }
    if (!mTakenOver.exchange(true)) {
      TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                     "Another client took the channel over; this one stops");
    }
    DropCurrent();
    mQueue->Clear();
    return false;
  }
  // The client writes once the server dropped what an earlier client left in the ring.
  return mDirection->Kind() == TShmChannel::KIncoming || session->IsAccepted(mSessionNumber);
}

void TIPCThread::AcceptNewSession() {
  if (mDirection->PeerWatch() != nullptr) {
    mDirection->PeerWatch()->NoteArrival();
  }
  mSessionNumber = mDirection->Session()->Latest();
  AbandonTransfer();
  mDirection->SkipRing();
  mDirection->Session()->Accept(mSessionNumber);
  mDirection->EmptyEvent().Signal();
}

int32_t TIPCThread::Transfer(int32_t limit) {
  if (mDirection->IsDetached()) {
    AbandonTransfer();
    return 0;
  }
  if (!MayTransfer()) {
    return 0;
  }
  return mDirection->Kind() == TShmChannel::KOutgoing ? WriteStep(limit) : ReadStep(limit);
}

bool TIPCThread::HasBytesToWrite() const {
  return mStageStart < mStageEnd || (mHasCurrent && !mEncoder.IsDone()) || mQueue->Size() > 0;
}

void TIPCThread::DropCurrent() {
  if (mHasCurrent) {
    // Its strings may be shared with the owner's: the owner thread releases them.
    mQueue->Retire(std::move(mCurrent));
    mHasCurrent = false;
  }
  mStageStart = 0;
  mStageEnd = 0;
}

bool TIPCThread::FillStage() {
  if (mHasCurrent && mEncoder.IsDone()) {
    DropCurrent();
  }
  if (!mHasCurrent) {
    if (!mQueue->PopFront(mCurrent)) {
      return false;
    }
    mHasCurrent = true;
    mEncoder.Start(mCurrent);
  }
  mStageStart = 0;
  mStageEnd = mEncoder.Fill(mStage.data(), mStage.size());
  return mStageEnd > 0;
}

int32_t TIPCThread::WriteStep(int32_t limit) {
  int32_t total = 0;
  // The bytes written when the reader was last signalled.
  int32_t signalled = 0;
  while (total < limit) {
    if (mStageStart == mStageEnd && !FillStage()) {
      break;
    }
    const int32_t written = mDirection->WriteRing(
        mStage.data() + mStageStart,
        static_cast<int32_t>(std::min<size_t>(mStageEnd - mStageStart, limit - total)));
    if (mDirection->TakeReset()) {
      // What went out of this message before is gone with the ring.
      DropCurrent();
      break;
    }
    if (written <= 0) {
      break;
    }
    mStageStart += static_cast<size_t>(written);
    total += written;
    if ((signalled == 0 || total - signalled >= KShmSignalEvery) &&
        (mStageStart != mStageEnd || !mEncoder.IsDone())) {
      // A peer that sleeps starts reading while the rest of the message is encoded, and one
      // that caught up with the encoding and fell asleep goes on before the message ends. A peer
      // that watches the ring left the event set: the signal then costs no system call.
      mDirection->StoreEvent().Signal();
      signalled = total;
    }
  }
  if (mStageStart == mStageEnd && mHasCurrent && mEncoder.IsDone()) {
    // Sent whole.
    DropCurrent();
  }
  if (total > signalled) {
    mDirection->StoreEvent().Signal();
  }
  return total;
}

int32_t TIPCThread::ReadStep(int32_t limit) {
  int32_t total = 0;
  while (total < limit && !mQueue->IsFull()) {
    const int32_t piece = std::min(limit - total, KShmReadPiece);
    const int32_t got = mHeld == 0 ? DecodeInRing(piece) : ReadIntoBuffer(piece);
    if (mDirection->TakeReset()) {
      AbandonTransfer();
      break;
    }
    if (got <= 0) {
      break;
    }
    total += got;
  }
  if (total > 0) {
    mLastProgress = std::chrono::steady_clock::now();
    if (TShmPeerWatch* const watch = mDirection->PeerWatch()) {
      mLossesAtProgress = watch->Losses();
      watch->NoteBytes();
    }
    mDirection->EmptyEvent().Signal();
  }
  mMidMessage.store(mDecoder.InProgress() || mHeld > 0, std::memory_order_relaxed);
  return total;
}

int32_t TIPCThread::MakeRoom() {
  if (mStart > 0) {
    std::memmove(mBuffer.data(), Held(), static_cast<size_t>(mHeld));
    mStart = 0;
  }
  return static_cast<int32_t>(mBuffer.size()) - mHeld;
}

void TIPCThread::Consume(int32_t count) {
  mHeld -= count;
  mStart = mHeld == 0 ? 0 : mStart + count;
}

int32_t TIPCThread::ReadIntoBuffer(int32_t limit) {
  const int32_t room = MakeRoom();
  const int32_t got = mDirection->ReadRing(mBuffer.data() + mHeld, std::min(room, limit));
  if (got > 0) {
    mHeld += got;
    ProcessReceivedBytes();
  }
  return got;
}

int32_t TIPCThread::DecodeInRing(int32_t limit) {
  const TShmRingSpan span = mDirection->ReadableSpan(static_cast<uint32_t>(limit));
  if (span.count == 0) {
    return 0;
  }
  const int32_t count = static_cast<int32_t>(span.count);
  const int32_t used = ProcessBytes(span.data, count);
  const int32_t held = Receive(span.data + used, count - used);
  mDirection->CommitRead(span, static_cast<uint32_t>(used + held));
  return used + held;
}

int32_t TIPCThread::Receive(const uint8_t* bytes, int32_t count) {
  const int32_t taken = std::min(count, MakeRoom());
  std::memcpy(mBuffer.data() + mHeld, bytes, static_cast<size_t>(taken));
  mHeld += taken;
  return taken;
}

bool TIPCThread::AbandonStalledTransfer(std::chrono::steady_clock::time_point now) {
  if (mQueue->IsFull()) {
    // The thread is not reading; the peer waits for us, not we for it.
    mLastProgress = now;
    return false;
  }
  if ((!mDecoder.InProgress() && mHeld == 0) || now - mLastProgress < KShmStalledTransferMs) {
    return false;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "The peer stopped in the middle of a message; %u bytes dropped",
                 static_cast<unsigned>(mDecoder.Taken()) + static_cast<unsigned>(mHeld));
  AbandonTransfer();
  return true;
}

void TIPCThread::AbandonTransfer() {
  mDecoder.Reset();
  mHeld = 0;
  mStart = 0;
  mMidMessage.store(false, std::memory_order_relaxed);
}

int32_t TIPCThread::SkipToFrameStart(const uint8_t* bytes, int32_t count, uint32_t& bodyLength) {
  int32_t skipped = 0;
  while (count - skipped >= 8) {
    const uint8_t* const header = bytes + skipped;
    bodyLength = ReadUInt32(header + 4);
    if (ReadUInt32(header) == KShmMessageMagic && bodyLength >= KShmMinBodyLength &&
        bodyLength <= KShmMaxBodyLength) {
      break;
    }
    // Not a frame start: go on at the next byte that may begin the magic.
    const void* const next =
        std::memchr(header + 1, KShmMessageMagic & 0xFF, static_cast<size_t>(count - skipped - 1));
    skipped = next ? static_cast<int32_t>(static_cast<const uint8_t*>(next) - bytes) : count;
  }
  if (skipped > 0 && !mSkipLogged) {
    mSkipLogged = true;
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "Skipped bytes that begin no message; looking for the next one");
  }
  return skipped;
}

int32_t TIPCThread::ProcessBytes(const uint8_t* bytes, int32_t count) {
  int32_t used = 0;
  while (used < count) {
    if (!mDecoder.InProgress()) {
      uint32_t bodyLength = 0;
      used += SkipToFrameStart(bytes + used, count - used, bodyLength);
      if (count - used < 8) {
        return used;
      }
      mDecoder.Start(bodyLength);
      used += 8;
    }
    used += static_cast<int32_t>(mDecoder.Take(bytes + used, static_cast<size_t>(count - used)));
    if (!mDecoder.IsComplete()) {
      // The body goes on in bytes to come; a word or a sequence cut by the end of the bytes stays
      // until the rest arrives.
      return used;
    }
    TShmQueuedMessage message = mDecoder.Finish();
    message.session = mSessionNumber;
    mQueue->Push(std::move(message));
  }
  return used;
}

void TIPCThread::ProcessReceivedBytes() {
  Consume(ProcessBytes(Held(), mHeld));
}

// --- TShmIPCChannelImpl ----------------------------------------------------------------------

void TShmIPCChannelImpl::ThrowCantOpen(int32_t role) const {
  if (TAppInfo::SIsMainProduct()) {
    TException::SThrow(TShmIPCChannelTexts::sErrorCantOpenIPCChannel);
  }
  throw std::runtime_error(role == KIPCRoleServer ? "Can't open out IPC Channel as server"
                                                  : "Can't open out IPC Channel as client");
}

void TShmIPCChannelImpl::Open(const TString& name, int32_t role) {
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  const bool server = role == KIPCRoleServer;
  const int32_t kind = server ? KSyncPointCreateNamed : KSyncPointOpenNamed;
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    const TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(kind, name, candidate));
    // A client opens the mappings in any case: opening what a dead server left removes it.
    if (server && !mutexes->AreValid()) {
      LogPassedOver(name, candidate, "its events cannot be made");
      continue;
    }
    if (OpenCandidate(name, candidate, role, mutexes)) {
      if (candidate > 0) {
        TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                       "%s: an earlier name of the channel is held by another user or cannot be "
                       "used; the channel uses the name of candidate %u",
                       MakeShmObjectName(name).c_str(), candidate);
      }
      mName = name;
      mCandidate = candidate;
      mRenewable = server;
      return;
    }
    if (server) {
      LogPassedOver(name, candidate, mOpenFailure);
    }
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 server ? "%s: none of the %u names of the channel can be had (each is held by "
                          "another user or holds objects that cannot be used); it does not open"
                        : "%s: no live server holds any of the %u names of the channel with "
                          "objects a client can use; it does not open",
                 MakeShmObjectName(name).c_str(), KShmNameCandidates);
  ThrowCantOpen(role);
}

void TShmIPCChannelImpl::LogPassedOver(const TString& name, uint32_t candidate,
                                       const std::string& why) const {
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel", "%s: name passed over: %s",
                 MakeShmObjectName(name, candidate).c_str(), why.c_str());
}

void TShmIPCChannelImpl::RenewAfterARefusal() {
  if (!mRenewable || !mPeerWatch.IsRefusedHere()) {
    return;
  }
  mWriter->Stop();
  mReader->Stop();
  // The next client's session gets a number of its own, so that `Poll` tells its messages from
  // those of the refused peer still queued.
  mFirstSession = std::max(mReader->Session(), mPolledSession) + 1;
  mWriter.Release();
  mReader.Release();
  CloseObjects();
  const int32_t dropped = mOutgoingQueue.Size();
  mOutgoingQueue.Clear();
  mOutgoingQueue.ReleaseRetired();
  for (uint32_t candidate = mCandidate + 1; candidate < KShmNameCandidates; ++candidate) {
    const TPtr<TShmIPCChannelMutexes> mutexes(
        new TShmIPCChannelMutexes(KSyncPointCreateNamed, mName, candidate));
    if (!mutexes->AreValid()) {
      LogPassedOver(mName, candidate, "its events cannot be made");
      continue;
    }
    if (OpenCandidate(mName, candidate, KIPCRoleServer, mutexes)) {
      mPeerWatch.MarkRenewed();
      mCandidate = candidate;
      TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                     "%s: the channel left the objects its refused peer spoiled and waits for the "
                     "next client under the name of candidate %u; %d messages queued for the "
                     "refused peer dropped",
                     MakeShmObjectName(mName).c_str(), candidate, static_cast<int>(dropped));
      return;
    }
    LogPassedOver(mName, candidate, mOpenFailure);
  }
  mRenewable = false;
  TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                 "%s: no name is left to make the channel anew under after its peer was refused; "
                 "it serves no other client",
                 MakeShmObjectName(mName).c_str());
}

bool TShmIPCChannelImpl::OpenClientObjects(const std::string& base) {
  // Every object is tried, also after one failed: opening a name that a dead server left
  // removes it, so a client that gives up leaves nothing behind.
  const bool outgoing = mOutgoing->OpenMapping();
  const bool incoming = mIncoming->OpenMapping();
  // A server that only knows the rings has no session block.
  mSession->Open(base + "session");
  if (outgoing && incoming) {
    return true;
  }
  mOutgoing->CloseMapping();
  mIncoming->CloseMapping();
  mSession->Close();
  return false;
}

void TShmIPCChannelImpl::OpenWithMutexes(const TString& name, int32_t role,
                                         const TPtr<TShmIPCChannelMutexes>& mutexes) {
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  if (!OpenCandidate(name, 0, role, mutexes)) {
    ThrowCantOpen(role);
  }
}

void TShmIPCChannelImpl::CloseObjects() {
  for (TPtr<TShmChannel>* direction : {&mOutgoing, &mIncoming}) {
    if (*direction) {
      (*direction)->CloseMapping();
      direction->Release();
    }
  }
  if (mSession) {
    mSession->Close();
    mSession.Release();
  }
  mMutexes.Release();
}

bool TShmIPCChannelImpl::OpenCandidate(const TString& name, uint32_t candidate, int32_t role,
                                       const TPtr<TShmIPCChannelMutexes>& mutexes) {
  mMutexes = mutexes;
  const bool server = role == KIPCRoleServer;
  const int32_t out = server ? 1 : 2;
  const int32_t in = server ? 2 : 1;
  const std::string base = MakeShmObjectName(name, candidate) + ".";
  mOutgoing = new TShmChannel(TShmChannel::KOutgoing, &mutexes->Empty(out), &mutexes->Store(out),
                              base + std::to_string(out), server);
  mIncoming = new TShmChannel(TShmChannel::KIncoming, &mutexes->Empty(in), &mutexes->Store(in),
                              base + std::to_string(in), server);
  mSession = new TShmSession();
  const bool mapped = server ? mOutgoing->CreateMapping(mMappingSize) &&
                                   mIncoming->CreateMapping(mMappingSize) &&
                                   mSession->Create(base + "session", mFirstSession)
                             : OpenClientObjects(base);
  if (!mapped || mOutgoing->IsBroken() || mIncoming->IsBroken()) {
    mOpenFailure = !mapped ? (server ? "a ring or the session block cannot be made (see the "
                                       "SharedMem lines)"
                                     : "a ring cannot be opened: no live server made it, or its "
                                       "size is refused")
                           : "its events cannot be used";
    CloseObjects();
    return false;
  }
  mPeerWatch.Start(mOutgoing.Get(), mIncoming.Get(), server ? KShmPeerAwaited : KShmPeerPresent);
  mOutgoing->SetPeerWatch(&mPeerWatch);
  mIncoming->SetPeerWatch(&mPeerWatch);
  mClient = !server;
  mWriter = new TIPCThread(mOutgoing.Get(), &mOutgoingQueue);
  mReader = new TIPCThread(mIncoming.Get(), &mIncomingQueue);
  if (mSession->IsOpen()) {
    // The server's reader answers the sessions from the latest one on; a client starts its own.
    const uint32_t session = server ? mSession->Latest() : mSession->Begin();
    if (server) {
      mSession->Accept(session);
    } else {
      mClientSession = session;
    }
    for (const TPtr<TShmChannel>& direction : {mOutgoing, mIncoming}) {
      direction->SetSession(mSession.Get(), !server);
    }
    mWriter->SetSession(session);
    mReader->SetSession(session);
  }
  if (!mWriter->Start() || !mReader->Start()) {
    mWriter->Stop();
    ThrowCantOpen(role);
  }
  if (!server) {
    // Wakes the server's reader, which accepts the new session.
    mOutgoing->StoreEvent().Signal();
  }
  return true;
}

void TShmIPCChannelImpl::SetMappingSize(uint32_t size) {
  if (size < KShmMappingSize || size > KShmMaxMappingSize) {
    throw std::invalid_argument("IPC channel mapping size must lie between 8192 bytes and 64 MiB");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  mMappingSize = size;
}

TShmQueuedMessage TShmIPCChannelImpl::MakeMessage(int32_t sequence, const TString& eventType,
                                                  const TString& payload) {
  TShmQueuedMessage message;
  message.typeSize = SizeOfText(eventType);
  message.payloadSize = SizeOfText(payload);
  const uint64_t body = 12 + uint64_t{message.typeSize.bytes} + message.payloadSize.bytes;
  if (body > KShmMaxBodyLength) {
    throw std::length_error("IPC message too long");
  }
  message.sequence = sequence;
  message.eventType = eventType;
  message.payload = payload;
  message.size = static_cast<uint32_t>(body + 8);
  return message;
}

TShmMessage TShmIPCChannelImpl::BuildMessage(int32_t sequence, const TString& eventType,
                                             const TString& payload) {
  const TShmQueuedMessage queued = MakeMessage(sequence, eventType, payload);
  TShmMessage message;
  message.reserve(queued.size);
  TShmFrameEncoder encoder;
  encoder.Start(queued);
  std::vector<uint8_t> stage(KShmStageBytes);
  while (const size_t written = encoder.Fill(stage.data(), stage.size())) {
    AppendBytes(message, stage.data(), written);
  }
  return message;
}

bool TShmIPCChannelImpl::ParseMessage(const TShmMessage& message, int32_t lastAccepted,
                                      int32_t& sequence, TString& eventType, TString& payload) {
  const uint64_t size = message.size();
  if (size < 8 + KShmMinBodyLength || size - 8 > UINT32_MAX ||
      ReadUInt32(message.data()) != KShmMessageMagic) {
    return false;
  }
  TShmFrameDecoder decoder;
  decoder.Start(static_cast<uint32_t>(size - 8));
  decoder.Take(message.data() + 8, size - 8);
  TShmQueuedMessage parsed = decoder.Finish();
  if (!parsed.wellFormed || parsed.sequence <= lastAccepted) {
    return false;
  }
  sequence = parsed.sequence;
  eventType = std::move(parsed.eventType);
  payload = std::move(parsed.payload);
  return true;
}

void TShmIPCChannelImpl::Send(const TString& eventType, const TString& payload) {
  RenewAfterARefusal();
  // The strings of messages the writer is done with are released here, on the owner thread.
  mOutgoingQueue.ReleaseRetired();
  const bool takenOver = mClientSession != 0 && mSession->Latest() != mClientSession;
  // A block that read as zeros was shrunk by the peer: the direction says so, not a takeover.
  if (mPeerWatch.State() == KShmPeerRefused || (mOutgoing && mOutgoing->IsDetached())) {
    throw std::runtime_error("IPC channel's peer made its shared memory smaller");
  }
  if (mClient && mPeerWatch.State() == KShmPeerGone) {
    throw std::runtime_error("IPC channel's peer is gone");
  }
  if (takenOver) {
    throw std::runtime_error("IPC channel was taken over by another client");
  }
  TShmQueuedMessage message = MakeMessage(mSendSequence + 1, eventType, payload);
  const int64_t queued = mOutgoingQueue.Bytes();
  if (queued > 0 && queued + message.size > KShmQueueByteLimit) {
    throw std::length_error("IPC channel's outgoing queue is full: the peer takes no messages");
  }
  ++mSendSequence;
  mOutgoingQueue.Push(std::move(message));
  if (mWriter && mWriter->TryTransfer()) {
    mWriter->Wake();
  }
}

void TShmIPCChannelImpl::Poll() {
  RenewAfterARefusal();
  mOutgoingQueue.ReleaseRetired();
  mIncomingQueue.ReleaseRetired();
  if (mWriter) {
    mWriter->TryTransfer();
    mReader->TryTransfer();
  }
  const bool wasFull = mIncomingQueue.IsFull();
  std::deque<TShmQueuedMessage> messages = mIncomingQueue.TakeAll();
  if (wasFull && mReader) {
    // The reader stopped taking bytes while the queue was full.
    mReader->Wake();
  }
  while (!messages.empty()) {
    const TShmQueuedMessage message = std::move(messages.front());
    messages.pop_front();
    if (message.session != mPolledSession) {
      // A new client: its sequence numbers start again.
      mPolledSession = message.session;
      mLastAccepted = -1;
    }
    if (!message.wellFormed || message.sequence <= mLastAccepted) {
      continue;
    }
    mLastAccepted = message.sequence;
    try {
      DispatchEvent(message.eventType, message.payload);
    } catch (...) {
      mIncomingQueue.PushFront(std::move(messages));
      throw;
    }
  }
}

bool TShmIPCChannelImpl::WaitForMessage(uint32_t milliseconds) {
  RenewAfterARefusal();
  if (!mReader || mIncoming->IsBroken()) {
    return mIncomingQueue.Size() > 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const bool lostBefore = mPeerWatch.IsLost();
  mReader->SetOwnerWaits(true);
  for (;;) {
    if (mWriter->TryTransfer()) {
      mWriter->Wake();
    }
    mReader->TryTransfer();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (mIncomingQueue.Size() > 0 || left.count() <= 0 || PeerEndsTheWait(lostBefore)) {
      break;
    }
    // Bytes that the reader thread is taking are not the owner's to wait for: while the thread
    // moves, the owner watches for the message it queues and then sleeps until it is handed on,
    // instead of spinning on the bytes and taking the processor from the thread (a loaded machine
    // may not run the thread again for many milliseconds).
    TShmSpinBudget& spin = mReader->IsMidMessage() ? mMidMessageSpin : mSpin;
    if (spin.SpinUntil([this] {
          return mIncomingQueue.Size() > 0 || (!mReader->IsMoving() && mIncoming->HasBytes());
        })) {
      continue;
    }
    if (mIncoming->StoreEvent().WaitFor(static_cast<uint32_t>(
            std::min<int64_t>(left.count(), KShmWaitSliceMs))) == KSyncPointSignaled) {
      spin.NoteWokenByThePeer();
    } else {
      (void)mPeerWatch.Look();
    }
  }
  mReader->SetOwnerWaits(false);
  return mIncomingQueue.Size() > 0;
}

bool TShmIPCChannelImpl::PeerEndsTheWait(bool lostBefore) const {
  // A peer that is gone sends nothing more once its last bytes were read. A server whose client
  // was already gone when the wait began waits on for the next client, so that a loop of waits
  // does not turn into a busy one.
  if (!mPeerWatch.IsLost()) {
    return false;
  }
  return mClient || !lostBefore || mPeerWatch.State() == KShmPeerRefused;
}

int32_t TShmIPCChannelImpl::GetPendingMessageCount() {
  return mIncomingQueue.Size() + mOutgoingQueue.Size();
}

void TShmIPCChannelImpl::NotifyWeakReferences() {
  if (mWriter) {
    mWriter->Stop();
  }
  if (mReader) {
    mReader->Stop();
  }
  if (mOutgoing) {
    mOutgoing->CloseMapping();
    mOutgoing.Release();
  }
  if (mIncoming) {
    mIncoming->CloseMapping();
    mIncoming.Release();
  }
  if (mSession) {
    mSession->Close();
  }
  TIPCChannel::NotifyWeakReferences();
}

TShmIPCChannelImpl* CreateIPCChannel() {
  return new TShmIPCChannelImpl();
}

std::pair<TPtr<TShmIPCChannelImpl>, TPtr<TShmIPCChannelImpl>> CreateShmIPCChannelPair() {
  const TString name = AStringHelper::SRandomHexString(7);
  const TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(KSyncPointUnnamed, name));
  TPtr<TShmIPCChannelImpl> server(new TShmIPCChannelImpl());
  TPtr<TShmIPCChannelImpl> client(new TShmIPCChannelImpl());
  server->OpenWithMutexes(name, KIPCRoleServer, mutexes);
  client->OpenWithMutexes(name, KIPCRoleClient, mutexes);
  return {server, client};
}

} // namespace kestrix
