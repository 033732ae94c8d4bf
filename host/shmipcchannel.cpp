// The shared-memory channel (see shmipcchannel.h): rings, handshake, the two threads, framing.

#include "host/shmipcchannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/stringhelpers.h"
#include "platform/ostext.h"

namespace kestrix {

// Moves framed messages between two processes, or two ends in one process, over a pair of shared
// byte rings, one per direction. `Send` frames a message, queues it and tries to push bytes into
// the outgoing ring; the writer thread moves what is left. On the other side ring bytes are
// reassembled into whole messages on the incoming queue, and `Poll` checks and dispatches them on
// the owner thread. The transfer state of a direction is shared by its thread and the owner under
// the transfer lock, and the ring indexes are shared with the peer. The server end must open
// before the client, and both threads must be joined before the mappings are closed.
TLocalizedText TShmIPCChannelTexts::sErrorCantOpenIPCChannel("TShmIPCChannelImpl",
                                                             "sErrorCantOpenIPCChannel", "");

namespace {

// How long a channel thread keeps retrying a full or empty ring before it sleeps.
constexpr std::chrono::microseconds KSpinBeforeSleep(20);

// For the channel "updates", the store event of direction 2 is "com.kestrix.updates.store.2".
// Unnamed events get an empty string because both ends of the in-process pair use the same event
// objects and look nothing up by name.
std::string EventName(int32_t kind, const TString& channel, const char* event, int direction) {
  if (kind == KSyncPointUnnamed) {
    return std::string();
  }
  return MakeShmObjectName(channel) + "." + event + "." + std::to_string(direction);
}

// Copies with `memcpy` because the second length field sits behind text of arbitrary length and
// may be unaligned. The bytes keep the host's order, which equals the little-endian message format
// on a little-endian host.
void StoreUInt32(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, 4);
}

// The units of the text before its first 0 unit.
std::u16string_view TextUpToZero(const TString& text) {
  // Built from the pointer alone, the view scans for the terminator, so the text's own length
  // plays no part and `Data()` must end in a 0 unit.
  return std::u16string_view(text.Data());
}

uint32_t ReadUInt32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

} // namespace

std::string MakeShmObjectName(const TString& name) {
  return "com.kestrix." + name.ToUtf8StdString();
}

// --- TShmMessageQueue ------------------------------------------------------------------------

void TShmMessageQueue::Push(TShmMessage message) {
  const TCriticalSectionLock lock(&mLock);
  mMessages.push_back(std::move(message));
  // The count is stored while the lock is still held, so it follows the deque's changes in order;
  // `Size` reads it without the lock.
  mCount.store(static_cast<int32_t>(mMessages.size()), std::memory_order_release);
}

bool TShmMessageQueue::PopFront(TShmMessage& message) {
  const TCriticalSectionLock lock(&mLock);
  if (mMessages.empty()) {
    return false;
  }
  message = std::move(mMessages.front());
  mMessages.pop_front();
  mCount.store(static_cast<int32_t>(mMessages.size()), std::memory_order_release);
  return true;
}

std::deque<TShmMessage> TShmMessageQueue::TakeAll() {
  std::deque<TShmMessage> taken;
  // An empty queue is answered from the atomic count alone. A message pushed just after this check
  // stays queued for the next call.
  if (Size() == 0) {
    return taken;
  }
  const TCriticalSectionLock lock(&mLock);
  taken.swap(mMessages);
  mCount.store(0, std::memory_order_release);
  return taken;
}

