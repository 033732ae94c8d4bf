// The event-buffering manager, the inter-domain event queue and their thread messages.
#include "engine/processors/interdomaineventqueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/processing/enginedomain.h"
#include "engine/processors/processorholder.h"
#include "engine/time/scheduler.h"

namespace kestrix {
namespace {

// Passes events from one thread to another through a linked list, and makes and tunes the queues
// and their managers from thread messages. Append fills an element, links it behind the tail and
// marks the target domain; Peek follows the link after the dummy head, and Pop moves the head
// there. `next` is a plain field, so the code here reads and writes it through this atomic view.
// Announced rates add up in the manager, and UpdateAllocator turns the total into a number of
// reserved elements.
std::atomic_ref<TInterDomainEvent*> Link(TInterDomainEvent*& next) {
  return std::atomic_ref<TInterDomainEvent*>(next);
}

} // namespace

// The nearest scheduler with a domain decides, and those above it are not asked. A counter of
// 48000 with 128 rendered in the cycle gives 48128, so events sent at different points of one
// cycle can be told apart.
int64_t DomainSamplePosition(const OScheduler* scheduler) {
  for (; scheduler; scheduler = scheduler->ParentScheduler()) {
    if (const ISchedulerDomain* const domain = scheduler->Domain())
      return domain->SampleCounter() + domain->RenderedInCycle();
  }
  return 0;
}

// --- Manager -----------------------------------------------------------------------------------

OEventBufferingManager::OEventBufferingManager(OHandle* cell)
    : OHandleObject(cell),
      mAllocator(new OEventBufferingAllocator(KAllocatorName, KInitialElements)) {}

OEventBufferingManager::~OEventBufferingManager() {
  mAllocator->Release();
}

// A NaN or infinity would stay in the sum, and no later delta could bring it back to a finite
// total. A negative delta takes an announced rate back.
void OEventBufferingManager::AdjustMaxEventRate(double delta) {
  if (std::isfinite(delta))
    mTotalMaxEventRate.fetch_add(delta);
}

// A buffer of 512 at a total rate of 0.3 wants 153.6 elements, rounded up to 154.
int32_t OEventBufferingManager::RequiredElementCount(int32_t bufferSize) const {
  const double wanted = std::ceil(bufferSize * TotalMaxEventRate());
  // Written as a negation so that NaN, for which every ordered comparison is false, also gives 0.
  if (!(wanted > 0))
    return 0;
  // The limit is compared as a double before the cast, because converting a value outside the
  // int32_t range is undefined.
  return wanted >= KMaxElements ? KMaxElements : static_cast<int32_t>(wanted);
}

void OEventBufferingManager::UpdateAllocator(int32_t bufferSize) {
  mAllocator->Reserve(RequiredElementCount(bufferSize));
}

OEventBufferingManager* OEventBufferingManager::SFromHandle(const OHandle* cell) {
  return dynamic_cast<OEventBufferingManager*>(OHandleObject::SReadLive(cell));
}

// --- Queue -------------------------------------------------------------------------------------

LOInterDomainEventQueue::LOInterDomainEventQueue(OEventBufferingManager* manager,
                                                 OScheduler* source, OEngineDomain* target)
    : mAllocator(manager->Allocator()),
      mHead(static_cast<TInterDomainEvent*>(mAllocator->Allocate())), mTail(mHead), mSource(source),
      mTarget(target), mManager(manager) {
  // The destructor needs the allocator to free elements, and rate changes reach the manager
  // through the queue, so each gets a reference. The initializers above rely on the members'
  // declaration order: allocator, head, tail.
  mAllocator->AddRef();
  mManager->AddRef();
}

LOInterDomainEventQueue::~LOInterDomainEventQueue() {
  // Starts at the dummy head, so three waiting events mean four elements to free. The allocator is
  // released after the last of them.
  for (TInterDomainEvent* event = mHead; event;) {
    // Read before Free, because the allocator uses the same word for its own link.
    TInterDomainEvent* const next = Link(event->next).load(std::memory_order_acquire);
    mAllocator->Free(event);
    event = next;
  }
  mAllocator->Release();
  mManager->Release();
}

int64_t LOInterDomainEventQueue::SourcePosition() const {
  return DomainSamplePosition(mSource);
}

void LOInterDomainEventQueue::Append(void* target, const void* payload, int32_t length) {
  // The tail is null only when the constructor got no dummy head; then there is nothing to link
  // behind.
  auto* const event = mTail ? static_cast<TInterDomainEvent*>(mAllocator->Allocate()) : nullptr;
  if (event) {
    event->samplePosition = SourcePosition();
    event->beat = mSource ? mSource->CurrentBeatTime() : 0;
    event->target = target;
    // A length of 64 copies 40 bytes and -1 copies none; in that case the payload pointer is not
    // read.
    const auto bytes = static_cast<size_t>(std::clamp(length, 0, TInterDomainEvent::KPayloadBytes));
    if (bytes > 0)
      std::memcpy(event->payload, payload, bytes);
    // Elements are reused, so the remainder is cleared of an earlier event's bytes: 28 of them
    // after a length of 12.
    std::memset(event->payload + bytes, 0, sizeof event->payload - bytes);
    // The end of the list must be set before the element is linked, or the reader could follow a
    // stale link. Relaxed is enough, as the release store below publishes it with the other
    // fields.
    Link(event->next).store(nullptr, std::memory_order_relaxed);
    Link(mTail->next).store(event, std::memory_order_release);
    // The tail stays valid even when the queue is drained, since Pop frees an element only once it
    // has a successor.
    mTail = event;
  }
  if (mTarget)
    mTarget->Chains().MarkIncoming();
}

const TInterDomainEvent* LOInterDomainEventQueue::Peek() const {
  return mHead ? Link(mHead->next).load(std::memory_order_acquire) : nullptr;
}

// The popped event becomes the dummy head, so its memory lasts until the next successful Pop frees
// it.
void LOInterDomainEventQueue::Pop() {
  TInterDomainEvent* const first = const_cast<TInterDomainEvent*>(Peek());
  if (!first)
    return;
  TInterDomainEvent* const old = mHead;
  mHead = first;
  mAllocator->Free(old);
}

OInterDomainEventQueue::OInterDomainEventQueue(OHandle* cell, OEventBufferingManager* manager,
                                               OScheduler* source, OEngineDomain* target)
    : OHandleObject(cell), mImpl(new LOInterDomainEventQueue(manager, source, target)) {}

OInterDomainEventQueue::~OInterDomainEventQueue() {
  mImpl->Release();
}

OInterDomainEventQueue* OInterDomainEventQueue::SFromHandle(const OHandle* cell) {
  return dynamic_cast<OInterDomainEventQueue*>(OHandleObject::SReadLive(cell));
}

// --- Messages ----------------------------------------------------------------------------------

namespace {

// The manager a message names; null, logged once, when the handle holds none.
template <class M> OEventBufferingManager* ManagerOf(const M&, const OHandle* cell) {
  OEventBufferingManager* const manager = OEventBufferingManager::SFromHandle(cell);
  if (!manager) {
    static TLogOnce none;
    none.Log("%s names no event-buffering manager; dropped", M::KName);
  }
  return manager;
}

void HandleManagerCreate(const OEventBufferingManagerCreate& message) {
  if (OHandle* const cell = FreeCellOf(OEventBufferingManagerCreate::KName, message.manager))
    new OEventBufferingManager(cell);
}

void HandleUpdateAllocator(const OEventBufferingManagerUpdateAllocator& message) {
  if (OEventBufferingManager* const manager = ManagerOf(message, message.manager))
    manager->UpdateAllocator(message.bufferSize);
}

// This changes the total alone; elements are reserved for it at the next UpdateAllocator message.
void HandleAdjustMaxEventRate(const OEventBufferingManagerAdjustMaxEventRate& message) {
  if (OEventBufferingManager* const manager = ManagerOf(message, message.manager))
    manager->AdjustMaxEventRate(message.delta);
}

// The source scheduler and target domain are taken only when they live in this process; an
// address that names neither drops the message.
void HandleQueueCreate(const OInterDomainEventQueueCreate& message, bool named) {
  OHandle* const cell = FreeCellOf(OInterDomainEventQueueCreate::KName, message.queue);
  // Looked up before the joint test, so a missing manager is logged even when the cell is refused.
  OEventBufferingManager* const manager = ManagerOf(message, message.manager);
  if (!cell || !manager || !named)
    return;
  new OInterDomainEventQueue(cell, manager, message.source, message.target);
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OEventBufferingManagerCreate, &HandleManagerCreate>();
  ODeclareMessage<OEventBufferingManagerUpdateAllocator, &HandleUpdateAllocator>();
  ODeclareMessage<OEventBufferingManagerAdjustMaxEventRate, &HandleAdjustMaxEventRate>();
  ODeclareMessage<OInterDomainEventQueueCreate, &HandleQueueCreate>();
  return true;
}();

} // namespace
void OInterDomainEventQueueTraits::SAppendEvent(OInterDomainEventQueue* queue, void* target,
                                                const void* payload, int32_t length) {
  if (queue)
    queue->Impl()->Append(target, payload, length);
}

// Queues that share a manager add to one total: 0.5 from one and 0.25 from another make 0.75.
void OInterDomainEventQueueTraits::SAddToMaxEventRate(OInterDomainEventQueue* queue, double delta) {
  if (queue)
    queue->Impl()->Manager()->AdjustMaxEventRate(delta);
}

const TInterDomainEvent*
OInterDomainEventQueueTraits::SFirstEvent(const OInterDomainEventQueue* queue) {
  return queue ? queue->Impl()->Peek() : nullptr;
}

void OInterDomainEventQueueTraits::SPopEvent(OInterDomainEventQueue* queue) {
  if (queue)
    queue->Impl()->Pop();
}

} // namespace kestrix
