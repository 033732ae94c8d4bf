// Inter-domain event queues: how an event that a processor of one engine domain sends reaches a
// processor of another domain, which calculates on another thread.
//
// `OEventBufferingManager` owns the elements every queue of a structure takes its events from (an
// audio-time allocator named "EventBuffering" of 72-byte elements) and adds up the maximum event
// rates (events per sample frame) that the queues' writers announce, so that the engine can size
// the allocator for its buffer size. `OInterDomainEventQueue` is one queue: a linked list with a
// dummy head, written by the source domain's thread and read by the target domain's thread.
//
//   "OEventBufferingManager.Create" {Handle}
//   "OInterDomainEventQueue.Create" {Handle, EventBufferingManagerHandle, SourceScheduler,
//                                    TargetDomain}
//   queue->Impl()->Append(reader, payload, 40);           // source domain's thread
//   while (const TInterDomainEvent* event = queue->Impl()->Peek()) {   // target domain's thread
//     ...; queue->Impl()->Pop();
//   }
//
// An appended event carries the source domain's sample position and its scheduler's beat time;
// the target domain is marked so that its incoming event processors look at their queues in its
// next cycle. With no element free the event is dropped (the target is marked all the same).
//
// The queue takes no lock: only the source thread appends (an element is filled, then linked
// behind the tail with a release store) and only the target thread peeks and pops (it follows
// links with acquire loads and gives back only the old dummy head, which the writer no longer
// touches). Elements come from and go back to the lock-free allocator.
//
// Thread-safety: as above for Append, Peek and Pop; the messages, the manager's rate and the
// allocator's sizing run on the engine thread that handles them. Lifetime: handle objects with
// reference counts; a queue keeps its manager and the allocator alive, and gives its elements
// back when it goes. The source scheduler and target domain must outlive the queue (the structure
// that made them takes them apart in that order).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/messages/audio/audiotimeallocator.h"
#include "engine/messages/heap/object.h"
#include "engine/processing/enginedomain.h"

namespace kestrix {

class OEngineDomain;
class OInterDomainEventQueue;
class OScheduler;

// One queued event, an element of the manager's allocator; its first word links it to the next
// (the allocator's link while it is free).
struct TInterDomainEvent {
  static constexpr int32_t KPayloadBytes = 40;

  TInterDomainEvent* next;
  // The source domain's sample position when the event was sent.
  int64_t samplePosition;
  // The source scheduler's beat time when the event was sent.
  double beat;
  // The reader's receiving object.
  void* target;
  uint8_t payload[KPayloadBytes];
};
static_assert(sizeof(TInterDomainEvent) == 72);

using OEventBufferingAllocator = OUntypedAudioTimeAllocator<72>;

class OEventBufferingManager : public OHandleObject {
public:
  static constexpr int32_t KInitialElements = 1024;
  // The most elements a buffer size and rate can ask for (80 MiB of events).
  static constexpr int32_t KMaxElements = 1 << 20;
  static constexpr const char* KAllocatorName = "EventBuffering";

  explicit OEventBufferingManager(OHandle* cell);
  ~OEventBufferingManager() override;

  OEventBufferingAllocator* Allocator() const { return mAllocator; }
  // The sum of the announced maximum event rates (events per sample frame).
  double TotalMaxEventRate() const { return mTotalMaxEventRate.load(); }
  // Adds `delta` to the total; a delta that is not a finite number changes nothing.
  void AdjustMaxEventRate(double delta);
  // ceil(buffer size x total rate), 0 for no size or rate, at most KMaxElements.
  int32_t RequiredElementCount(int32_t bufferSize) const;
  // Grows the allocator to the elements a buffer of that size needs, when it has fewer.
  void UpdateAllocator(int32_t bufferSize);

