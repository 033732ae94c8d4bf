// The events and the session block of the shared-memory channel (see session.h).

#include "ipc/shm/session.h"

#include "core/log.h"

namespace kestrix {

namespace {

std::string EventName(int32_t kind, const TString& channel, uint32_t candidate, const char* event,
                      int direction) {
  if (kind == KSyncPointUnnamed) {
    return std::string();
  }
  return MakeShmObjectName(channel, candidate) + "." + event + "." + std::to_string(direction);
}

} // namespace

std::string MakeShmObjectName(const TString& name, uint32_t candidate) {
  std::string objectName = "com.kestrix." + name.ToUtf8StdString();
  if (candidate > 0) {
    objectName += " " + std::to_string(candidate);
  }
  return objectName;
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
  // The words lie in memory that another process changes at the same time, so every access goes
  // through an atomic reference. The block must be mapped: the address is used unchecked.
  return std::atomic_ref<TWord>(static_cast<TShmSessionBlock*>(mBlock.Data())->*field);
}

bool TShmSession::GuardBlock() {
  if (const int error = mGuard.Guard(mBlock.Data(), mBlock.Size())) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "The session block cannot be guarded against a peer that shrinks it [%d]",
                   error);
    // Closing here lets both callers just return false, and IsOpen then reports no session block.
    mBlock.Close();
    return false;
  }
  return true;
}

void TShmSession::Close() {
  // The guard goes first, while the address range it covers is still mapped.
  mGuard.Release();
  mBlock.Close();
}

bool TShmSession::Create(const std::string& name, uint32_t first) {
  if (!mBlock.Create(name, sizeof(TShmSessionBlock)) || !GuardBlock()) {
    return false;
  }
  // Both words get the same number, so no session is pending: with `first` 5, Latest answers 5 and
  // the next Begin returns 6.
  if (first > 0) {
    Word(&TShmSessionBlock::session).store(first);
    Word(&TShmSessionBlock::accepted).store(first);
  }
  // Stored after the session numbers, so a client that finds the magic in a new block also finds
  // them set.
  Word(&TShmSessionBlock::magic).store(KShmSessionMagic);
  Word(&TShmSessionBlock::serverReadsWhole).store(KShmServerReadsWhole);
  return true;
}

bool TShmSession::Open(const std::string& name) {
  if (!mBlock.Open(name) || !GuardBlock()) {
    return false;
  }
  // The size is tested first, so that the magic is never read from a block too short to hold it.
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
  // The addition is one atomic step, so two clients that start together get different numbers.
  const uint32_t session = Word(&TShmSessionBlock::session).fetch_add(1) + 1;
  Word(&TShmSessionBlock::clientReadsWhole).store(ReadsWholeMark(session));
  return session;
}

bool TShmSession::NoticeCut() {
  // The result sticks: once a cut was found, later calls skip the system call.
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
  // The mark counts only for the accepted session. If client 7 has begun (mark 8) while 6 is still
  // accepted (mark 7), the answer is false until Accept(7).
  return Word(&TShmSessionBlock::clientReadsWhole).load() ==
         ReadsWholeMark(Word(&TShmSessionBlock::accepted).load());
}

} // namespace kestrix
