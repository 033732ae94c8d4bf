// The named objects a shared-memory channel shares beside its rings: the four events that pace
// writer and reader, and the session block by which clients take the channel over (see design.md
// in this folder). Internal to ipc. Made and closed on the owner thread; the block's words are read
// by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/sharedmem.h"
#include "core/syncpoint.h"
#include "ipc/shm/format.h"
#include "platform/mappingguard.h"

namespace kestrix {

// The four events of a channel: empty 1, empty 2, store 1, store 2.
class TShmIPCChannelMutexes : public TForgetable {
public:
  // kind: KSyncPointCreateNamed (server), KSyncPointOpenNamed (client) or KSyncPointUnnamed
  // (the in-process pair; no names); the names are those of the candidate (MakeShmObjectName).
  TShmIPCChannelMutexes(int32_t kind, const TString& channelName, uint32_t candidate = 0);
  // Whether all four events are valid.
  bool AreValid() const;
  TSingleSyncPoint& Empty(int32_t direction) { return direction == 1 ? mEmpty1 : mEmpty2; }
  TSingleSyncPoint& Store(int32_t direction) { return direction == 1 ? mStore1 : mStore2; }

private:
  TSingleSyncPoint mEmpty1;
  TSingleSyncPoint mEmpty2;
  TSingleSyncPoint mStore1;
  TSingleSyncPoint mStore2;
};

// The session block as one process sees it: the server's reader accepts sessions, a client
// starts one and then owns the channel until another client starts the next.
class TShmSession : public TForgetable {
public:
  // Creates (or takes over) the block; a new block starts at session 0, or at `first` when it is
  // above 0 (a server that makes its objects anew goes on with the numbers it gave before).
  bool Create(const std::string& name, uint32_t first = 0);
  // Opens the block; false when there is none or it is not a session block.
  bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return mBlock.IsOpen(); }
  // Whether the peer made the block smaller: it then holds private zeros of this process, or
  // NoticeCut found it cut.
  bool WasShrunk() const { return mGuard.Tripped() || mCut.load(std::memory_order_relaxed); }
  // Looks whether the peer cut the block below its mapped length, before any touch of the lost
  // part faults (a system call); whether it is shrunk.
  bool NoticeCut();

  // The server: the number of the latest session a client started.
  uint32_t Latest() const;
  // The server's reader: the session is accepted.
  void Accept(uint32_t session);
  // A client: starts the next session, marked as one whose client reads whole; its number.
  uint32_t Begin();
  // A client: whether the server accepted `session` (false once a later one is accepted).
  bool IsAccepted(uint32_t session) const;
  // Whether the peer of the given side reads whatever the ring holds at each store signal: the
  // server for a client, the client of the accepted session for the server.
  bool PeerReadsWhole(bool client) const;
  // The mark of a session whose client reads whole: never 0, which older clients leave.
  static uint16_t ReadsWholeMark(uint32_t session) {
    return static_cast<uint16_t>(session % 0xFFFF + 1);
  }

private:
  template <class TWord> std::atomic_ref<TWord> Word(TWord TShmSessionBlock::*field) const;
  // Guards the block once it is mapped; false (closed again) when it cannot be guarded.
  bool GuardBlock();

  TSharedMem mBlock;
  platform::MappingGuard mGuard;
  std::atomic<bool> mCut{false};
};

} // namespace kestrix