  // The manager a handle from a message names; null unless the cell is live and holds one.
  static OEventBufferingManager* SFromHandle(const OHandle* cell);

private:
  OEventBufferingAllocator* mAllocator;
  std::atomic<double> mTotalMaxEventRate{0};
};

// The queue operations through which the inter-domain event queue and the processors at its two
// ends reach a queue they hold; a null queue does nothing and
// has no event.
class OInterDomainEventQueueTraits {
public:
  // Source thread: appends an event for the target with min(length, 40) payload bytes.
  static void SAppendEvent(OInterDomainEventQueue* queue, void* target, const void* payload,
                           int32_t length);
  // Adds `delta` to the total maximum event rate of the manager whose elements the queue takes.
  static void SAddToMaxEventRate(OInterDomainEventQueue* queue, double delta);
  // Target thread: the first waiting event (the one after the dummy head); null when none waits.
  static const TInterDomainEvent* SFirstEvent(const OInterDomainEventQueue* queue);
  // Target thread: gives the dummy head back to its allocator; the first event takes its place.
  static void SPopEvent(OInterDomainEventQueue* queue);
};

// The queue itself, owned by its handle object.
class LOInterDomainEventQueue : public OObject2, public OInterDomainEventQueueTraits {
public:
  // A queue of the manager's elements from the source scheduler's domain to the target domain
  // (either may be null). When the allocator has no element for the dummy head, the queue drops
  // every event.
  LOInterDomainEventQueue(OEventBufferingManager* manager, OScheduler* source,
                          OEngineDomain* target);
  ~LOInterDomainEventQueue() override;

  // Source thread: queues min(length, 40) payload bytes for the target (the rest zero).
  void Append(void* target, const void* payload, int32_t length);
  // Target thread: the first waiting event; null when none waits.
  const TInterDomainEvent* Peek() const;
  // Target thread: the first waiting event becomes the dummy head, the old one goes back.
  void Pop();

  OEventBufferingManager* Manager() const { return mManager; }
  OScheduler* SourceScheduler() const { return mSource; }
  OEngineDomain* TargetDomain() const { return mTarget; }

private:
  int64_t SourcePosition() const;

  OEventBufferingAllocator* mAllocator;
  TInterDomainEvent* mHead;
  TInterDomainEvent* mTail;
  OScheduler* mSource;
  OEngineDomain* mTarget;
  OEventBufferingManager* mManager;
};

// The handle object of a queue.
class OInterDomainEventQueue : public OHandleObject {
public:
  OInterDomainEventQueue(OHandle* cell, OEventBufferingManager* manager, OScheduler* source,
                         OEngineDomain* target);
  ~OInterDomainEventQueue() override;

  LOInterDomainEventQueue* Impl() const { return mImpl; }

  // The queue a handle from a message names; null unless the cell is live and holds one.
  static OInterDomainEventQueue* SFromHandle(const OHandle* cell);

private:
  LOInterDomainEventQueue* mImpl;
};

// The sample position of the domain a scheduler (or the first of its parents that has one)
// renders; 0 without one.
int64_t DomainSamplePosition(const OScheduler* scheduler);

// The messages that make event-buffering managers and inter-domain queues on the idle thread and
// tune a manager: its allocator for a buffer size, its maximum event rate by a difference.
struct OEventBufferingManagerCreate {
  static constexpr const char* KName = "OEventBufferingManager.Create";
  OHandle* manager = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OEventBufferingManagerCreate::manager));
  }
};

struct OEventBufferingManagerUpdateAllocator {
  static constexpr const char* KName = "OEventBufferingManager.UpdateAllocator";
  OHandle* manager = nullptr;
  int32_t bufferSize = 0;
  static constexpr auto SFields() {
    using M = OEventBufferingManagerUpdateAllocator;
    return std::tuple(OMessageMember("Handle", &M::manager),
                      OMessageMember("BufferSize", &M::bufferSize));
  }
};

struct OEventBufferingManagerAdjustMaxEventRate {
  static constexpr const char* KName = "OEventBufferingManager.AdjustMaxEventRate";
  OHandle* manager = nullptr;
  double delta = 0;
  static constexpr auto SFields() {
    using M = OEventBufferingManagerAdjustMaxEventRate;
    return std::tuple(OMessageMember("Handle", &M::manager), OMessageMember("Delta", &M::delta));
  }
};

// A queue in a free cell from a source scheduler to a target domain, buffered by a manager.
struct OInterDomainEventQueueCreate {
  static constexpr const char* KName = "OInterDomainEventQueue.Create";
  OHandle* queue = nullptr;
  OHandle* manager = nullptr;
  OLiveScheduler source{};
  OLiveDomain target{};
  static constexpr auto SFields() {
    using M = OInterDomainEventQueueCreate;
    return std::tuple(OMessageMember("Handle", &M::queue),
                      OMessageMember("EventBufferingManagerHandle", &M::manager),
                      OMessageMember("SourceScheduler", &M::source),
                      OMessageMember("TargetDomain", &M::target));
  }
};

} // namespace kestrix
