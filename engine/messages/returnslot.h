// `OReturnSlot`: the place where a message that answers with an address ("OEngineDomain.Create")
// writes its answer. Message queues lie in memory that another process can write, so a handler
// writes an answer only into a slot that a sender of this process made and that still lives,
// never to another address that a message names.
//
//   OReturnSlot slot;
//   message.Body()->WritePointer(scheduler).WritePointer(slot.Address());
//   ... the handler calls OReturnSlot::SWrite(body->ReadPointer(), domain) ...
//   OEngineDomain* domain = OEngineDomain::SFindLive(slot.Value());
//
// Thread-safety: the slot is made and destroyed by its sender; SWrite and Value from any thread.
#pragma once

#include <atomic>

namespace kestrix {

class OReturnSlot {
public:
  // A slot that holds null, registered as a live slot of this process.
  OReturnSlot();
  ~OReturnSlot();
  OReturnSlot(const OReturnSlot&) = delete;
  OReturnSlot& operator=(const OReturnSlot&) = delete;

  // The address a message carries to name the slot.
  void* Address() { return this; }
  // The answer written last; null before any.
  const void* Value() const { return mValue.load(std::memory_order_acquire); }
  // Writes the answer into the slot at the address; false, and nothing written, when the address
  // is no live slot of this process.
  [[nodiscard]] static bool SWrite(void* address, const void* value);

private:
  std::atomic<const void*> mValue{nullptr};
  bool mRegistered;
};

} // namespace kestrix
