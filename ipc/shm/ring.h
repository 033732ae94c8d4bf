// One direction of a shared-memory channel as one process sees it: the mapping, its byte ring and
// its two events (see design.md in this folder). Internal to ipc. The ring is read by the reading
// process and written by the writing one; within a process one thread at a time moves bytes, while
// any thread may ask for its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/sharedmem.h"
#include "core/syncpoint.h"
#include "ipc/shm/format.h"
#include "ipc/shm/session.h"
#include "platform/mappingguard.h"

namespace kestrix {

// A run of ring bytes without the wrap: where it begins in the ring, and its length.
struct TShmRingSpan {
  uint8_t* data = nullptr;
  uint32_t offset = 0;
  uint32_t count = 0;
};

// One direction as seen by one process.
class TShmChannel : public TForgetable {
public:
  static constexpr int32_t KIncoming = 0;
  static constexpr int32_t KOutgoing = 1;
  // Broken when either event is invalid; a creator signals empty, then store, once.
  TShmChannel(int32_t kind, TSingleSyncPoint* empty, TSingleSyncPoint* store,
              std::string mappingName, bool creator);

  // Creates (or takes over) the mapping with at least `size` bytes and sets both indexes to 0;
  // false when the mapping cannot be made or its size lies outside the bounds (a taken-over
  // mapping may be larger than asked).
  bool CreateMapping(uint32_t size = KShmCreatedMappingSize);
  // Opens the peer's mapping; the indexes stay. False when there is none, or when its size lies
  // below KShmMappingSize or above KShmMaxMappingSize.
  bool OpenMapping();
  // Stops guarding the mapping and closes it; the channel's threads no longer touch it.
  void CloseMapping();

  // Copies what fits into the ring (writer process only); the count written.
  int32_t WriteRing(const uint8_t* bytes, int32_t count);
  // The writer: the room that follows the write index in one run (empty when the ring is full, or
  // was reset because an index lay beyond it), so that bytes are made where they go.
  TShmRingSpan WritableSpan();
  // The writer: publishes the first `count` bytes written into `span`.
  void CommitWrite(const TShmRingSpan& span, uint32_t count);
  // Copies what the ring holds, at most `count` (reader process only); the count read.
  int32_t ReadRing(uint8_t* bytes, int32_t count);
  // The reader: the unread bytes that follow the read index in one run, at most `count` (empty
  // when the ring is empty, or was reset because an index lay beyond it).
  TShmRingSpan ReadableSpan(uint32_t count);
  // The reader: hands the first `count` bytes of `span` back to the writer.
  void CommitRead(const TShmRingSpan& span, uint32_t count);
  // The reader: drops every byte the ring holds.
  void SkipRing();
  // The reader: whether the ring holds bytes (an index beyond the ring counts, so that the next
  // read resets it).
  bool HasBytes() const;
  // The writer: whether the ring has room for a byte (an index beyond the ring counts, so that
  // the next write resets it).
  bool HasRoom() const;
  // The bytes written that the peer has not read yet; 0 when an index lies beyond the ring.
  uint32_t Unread() const;
  // True once after the ring was reset because an index lay beyond it: what the thread had in
  // transit no longer fits the ring. Asked after every transfer, so the flag is read before it
  // is cleared: a read-modify-write would wait for every store of the transfer.
  bool TakeReset() {
    return mWasReset.load(std::memory_order_relaxed) && mWasReset.exchange(false);
  }

  bool IsBroken() const { return mBroken.load(); }
  // Whether the peer made the ring, the session block or one of the direction's events smaller
  // (found by a fault that replaced the mapping with private zeros of this process): the first
  // time, logs the refusal and marks the direction broken and detached (WasDetached). Asked
  // before every use of the ring.
  bool IsDetached();
  // Whether the direction was found detached: the flag that the peer watch reads (any thread).
  bool WasDetached() const { return mDetached.load(); }
  // Whether another process holds the ring's mapping (a system call).
  bool PeerHolds() const { return mMapping.HasOtherHolder(); }
  // Looks whether the peer cut the ring or the session block below its mapped length, which no
  // touch may have found yet (a ring cut to its first pages faults only when a transfer reaches
  // past them); a cut one is refused as IsDetached says. Whether the direction is detached.
  bool NoticeCut();
  int32_t Kind() const { return mKind; }
  // The capacity of the ring: the mapped size less the indexes; 0 before a mapping is made.
  int32_t Capacity() const { return mCapacity; }
  TSingleSyncPoint& EmptyEvent() { return *mEmpty; }
  TSingleSyncPoint& StoreEvent() { return *mStore; }

  // The session block the direction's thread answers to (null without sessions); `client` for
  // the client's directions, which move bytes only while the client's session is accepted.
  void SetSession(TShmSession* session, bool client);
  TShmSession* Session() const { return mSession; }
  bool IsClientSide() const { return mClientSide; }
  // Whether the peer reads whatever the ring holds at each store signal (false without sessions).
  bool PeerReadsWhole() const {
    return mSession != nullptr && mSession->PeerReadsWhole(mClientSide);
  }

private:
  // Reads both indexes; when either lies outside the ring, resets both to 0 (logged the first
  // time) and answers false.
  bool ReadIndexes(uint32_t& read, uint32_t& write);
  // The bytes written and not read yet, counted round the wrap; -1 when an index lies beyond the
  // ring. Reads the indexes without resetting them (the channel is open).
  int64_t BytesBetweenIndexes() const;
  // Takes the ring from the mapping; false (with the mapping closed) when its size lies outside
  // the bounds.
  bool SetView();

  std::atomic<bool> mBroken{false};
  std::atomic<bool> mWasReset{false};
  std::atomic<bool> mDetached{false};
  std::atomic<bool> mCut{false};
  bool mResetLogged = false;
  int32_t mKind;
  std::string mMappingName;
  uint8_t* mData = nullptr;
  int32_t mCapacity = 0;
  uint32_t* mReadIndex = nullptr;
  uint32_t* mWriteIndex = nullptr;
  TSingleSyncPoint* mEmpty;
  TSingleSyncPoint* mStore;
  TSharedMem mMapping;
  platform::MappingGuard mGuard;
  TShmSession* mSession = nullptr;
  bool mClientSide = false;
};

} // namespace kestrix
