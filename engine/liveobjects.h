// `OLiveObjects`: the engine objects of this process that a message may name by address. Message
// queues lie in memory that another process can write, so a handler acts on an address from a
// message only when it is registered here under the kind the handler expects.
//
//   if (!OLiveObjects::SAdd(OLiveObjects::EKind::KScheduler, this)) ...   // table full: logged
//   auto* scheduler = OLiveObjects::SFind<OScheduler>(OLiveObjects::EKind::KScheduler, address);
//   OLiveObjects::SRemove(OLiveObjects::EKind::KScheduler, this);
//
// A fixed table of address words with the kind in the low three bits, hashed by address into
// buckets of 8 words; an entry goes into the first free word of its bucket or one of the next
// three, and a lookup reads those 32 words. Adding, removing and finding are lock-free and never
// allocate, so the audio thread may use them.
//
// Thread-safety: any thread. An object is added once and removed before it is destroyed; a lookup
// made meanwhile on another thread may or may not find it. Lifetime: the table lives as long as
// the process.
#pragma once

#include <cstdint>

namespace kestrix {

class OLiveObjects {
public:
  enum class EKind : uint32_t {
    KAudioTimeAllocator = 1,
    KScheduler = 2,
    KCalcPlan = 3,
    KHandleCell = 4,
    KEngineDomain = 5,
    KDomainManager = 6,
    KHostBufferProcessor = 7,
  };

  // Registers the object (8-byte aligned); false, logged once, when the table has no room for it.
  [[nodiscard]] static bool SAdd(EKind kind, const void* object);
  // Unregisters it; nothing when it is not registered.
  static void SRemove(EKind kind, const void* object);
  // Whether the address is a registered object of that kind.
  [[nodiscard]] static bool SContains(EKind kind, const void* address);
  // The address as the object registered there; null when none of that kind is.
  template <typename T> static T* SFind(EKind kind, void* address) {
    return SContains(kind, address) ? static_cast<T*>(address) : nullptr;
  }
};

} // namespace kestrix
