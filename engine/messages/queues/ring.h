// Ring queues: single-reader ring buffers in handle memory that any number of writers, in either
// process, fill without a lock.
//
// A ring holds entries one after another: a 4-byte header (size in bits 31..2, status in bits
// 1..0: 0 reserved, 1 committed, 2 consumed; -1 marks a wrap to offset 0; 0 means no entry yet)
// and the payload, a message body. Writers reserve by compare-and-swap on the 64-bit write word
// {position, generation}, own the space until they commit, and publish the body with the header's
// release store. The reader hands committed entries on in reservation order (an uncommitted
// entry holds back the later ones), copies each out of the ring once (its type word read once, its
// size bounded by the entry), releases the entry and hands the copy to its handler: the space is
// zeroed before the release word moves, so reserved space is always zero. No message is handed
// out in place, where the other process could still change it.
//
//   void* payload = ring.Reserve(n);                // any thread; null when full
//   ...write the body...; ring.Commit(payload);
//   ring.RunAll();                                  // the receiving thread: every handler
//
// A damaged ring (a header that points outside, a status out of order) raises the engine
// exception with the texts "Queue is corrupt.", "Size of pMessage is non-positive.", "Status of
// pMessage is not new.", "Allocated space not zeroed." or "Size not divisible by 4". A message
// without a handler in this process is released and logged once on "Internal Error".
//
// Thread-safety: reserve, commit and discard on any thread; pop, run and release only on the
// receiving thread. The control record lies in the queue pool (queuepool.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"

namespace kestrix {

// Called with the queue's user value and the message type's name when a handler throws.
using OQueueErrorFunction = void (*)(uint64_t userValue, const char* typeName);

// A message taken out of a ring: a copy of its entry's payload, read once, which the other process
// can no longer change. The engine's bodies fit the room inside; a larger one takes a heap block.
// Lives on the reader's stack; not copyable.
class ORingMessage {
public:
  ORingMessage() = default;
  ORingMessage(const ORingMessage&) = delete;
  ORingMessage& operator=(const ORingMessage&) = delete;

  // The copied body, its cursor at 0; null before a message was taken.
  OMessageBody* Body() { return mBytes > 0 ? reinterpret_cast<OMessageBody*>(mPlace) : nullptr; }
  // The bytes copied: the body's type and cursor words and the data that its entry holds.
  int32_t Bytes() const { return mBytes; }

private:
  friend struct ORingQueue;
  static constexpr int32_t KInline = 512;

  // Copies `bytes` from an entry's payload; fewer than 4 hold no body.
  void CopyFrom(const char* payload, int32_t bytes);

  alignas(16) char mInline[KInline];
  std::unique_ptr<char[]> mHeap;
  char* mPlace = mInline;
  int32_t mBytes = 0;
};

// The pending count of a ring: committed messages not yet handled. A writing thread counts its
// commits in the stripe its process gave it, a line that other writers seldom take, so that a
// commit neither waits for a line that the writers keep taking nor takes one away; the reader
// counts the handled messages on a line of their own. The pending count is the sum of the
// stripes less the handled count.
struct TPendingCount {
  static constexpr size_t KLine = 64;
  static constexpr int32_t KStripes = 8;

  // Counts a commit (any thread).
  void Increment();
  // Counts a handled message (the reader).
  void Decrement();
  int32_t Load() const;

  uint32_t handled;
  char apartFromHandled[KLine - 4];
  struct TStripe {
    uint32_t committed;
    char apart[KLine - 4];
  } stripes[KStripes];
};

// The control record of one ring. Its groups of words lie at least a cache line apart, so that
// no thread's writes take away a line that others keep reading: the buffer's handle and size
// (read by everyone, never changed), the read cursor (the reader's alone), the write word (every
// writer), the release word (written by the reader once per batch, read by every writer) and the
// pending count. The fields keep their order.
struct ORingQueue {
  static constexpr uint32_t KWrapMarker = 0xFFFFFFFF;
  static constexpr size_t KLine = 64;

