// `OEntryPoints`: the functions that messages may name. A message never carries a function's
// address; it carries the function's number in this process's table, and its receiver calls a
// function only when the number names one registered here for the same purpose (the function's
// type). Where a function's address lies proves nothing: no address read from shared memory is
// ever called.
//
//   void Deactivate(void* processor);
//   const OEntryPoint<void (*)(void*)> gDeactivateEntry(&Deactivate);   // namespace scope
//   OSendMessage(ODeactivate{.function = &Deactivate}, KGui, KAudio, 0); // sender
//   void Handle(const ODeactivate& message) {                            // handler (null when
//     if (message.function) message.function(processor);                // not registered here)
//   }
//
// Numbers follow the order of registration. Both processes of a shared area run one executable
// (the area checks its build marker), whose static initialisers register in one order, so a
// number names the same function in both, wherever the program was loaded. Each number also
// carries the function's distance from a function of this table, the same in every process of
// one build: a reader whose table differs (a registration made after start-up in one process
// only) refuses the number instead of calling another function.
//
// Thread-safety: any thread; registrations are serialised, look-ups take no lock. Lifetime: the
// table lives as long as the process; registrations are never removed.
#pragma once

#include <cstdint>

namespace kestrix {

class OEntryPoints {
public:
  static constexpr int32_t KCapacity = 4096;

  // What a message field holds for a function: its number + 1 (0 for none) and its distance from
  // the table's anchor function.
  struct TReference {
    uint64_t number;
    int64_t distance;
  };
  // The number written for a function that is not registered: no reader accepts it.
  static constexpr uint64_t KUnregistered = ~uint64_t{0};

  // Registers `function` for `purpose` (a function registered again keeps its number); its
  // number, or -1 when the table is full (logged).
  static int32_t SRegister(const void* function, const void* purpose);
  // The reference of a registered function; {0, 0} for null, KUnregistered (logged once) for a
  // function not registered for that purpose.
  static TReference SReferenceOf(const void* function, const void* purpose);
  // The function a reference names for `purpose`: true with it (null for {0, 0}); false with
  // null when it names no function registered for that purpose.
  [[nodiscard]] static bool SResolve(const TReference& reference, const void* purpose,
                                     const void*& function);
  // Whether `function` is registered for `purpose` (a function read from memory the other process
  // may write is called only then).
  static bool SIsRegistered(const void* function, const void* purpose);
  // The same in one 64-bit word, for a place of 8 bytes: the number + 1 in the low half, the low
  // half of the distance in the high half.
  static uint64_t SWordOf(const void* function, const void* purpose);
  [[nodiscard]] static bool SResolveWord(uint64_t word, const void* purpose, const void*& function);
  // The number of registered functions.
  static int32_t SCount();

  // Registers a function for the purpose of its type.
  template <typename Function> static int32_t SRegisterFunction(Function function) {
    return SRegister(reinterpret_cast<const void*>(function), SPurpose<Function>());
  }
  // The purpose of a function type: one key per type in this process.
  template <typename Function> static const void* SPurpose() { return &TPurpose<Function>::key; }

private:
  template <typename Function> struct TPurpose { static constexpr char key = 0; };
};

// Registers a function for messages of its type, at static initialisation.
template <typename Function> class OEntryPoint {
public:
  explicit OEntryPoint(Function function) { OEntryPoints::SRegisterFunction(function); }
};

} // namespace kestrix
