// The shared-memory channel's layouts, limits and names, as both processes of a channel and every
// part of it use them (see design.md in this folder). Internal to ipc: the channel's own files, its
// tests, its fuzz target and its helper peer include it. Plain data: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/string.h"

namespace kestrix {

// The mapping of one direction: two indexes, then the ring.
struct TShmRingHeader {
  uint32_t readIndex;  // advanced only by the reading process
  uint32_t writeIndex; // advanced only by the writing process
};
static_assert(sizeof(TShmRingHeader) == 8, "the ring data begins at offset 8");

// The fixed part of a message; the event type follows, then L2 and the payload.
struct TShmMessageHeader {
  uint32_t magic;
  uint32_t bodyLength; // total length − 8
  int32_t sequence;
  uint32_t typeLength; // L1
};
static_assert(sizeof(TShmMessageHeader) == 16, "the event type begins at offset 16");

// The session block of a channel, made by the server. A client that opens writes the session
// number it starts (the last one + 1) into `session`; the server's reader, once it dropped what
// the previous client left in the ring, copies it into `accepted`. The last two fields tell the
// peer that a side reads whatever the ring holds at each store signal, so that its writer need not
// answer each of its reads with another signal (see TIPCThread::IsUndrained); peers of older builds
// leave them 0.
struct TShmSessionBlock {
  uint32_t magic;
  uint32_t session;          // advanced by each client that opens
  uint32_t accepted;         // written by the server's reader
  uint16_t clientReadsWhole; // the ReadsWholeMark of the session of a client that does
  uint16_t serverReadsWhole; // KShmServerReadsWhole from a server that does
};
static_assert(sizeof(TShmSessionBlock) == 16, "the session block is shared between processes");

inline constexpr uint32_t KShmMessageMagic = 0x636F6D64;
inline constexpr uint32_t KShmSessionMagic = 0x5353454B; // "KESS"
// What a server that reads whatever the ring holds writes into `serverReadsWhole`.
inline constexpr uint16_t KShmServerReadsWhole = 1;
// The smallest mapping a channel takes, and the size that peers of older builds create.
inline constexpr uint32_t KShmMappingSize = 8192;
// The capacity of the ring of the smallest mapping.
inline constexpr int32_t KShmRingCapacity = KShmMappingSize - sizeof(TShmRingHeader);
// The size of the mappings a server creates unless told otherwise: a message of a megabyte fits the
// ring whole, so the sending owner writes all of it while the peer reads, without waiting for room
// and without handing the rest to its writer thread.
inline constexpr uint32_t KShmCreatedMappingSize = 2 * 1024 * 1024;
// The largest mapping a channel takes; a larger one (made by a hostile or broken peer) is refused.
inline constexpr uint32_t KShmMaxMappingSize = 64 * 1024 * 1024;
// The most memory a reader makes room in for a text before its bytes arrive; a longer text grows
// with what arrives, never by what its header claims.
inline constexpr size_t KShmTextReserve = 4 * 1024 * 1024;
// The largest body a receiver accepts.
inline constexpr uint32_t KShmMaxBodyLength = 104857599;
// The smallest body of a well-formed message (sequence number, L1 and L2).
inline constexpr uint32_t KShmMinBodyLength = 12;
// The bytes each queue holds at most; a longer message goes only into an empty queue.
inline constexpr int64_t KShmQueueByteLimit = 32 * 1024 * 1024;
// The longest a channel thread sleeps before it looks whether it must stop.
inline constexpr uint32_t KShmWaitSliceMs = 200;
// How long a message of a peer that no look can see alive (one without the holder's lock) may
// stop half-way before the reader abandons it; a peer that holds the rings is waited for.
inline constexpr std::chrono::milliseconds KShmStalledTransferMs(5000);
// The longest a waiting thread watches the ring for the peer's next transfer, with the
// processor's pause hint and no system call, before it sleeps on the event. A peer that answers
// within it costs neither side a sleep and a wake, and a stream keeps both sides moving at once.
inline constexpr std::chrono::microseconds KShmSpinTime(20);
// The longest watch: a waiter that fell asleep and was woken by the peer within this time watches
// for about twice as long as it waited before it sleeps again (see TShmSpinBudget).
inline constexpr std::chrono::microseconds KShmMaxSpinTime(2000);
// For how many wakes by the peer after a long watch that lost its processor the watch does not
// grow again.
inline constexpr uint32_t KShmCrowdedWaits = 64;
// The scheduler slice the channel's threads ask for, and the owner while it sleeps in
// WaitForMessage: shorter than a busy thread's, so that a wake by the peer takes a processor at
// once instead of after the busy thread's slice (some milliseconds).
inline constexpr uint32_t KShmWakeSliceUs = 100;
// The shortest watch, which a waiter whose peer keeps missing the watch falls back to.
inline constexpr std::chrono::microseconds KShmMinSpinTime(1);
// After how many watches in a row that missed the peer one watch is whole again.
inline constexpr uint32_t KShmWholeWatchEvery = 8;
// A waiting thread that, since its last look, waited this long in all for a processor while it
// was ready to run, at two looks within KShmCrowdedTime, is on a crowded machine: every processor
// it may use runs other threads (one such wait alone may be a hiccup, a virtual processor woken
// late). It then sleeps without a watch, for KShmCrowdedTime after the second look: a
// watch takes the processor from the peer it waits for or spends the thread's share of it, for
// which the scheduler later holds the thread back by a whole slice of a busy thread (some
// milliseconds).
inline constexpr std::chrono::microseconds KShmCrowdedRunQueueWait(500);
// How often at most a waiting thread looks how long it waited for a processor: a look sooner than
// a crowd's wait after the last could not find one (a thread waits no longer than the time that
// passed), and each look is a read of the system's figures.
inline constexpr std::chrono::microseconds KShmCrowdLookInterval = KShmCrowdedRunQueueWait;
// How long the watches stay at the shortest after a look found the machine crowded, and how close
// two long waits must come to mark a crowd.
inline constexpr std::chrono::milliseconds KShmCrowdedTime(250);

// How many names a channel tries: a name that another user holds (or an object of ours that
// cannot be used) makes the server pass over to the next, and the client looks at each in turn.
inline constexpr uint32_t KShmNameCandidates = 8;

// "com.kestrix." + name, in UTF-8; candidates after the first add " " + their number.
std::string MakeShmObjectName(const TString& name, uint32_t candidate = 0);

// The allocator of message bytes: growing a message leaves the new bytes uninitialised, since
// they are always written over before they are read.
template <class T> struct TShmUninitializedAllocator : std::allocator<T> {
  TShmUninitializedAllocator() = default;
  template <class U> TShmUninitializedAllocator(const TShmUninitializedAllocator<U>&) noexcept {}
  template <class U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
  template <class U, class... TArgs> void construct(U* place, TArgs&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<TArgs>(args)...);
  }
};

// The bytes of a message as they cross the ring (BuildMessage, ParseMessage).
using TShmMessage = std::vector<uint8_t, TShmUninitializedAllocator<uint8_t>>;

// The length of one text of a message: its units up to the first 0 unit, and their UTF-8 bytes.
struct TShmTextSize {
  uint32_t units = 0;
  uint32_t bytes = 0;
};

// A message in a queue: its texts, its sequence number and the bytes of its form in the ring.
struct TShmQueuedMessage {
  int32_t sequence = 0;
  TString eventType;
  TString payload;
  // Outgoing: the parts of the texts that are sent.
  TShmTextSize typeSize;
  TShmTextSize payloadSize;
  // The bytes of the whole message in the ring, header included.
  uint32_t size = 0;
  // Received: the session it came in (0 without sessions), and whether its lengths agreed (a
  // malformed message is dropped by `Poll`).
  uint32_t session = 0;
  bool wellFormed = true;
};

// The 32-bit word at `bytes` of a frame (host order, little-endian on the target), and its store.
inline uint32_t ReadShmWord(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}
inline void StoreShmWord(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, 4);
}

} // namespace kestrix