// Used by `Poll` after a listener threw. Messages that arrived in the meantime carry later
// sequence numbers, so the returned ones must precede them or `ParseMessage` would drop them as
// already passed.
void TShmMessageQueue::PushFront(std::deque<TShmMessage> messages) {
  const TCriticalSectionLock lock(&mLock);
  mMessages.insert(mMessages.begin(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
  mCount.store(static_cast<int32_t>(mMessages.size()), std::memory_order_release);
}

int32_t TShmMessageQueue::Size() const {
  return mCount.load(std::memory_order_acquire);
}

// --- TShmIPCChannelMutexes -------------------------------------------------------------------

TShmIPCChannelMutexes::TShmIPCChannelMutexes(int32_t kind, const TString& channelName)
    : mEmpty1(kind, EventName(kind, channelName, "empty", 1)),
      mEmpty2(kind, EventName(kind, channelName, "empty", 2)),
      mStore1(kind, EventName(kind, channelName, "store", 1)),
      mStore2(kind, EventName(kind, channelName, "store", 2)) {}

// --- TShmChannel -----------------------------------------------------------------------------

TShmChannel::TShmChannel(int32_t kind, TSingleSyncPoint* empty, TSingleSyncPoint* store,
                         std::string mappingName, bool creator)
    : mKind(kind), mMappingName(std::move(mappingName)), mEmpty(empty), mStore(store) {
  // Validity is settled first: a direction with an invalid event is broken from the start, signals
  // nothing, and makes `OpenWithMutexes` fail.
  mBroken = !empty->IsValid() || !store->IsValid();
  if (!mBroken && creator) {
    mEmpty->Signal();
    mStore->Signal();
  }
}

// Points the indexes and the data into the mapping. The size is capped at KShmMappingSize, so a
// larger mapping still gives a ring of 8192 - 8 = 8184 bytes and both ends wrap at the same place.
void TShmChannel::SetView() {
  uint8_t* const base = static_cast<uint8_t*>(mMapping.Data());
  mReadIndex = reinterpret_cast<uint32_t*>(base);
  mWriteIndex = reinterpret_cast<uint32_t*>(base + 4);
  mData = base + sizeof(TShmRingHeader);
  mCapacity = static_cast<int32_t>(std::min<uint32_t>(mMapping.Size(), KShmMappingSize)) -
              static_cast<int32_t>(sizeof(TShmRingHeader));
}

bool TShmChannel::CreateMapping() {
  if (!mMapping.Create(mMappingName, KShmMappingSize)) {
    return false;
  }
  SetView();
  // A mapping taken over may hold old indexes; with both at 0 the ring starts out empty.
  std::atomic_ref<uint32_t>(*mReadIndex).store(0);
  std::atomic_ref<uint32_t>(*mWriteIndex).store(0);
  return true;
}

bool TShmChannel::OpenMapping() {
  // A mapping below the full size is refused, since this end would then wrap earlier than a peer
  // using 8184 bytes. The indexes are left alone because the server may already have written.
  if (!mMapping.Open(mMappingName) || mMapping.Size() < KShmMappingSize) {
    mMapping.Close();
    return false;
  }
  SetView();
  return true;
}

// Takes one snapshot of both indexes, and callers compute their copy bounds from these local
// values, not from the shared words, which the peer can change at any time. An index equal to the
// capacity is valid: it rests there after a transfer that ended exactly at the ring's end. Nothing
// resets `mBroken`, so a broken direction stays broken.
bool TShmChannel::ReadIndexes(uint32_t& read, uint32_t& write) {
  if (mBroken || !mData) {
    return false;
  }
  read = std::atomic_ref<uint32_t>(*mReadIndex).load();
  write = std::atomic_ref<uint32_t>(*mWriteIndex).load();
  const uint32_t capacity = static_cast<uint32_t>(mCapacity);
  if (read > capacity || write > capacity) {
    mBroken = true;
    return false;
  }
  return true;
}

// Equal indexes mean an empty ring, so a write must never bring the write index up to the read
// index from behind. Example with capacity 8184: w = 8180, r = 100 and 10 bytes to write put 4
// bytes at the end and 6 at the start, leaving w = 6 and returning 10. Returns 0 when the ring is
// full or broken.
int32_t TShmChannel::WriteRing(const uint8_t* bytes, int32_t count) {
  uint32_t r = 0;
  uint32_t w = 0;
  if (!ReadIndexes(r, w)) {
    return 0;
  }
  std::atomic_ref<uint32_t> writeIndex(*mWriteIndex);
  const uint32_t n = static_cast<uint32_t>(count);
  if (w < r) {
    // The free gap lies between the indexes, less the one byte that keeps a full ring distinct
    // from an empty one: r = 10 and w = 4 leave room for 5.
    const uint32_t done = std::min(r - w - 1, n);
    std::memcpy(mData + w, bytes, done);
    // The index moves only after the bytes are in place, because the reader takes everything below
    // it as written.
    writeIndex.fetch_add(done);
    return static_cast<int32_t>(done);
  }
  const uint32_t first = std::min(static_cast<uint32_t>(mCapacity) - w, n);
  if (first > 0) {
    std::memcpy(mData + w, bytes, first);
    writeIndex.fetch_add(first);
  }
  // With the read index at 0 there is no room to wrap: a write index of 0 would equal it and make
  // the full ring look empty. The index then rests at the capacity.
  if (n - first == 0 || r == 0) {
    return static_cast<int32_t>(first);
  }
  const uint32_t second = std::min(r - 1, n - first);
  std::memcpy(mData, bytes + first, second);
  // The index restarts from the ring's beginning, so it is replaced, not advanced. With r = 1
  // nothing fits there and it becomes 0, which the next call sees as a full ring.
  writeIndex.exchange(second);
  return static_cast<int32_t>(first + second);
}

// Mirrors `WriteRing`: a read index above the write index means the data wraps, so the tail is
// taken first and then the bytes from the start. With r = 8180, w = 6 and room for 10, it takes 4
// and then 6, leaving r = 6. Returns 0 when the ring is empty or broken, or when `count` is 0.
int32_t TShmChannel::ReadRing(uint8_t* bytes, int32_t count) {
  uint32_t r = 0;
  uint32_t w = 0;
  if (!ReadIndexes(r, w) || r == w) {
    return 0;
  }
  std::atomic_ref<uint32_t> readIndex(*mReadIndex);
  const uint32_t n = static_cast<uint32_t>(count);
  if (r < w) {
    const uint32_t done = std::min(w - r, n);
    std::memcpy(bytes, mData + r, done);
    readIndex.fetch_add(done);
    return static_cast<int32_t>(done);
  }
  const uint32_t first = std::min(static_cast<uint32_t>(mCapacity) - r, n);
  std::memcpy(bytes, mData + r, first);
  // Advancing the index hands the space back to the writer, so it has to follow the copy.
  readIndex.fetch_add(first);
  // A write index of 0 means nothing lies beyond the wrap. The read index then stays at the
  // capacity, and further reads return 0 until the writer adds bytes at the start.
  if (n - first == 0 || w == 0) {
    return static_cast<int32_t>(first);
  }
  const uint32_t second = std::min(w, n - first);
  std::memcpy(bytes + first, mData, second);
  readIndex.exchange(second);
  return static_cast<int32_t>(first + second);
}

// --- TIPCThread ------------------------------------------------------------------------------

TIPCThread::TIPCThread(TShmChannel* direction, TShmMessageQueue* queue)
    : mWake(KSyncPointUnnamed, std::string()), mDirection(direction), mQueue(queue),
      mBuffer(KShmRingCapacity) {}

// The native thread receives a plain pointer to this object, so the object has to live until
// `Stop` has joined the thread. On failure `mThread` is cleared, which makes a later `Stop` do
// nothing.
bool TIPCThread::Start() {
  mThread = TThread::SCreate();
  mThread->Init(KThreadPriorityNormal, 0, TThreadCallback{this, &SRun}, "IPCThread");
  if (!mThread->Start()) {
    mThread.reset();
    return false;
  }
  return true;
}

// The flag is set before the signals, so a thread woken by either one sees it in `IsStopping`.
// Without a running thread the call returns at once, so repeating it is harmless.
void TIPCThread::Stop() {
  if (!mThread) {
    return;
  }
  {
    const TCriticalSectionLock lock(&mLock);
    mStop = true;
  }
  mWake.Signal();
  // The thread may be sleeping on its ring event instead of the wake event: the writer waits for
  // "empty", the reader for "store". Without this signal the join could wait for a transfer by the
  // peer that never comes.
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

// Each round transfers what it can, then picks where to sleep. A writer with nothing left waits
// for `Wake`; a thread that moved nothing spins briefly and then waits for the peer's signal; a
// thread that moved bytes goes round again.
void TIPCThread::RunLoop() {
  const bool writer = mDirection->Kind() == TShmChannel::KOutgoing;
  while (!IsStopping()) {
    // A broken direction moves no more bytes, so the thread only waits here until `Stop` wakes it.
    if (mDirection->IsBroken()) {
      mWake.Wait();
      continue;
    }
    int32_t moved = 0;
    bool pending = true;
    {
      const std::lock_guard<std::mutex> lock(mTransferLock);
      moved = Transfer();
      // Evaluated under the transfer lock, since the owner thread changes the current message and
      // its position too. A reader always counts as pending, because only the ring can tell
      // whether bytes have come.
      pending = !writer || HasBytesToWrite();
    }
    if (!pending) {
      mWake.Wait();
    } else if (moved == 0 && !mDirection->IsBroken() && TransferWhileSpinning() == 0) {
      // The ring is full (writer) or empty (reader): the peer's next transfer signals.
      (writer ? mDirection->EmptyEvent() : mDirection->StoreEvent()).Wait();
    }
  }
}

int32_t TIPCThread::TransferWhileSpinning() {
  const auto end = std::chrono::steady_clock::now() + KSpinBeforeSleep;
  while (std::chrono::steady_clock::now() < end) {
    // The lock is taken anew for each attempt, so the owner's `TryTransfer` can get in between.
    const std::lock_guard<std::mutex> lock(mTransferLock);
    if (const int32_t moved = Transfer(); moved > 0) {
      return moved;
    }
  }
  return 0;
}

bool TIPCThread::TryTransfer() {
  const std::unique_lock<std::mutex> lock(mTransferLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The thread holds the lock and may already have found the queue empty before the caller
    // pushed. Answering true makes `Send` signal the wake event, so the new message is not left
    // waiting.
    return true;
  }
  Transfer();
  return mDirection->Kind() == TShmChannel::KOutgoing && HasBytesToWrite();
}

int32_t TIPCThread::Transfer() {
  return mDirection->Kind() == TShmChannel::KOutgoing ? WriteStep() : ReadStep();
}

// A position of -1 means no message was taken; a position at the end means the last one is fully
// written.
bool TIPCThread::HasNoCurrentMessage() const {
  return mPosition < 0 || mPosition >= static_cast<int32_t>(mCurrent.size());
}

bool TIPCThread::HasBytesToWrite() const {
  return !HasNoCurrentMessage() || mQueue->Size() > 0;
}

// Fills the ring with as many queued messages as fit, back to back. A message may go out in
// pieces: `mPosition` remembers how far it got, and the next step, on either thread, continues
// there.
int32_t TIPCThread::WriteStep() {
  int32_t total = 0;
  for (;;) {
    if (HasNoCurrentMessage()) {
      mPosition = -1;
      if (!mQueue->PopFront(mCurrent)) {
        break;
      }
      mPosition = 0;
    }
    const int32_t written = mDirection->WriteRing(
        mCurrent.data() + mPosition, static_cast<int32_t>(mCurrent.size()) - mPosition);
    if (written <= 0) {
      break;
    }
    mPosition += written;
    total += written;
  }
  // One signal covers the whole step, and none is sent when nothing moved, as the reader would
  // find nothing new.
  if (total > 0) {
    mDirection->StoreEvent().Signal();
  }
  return total;
}

// Drains the ring until it is empty. `ProcessReceivedBytes` leaves at most 7 bytes, an incomplete
// message start, in the buffer, so each further read has room.
int32_t TIPCThread::ReadStep() {
  int32_t total = 0;
  for (;;) {
    const int32_t got = mDirection->ReadRing(mBuffer.data() + mHeld, KShmRingCapacity - mHeld);
    if (got <= 0) {
      break;
    }
    mHeld += got;
    total += got;
    ProcessReceivedBytes();
  }
  if (total > 0) {
    mDirection->EmptyEvent().Signal();
  }
  return total;
}

int32_t TIPCThread::Receive(const uint8_t* bytes, int32_t count) {
  const int32_t taken = std::min(count, KShmRingCapacity - mHeld);
  std::memcpy(mBuffer.data() + mHeld, bytes, static_cast<size_t>(taken));
  mHeld += taken;
  return taken;
}

// Turns the byte stream back into messages, however it was cut. A 25-byte message arriving as 5
// and 20 bytes: the first call returns, as 5 is less than 8; the second reads a body length of 17,
// moves the first 8 bytes and then the other 17 to `mAssembly`, and queues it. Must run under the
// transfer lock once the thread is started. The magic is checked later, by `ParseMessage`.
void TIPCThread::ProcessReceivedBytes() {
  while (mHeld > 0) {
    if (!mInProgress) {
      if (mHeld < 8) {
        return;
      }
      const uint32_t bodyLength = ReadUInt32(mBuffer.data() + 4);
      // Checked before anything is stored, so a huge announced length never starts an assembly.
      // All held bytes are dropped, and the next ones received are read as the start of a message.
      if (bodyLength > KShmMaxBodyLength) {
        mHeld = 0;
        return;
      }
      mMissing = bodyLength;
      mAssembly.assign(mBuffer.begin(), mBuffer.begin() + 8);
      std::memmove(mBuffer.data(), mBuffer.data() + 8, static_cast<size_t>(mHeld - 8));
      mHeld -= 8;
      mInProgress = true;
    }
    // With a body length of 0 nothing is moved, and the bare 8 bytes are queued; `ParseMessage`
    // rejects them as too short.
    const int32_t moved = static_cast<int32_t>(std::min<uint32_t>(mMissing, mHeld));
    mAssembly.insert(mAssembly.end(), mBuffer.begin(), mBuffer.begin() + moved);
    std::memmove(mBuffer.data(), mBuffer.data() + moved, static_cast<size_t>(mHeld - moved));
    mHeld -= moved;
    mMissing -= static_cast<uint32_t>(moved);
    if (mMissing > 0) {
      return;
    }
    mQueue->Push(std::move(mAssembly));
    // A moved-from vector has an unspecified content, so it is cleared before the next message.
    mAssembly.clear();
    mInProgress = false;
  }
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
  // Checked before the named events are made, because the line choosing the kind would treat every
  // role but the server's as a client.
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  const int32_t kind = role == KIPCRoleServer ? KSyncPointCreateNamed : KSyncPointOpenNamed;
  OpenWithMutexes(name, role, TPtr<TShmIPCChannelMutexes>(new TShmIPCChannelMutexes(kind, name)));
}

void TShmIPCChannelImpl::OpenWithMutexes(const TString& name, int32_t role,
                                         const TPtr<TShmIPCChannelMutexes>& mutexes) {
  if (role != KIPCRoleServer && role != KIPCRoleClient) {
    throw std::invalid_argument("IPC channel role must be 0 (client) or 1 (server)");
  }
  if (mMutexes) {
    throw std::logic_error("IPC channel is already open");
  }
  // Kept before the remaining steps run, so after a failed opening a second call throws
  // `std::logic_error`. The reference also keeps the events alive, to which both directions hold
  // plain pointers.
  mMutexes = mutexes;
  const bool server = role == KIPCRoleServer;
  // The ends are crossed: the server writes direction 1 and reads 2, the client writes 2 and reads
  // 1.
  const int32_t out = server ? 1 : 2;
  const int32_t in = server ? 2 : 1;
  const std::string base = MakeShmObjectName(name) + ".";
  mOutgoing = new TShmChannel(TShmChannel::KOutgoing, &mutexes->Empty(out), &mutexes->Store(out),
                              base + std::to_string(out), server);
  mIncoming = new TShmChannel(TShmChannel::KIncoming, &mutexes->Empty(in), &mutexes->Store(in),
                              base + std::to_string(in), server);
  const bool mapped = server ? mOutgoing->CreateMapping() && mIncoming->CreateMapping()
                             : mOutgoing->OpenMapping() && mIncoming->OpenMapping();
  if (!mapped || mOutgoing->IsBroken() || mIncoming->IsBroken()) {
    ThrowCantOpen(role);
  }
  mWriter = new TIPCThread(mOutgoing.Get(), &mOutgoingQueue);
  mReader = new TIPCThread(mIncoming.Get(), &mIncomingQueue);
  if (!mWriter->Start() || !mReader->Start()) {
    // The writer may already be running when the reader fails to start, so it is joined before the
    // exception leaves.
    mWriter->Stop();
    ThrowCantOpen(role);
  }
}

// Type "ab" and payload "xyz" give 20 + 2 + 3 = 25 bytes: the type at offset 16, its successor L2
// at 18, the payload at 22, and a body length of 17. The buffer is sized for the full payload and
// shrunk once the cut at a 0 byte is known, so the body length is stored last.
TShmMessage TShmIPCChannelImpl::BuildMessage(int32_t sequence, const TString& eventType,
                                             const TString& payload) {
  const std::u16string_view type = TextUpToZero(eventType);
  const std::u16string_view text = payload.View();
  const size_t typeLength = platform::Utf8Length(type.data(), type.size());
  TShmMessage message(20 + typeLength + platform::Utf8Length(text.data(), text.size()));
  uint8_t* const bytes = message.data();
  StoreUInt32(bytes, KShmMessageMagic);
  StoreUInt32(bytes + 8, static_cast<uint32_t>(sequence));
  StoreUInt32(bytes + 12, static_cast<uint32_t>(typeLength));
  platform::EncodeUtf8(type.data(), type.size(), reinterpret_cast<char*>(bytes + 16));
  // The payload ends at its first 0 unit, which is the first 0 byte of its encoding.
  uint8_t* const encoded = bytes + 20 + typeLength;
  const size_t written =
      platform::EncodeUtf8(text.data(), text.size(), reinterpret_cast<char*>(encoded));
  const void* const zero = std::memchr(encoded, 0, written);
  const size_t textLength =
      zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - encoded) : written;
  StoreUInt32(bytes + 16 + typeLength, static_cast<uint32_t>(textLength));
  message.resize(20 + typeLength + textLength);
  StoreUInt32(bytes + 4, static_cast<uint32_t>(message.size() - 8));
  return message;
}

// Each size test comes before the read that depends on it. Bytes beyond the payload are tolerated,
// and the output parameters change only when the message is accepted.
bool TShmIPCChannelImpl::ParseMessage(const TShmMessage& message, int32_t lastAccepted,
                                      int32_t& sequence, TString& eventType, TString& payload) {
  const uint64_t size = message.size();
  if (size < 12 || ReadUInt32(message.data()) != KShmMessageMagic) {
    return false;
  }
  const int32_t number = static_cast<int32_t>(ReadUInt32(message.data() + 8));
  if (number <= lastAccepted || size < 16) {
    return false;
  }
  const uint64_t typeLength = ReadUInt32(message.data() + 12);
  // Ensures that the type and the four bytes of L2 lie inside the message before L2 is read.
  if (20 + typeLength > size) {
    return false;
  }
  const uint64_t payloadLength = ReadUInt32(message.data() + 16 + typeLength);
  if (20 + typeLength + payloadLength > size) {
    return false;
  }
  const char* const bytes = reinterpret_cast<const char*>(message.data());
  eventType = TString::FromUtf8N(bytes + 16, static_cast<int32_t>(typeLength));
  payload = TString::FromUtf8N(bytes + 20 + typeLength, static_cast<int32_t>(payloadLength));
  sequence = number;
  return true;
}

// The number is raised only after the length check, so a refused message uses up none. Numbers
// start at 1. A message sent before `Open` stays queued, and the writer thread finds it when it
// starts.
void TShmIPCChannelImpl::Send(const TString& eventType, const TString& payload) {
  TShmMessage message = BuildMessage(mSendSequence + 1, eventType, payload);
  if (message.size() - 8 > KShmMaxBodyLength) {
    throw std::length_error("IPC message too long");
  }
  ++mSendSequence;
  mOutgoingQueue.Push(std::move(message));
  if (mWriter && mWriter->TryTransfer()) {
    mWriter->Wake();
  }
}

void TShmIPCChannelImpl::Poll() {
  if (mWriter) {
    // The owner moves bytes in both directions first, so messages already in the ring can be
    // dispatched in this same call.
    mWriter->TryTransfer();
    mReader->TryTransfer();
  }
  std::deque<TShmMessage> messages = mIncomingQueue.TakeAll();
  while (!messages.empty()) {
    const TShmMessage message = std::move(messages.front());
    messages.pop_front();
    int32_t sequence = 0;
    TString eventType;
    TString payload;
    if (!ParseMessage(message, mLastAccepted, sequence, eventType, payload)) {
      continue;
    }
    // Recorded before the dispatch, so a message whose listener throws counts as accepted and is
    // not delivered again; only those after it go back to the queue.
    mLastAccepted = sequence;
    try {
      DispatchEvent(eventType, payload);
    } catch (...) {
      mIncomingQueue.PushFront(std::move(messages));
      throw;
    }
  }
}

// Counts whole messages in the two queues. One already taken by the writer but only partly in the
// ring, or still being reassembled, is not included.
int32_t TShmIPCChannelImpl::GetPendingMessageCount() {
  return mIncomingQueue.Size() + mOutgoingQueue.Size();
}

// Both threads are joined first, because they copy through pointers into the mappings and would
// touch unmapped memory if these were closed earlier. The null checks cover a channel that was
// never opened or failed halfway.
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
  TIPCChannel::NotifyWeakReferences();
}

TShmIPCChannelImpl* CreateIPCChannel() {
  return new TShmIPCChannelImpl();
}

// Only the events are unnamed; the two mappings still go by name, hence the random one. The server
// opens first because it creates the mappings the client opens, and both share one event set so
// that a signal from one end reaches the other.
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