  uint32_t bufferHandle;
  int32_t bufferSize;
  char apartFromBuffer[KLine + 8];
  // Changed as one 16-byte value: the address of the handle word and the reader's position.
  struct alignas(16) TReadCursor {
    uint32_t* handleWord;
    int32_t position;
    int32_t unused;
  } readCursor;
  char apartFromReadCursor[KLine];
  uint64_t writeWord;
  char apartFromWriteWord[KLine];
  uint64_t releaseWord;
  // 1 while the reader runs the ring; a byte, not a bool, since the other process may write any
  // value into it.
  uint8_t busy;
  char apartFromReleaseWord[KLine];
  TPendingCount pending;
  int32_t highWater;
  uint64_t errorUserValue;
  // The error callback as an entry-point word (engine/messages/queues/entrypoints.h); 0 for none.
  uint64_t errorFunction;

  // A zero ring of `bytes` (a multiple of 4, at least 16) in handle memory; false when none.
  [[nodiscard]] bool Create(int32_t bytes);
  void Free();

  // Room for an entry of n + 4 bytes; the payload, or null when the ring is full.
  void* Reserve(int32_t n);
  // Commit and Discard take a payload that Reserve of this ring returned and that was neither
  // committed nor discarded yet.
  void Commit(void* payload);
  void Discard(void* payload);
  // Copies the next committed message out of the ring and marks its entry consumed (reader
  // only); false when there is none, after freeing every consumed entry from the release
  // position on. The consumed entries are freed together once they span a sixteenth of the ring
  // (4 KiB at most), and whenever a take finds nothing, so that the writers see the release word
  // change once per batch instead of once per message and the reader zeroes lines that the
  // writers are not filling.
  [[nodiscard]] bool Take(ORingMessage& message);
  // Handles the next committed message and frees its entry; false when there was none.
  bool RunOne();
  // Handles every committed message.
  void RunAll();
  bool IsIdle() const { return pending.Load() == 0; }
  void Positions(int32_t& write, int32_t& release) const;
  int32_t HighWater() const;
  void ResetHighWater();
  void SetErrorCallback(uint64_t userValue, OQueueErrorFunction function);

  // This process's address of the buffer; null when not mapped here, or when the handle and size
  // (words that the other process can write) do not name a block inside a segment mapped here.
  char* Buffer() const;

private:
  // The type of the last message a run handed on, with its body size and handler, so that a
  // run of messages of one type looks the registry up once.
  struct TLastType {
    int32_t type = -1;
    int32_t bodySize = -1;
    OMessageHandler handler = nullptr;
  };
  // A popped entry: its payload (null when none), its position, and its size as checked at the
  // pop (read once).
  struct TEntry {
    OMessageBody* body;
    int32_t position;
    int32_t bytes;
  };
  // The next committed entry, in the buffer and size that View gave; null when none, after
  // freeing every consumed entry.
  TEntry PopEntry(char* buffer, int32_t size);
  // Marks the popped entry at `position` of `bytes` consumed, and frees the consumed entries
  // once they span a batch.
  void ReleaseEntry(char* buffer, int32_t size, int32_t position, int32_t bytes);
  // Take, in the buffer and size that View gave.
  bool TakeEntry(char* buffer, int32_t size, ORingMessage& message);
  // Takes the next committed message out of the ring (its entry may stay unfreed until the
  // batch is full or a take finds nothing) and hands the copy to its handler; false when there
  // was none.
  bool RunNext(char* buffer, int32_t size, ORingMessage& message, TLastType& last);
  // Zeroes every consumed entry (and wrap marker) from the release position on, then publishes
  // the position past them.
  void FreeConsumed(char* buffer, int32_t size);
  // The buffer and its size, each read once and checked (see Buffer); false when there is none.
  [[nodiscard]] bool View(char*& buffer, int32_t& size) const;
  // The header word of a payload that Reserve handed out, checked for a new entry, and the header
  // it read.
  static std::atomic_ref<uint32_t> NewHeader(void* payload, uint32_t& header);
};
} // namespace kestrix
