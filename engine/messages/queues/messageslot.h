// `OMessageSlot`: a pointer-sized place of this process that a message names for its handler to
// write an answer into ("OEngineDomain.Create") or to exchange a pointer with (the sample-rate
// listener of "OUpdateStructureBegin"). Message queues lie in memory that another process can
// write, so a handler reads or writes through an address from a message only when it is a slot
// that a sender of this process made and that still lives, never any other memory it names.
//
//   OMessageSlot slot;
//   OSendMessage(OEngineDomainCreate{.scheduler = scheduler, .result = &slot}, ...);
//   ... the handler: its live-object field of the slot kind gives the slot (null for any other
//       address), then slot->Exchange(domain) ...
//   OEngineDomain* domain = OEngineDomain::SFindLive(slot.Value());
//
// Thread-safety: the slot is made and destroyed by its sender, which keeps it until the handler
// ran; Exchange and Value from any thread.
#pragma once

#include <atomic>

namespace kestrix {

class OMessageSlot {
public:
  // A slot that holds `value`, registered as a live slot of this process.
  explicit OMessageSlot(void* value = nullptr);
  ~OMessageSlot();
  OMessageSlot(const OMessageSlot&) = delete;
  OMessageSlot& operator=(const OMessageSlot&) = delete;

  // The address a message carries to name the slot.
  void* Address() { return this; }
  // What the slot holds now.
  void* Value() const { return mValue.load(std::memory_order_acquire); }
  // Puts `value` into the slot; what it held before.
  void* Exchange(void* value) { return mValue.exchange(value, std::memory_order_acq_rel); }

private:
  std::atomic<void*> mValue;
};

} // namespace kestrix
