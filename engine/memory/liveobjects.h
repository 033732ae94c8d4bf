// `OLiveObjects`: the engine objects of this process that a message may name by address. Message
// queues lie in memory that another process can write, so a handler acts on an address from a
// message only when it is registered here under the kind the handler expects.
//
//   if (!OLiveObjects::SAdd(OLiveObjects::EKind::KScheduler, this)) ...   // table full: logged
//   auto* scheduler = OLiveObjects::SFind<OScheduler>(OLiveObjects::EKind::KScheduler, address);
//   OLiveObjects::SRemove(OLiveObjects::EKind::KScheduler, this);
//
// A fixed table of words, each an address with its kind in the top byte (user-space addresses
// stay below 2^56, so the two never overlap and every kind has the whole address range), hashed
// by address into buckets of 8 words; an entry goes into the first free word of its bucket or one
// of the next three, and a lookup reads those 32 words. Adding, removing and finding are lock-free
// and never allocate, so the audio thread may use them.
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
    // A member of a live processor (a port) that a message queued for the audio thread names.
    KProcessorMember = 8,
    // A connection array made for a port and not yet handed to it.
    KConnectionArray = 9,
    // A place a sender made for a message's handler to write or exchange a pointer (OMessageSlot).
    KMessageSlot = 10,
    // The engine root installed in this process (OEngine::SCurrent).
    KEngine = 11,
    // One of the four delete queues of the process, which a flush message names.
    KDeleteQueue = 12,
  };

  // Registers the object (8-byte aligned, below 2^56); false, logged once, when the table has no
  // room for it.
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
