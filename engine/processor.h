// `OProcessor`: the base of the engine's processors, blocks of engine memory that the audio
// calculation calls every buffer, with the layout of their ports and the protocol through which
// the structure-building side wires them while the audio thread runs.
//
// Processors live in the block of an `OProcessorHolder` (engine/processorholder.h) and are named
// in thread messages ("OProcessor.<Operation>") by the holder's handle and a member's byte offset.
// A processor or port that the audio thread cannot see yet ("new") is written at once; changes to
// processors in use wait in the process-wide pending lists or in the engine's structure lists and
// are applied on the audio thread when the structure update is committed:
//
//   OProcessor::PostMemberChange(&member, value, false, false);   // idle side: queued
//   ...                                                           // audio thread:
//   "OProcessor.ProcessPendingMemberChanges", then "OProcessor.ClearPendingMemberChanges"
//
// Message fields come from memory another process can write: a function is called only when it
// lies in this program's code, a member offset must lie inside the processor's block, and a
// pointer to a port or connection array is used only while it is registered as live (the side
// that queued the message registered it). Refusals are logged once on "Internal Error".
//
// Thread-safety: the pending lists belong to one idle-side thread while a structure is built and
// to the audio thread while it is applied (the engine orders the two by its structure messages).
// Processors in use are changed only on the audio thread. Lifetime: the lists live as long as the
// process.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrix {

class OHandleObject;
class OProcessorHolder;
struct OHandle;
struct OMessageBody;

using TFloatEventFunc = void (*)(void* target, float value);
using TPointerEventFunc = void (*)(void* target, void* value);

// The buffer an out-port holds and the number of in-ports connected to it.
struct TAudioBufferOutPort {
  void* buffer;
  int32_t connectedInPorts;
};
static_assert(sizeof(TAudioBufferOutPort) == 16);

// Count 0: not connected; 1: `source` is the out-port; n >= 2: `source` is an engine-memory array
// of n out-port addresses.
struct TAudioBufferInPort {
  void* source;
  int32_t count;
};
static_assert(sizeof(TAudioBufferInPort) == 16);

// A connection slot of an event out-port.
template <typename Function> struct TEventSlot {
  void* target;
  Function function;
};

// n slots in engine memory (8 + 16n bytes).
template <typename Function> struct TEventConnectionArray {
  int32_t count;
  int32_t connected;
  TEventSlot<Function> slots[1];
};

// An event out-port, called as function(target, value). With n >= 2 slots it holds {itself, the
// fan-out function} and the connection array.
template <typename Function> struct TEventOutPort {
  void* target;
  Function function;
  TEventConnectionArray<Function>* connections;
};
using TFloatEventOutPort = TEventOutPort<TFloatEventFunc>;
using TPointerEventOutPort = TEventOutPort<TPointerEventFunc>;
static_assert(sizeof(TFloatEventOutPort) == 24);

// The record through which a processor changes its calc function: the function, the chain (the
// calc chain's handle object) whose entry calls it and that entry's index.
struct TChangeAudioFuncData {
  void* function;
  OHandleObject* chain;
  int32_t index;
};
static_assert(sizeof(TChangeAudioFuncData) == 24);

class OProcessor {
public:
  OProcessor() = default;
  OProcessor(const OProcessor&) = delete;
  OProcessor& operator=(const OProcessor&) = delete;
  // Called by the holder once the processor is placed in its block; nothing in the base.
  virtual void Placed() {}
  virtual ~OProcessor() = default;

  // The event functions that do nothing (the calc ones are the chains' OEmptyAudioFunc and
  // OEmptyAudioBufferFunc).
  static void SEmptyFloatEvent(void* target, float value);
  static void SEmptyPointerEvent(void* target, void* value);
  // The fan-out functions: every slot's function with (slot target, value), in slot order.
  static void SDispatchFloatEvent(void* port, float value);
  static void SDispatchPointerEvent(void* port, void* value);

  // The constant out-port unconnected in-ports point at (all zero, never written) and the
  // process-wide scratch out-port unconnected out-ports point at.
  static const TAudioBufferOutPort* SEmptyOutPort();
  static TAudioBufferOutPort* SScratchOutPort();

  // When `force` is off and the member already holds the value, nothing; when `isNew`, written at
  // once; else queued as a pending member change.
  static void PostMemberChange(void** member, void* value, bool isNew, bool force);
  // Binds the member to the record's payload (at once when new, else as a pending bind) and lists
  // the record's chain; `audioBuffer` picks the audio-buffer-func lists.
  static void PostBindChangeAudioFunc(void** member, TChangeAudioFuncData* record, bool isNew,
                                      bool audioBuffer);
  // Applies the binds of one kind (audio thread): each new record takes the function of the one
  // it replaces, its chain entry takes that function, the member points at it; then the listed
  // chains are committed.
  static void CommitPendingBinds(bool audioBuffer);
  // Every pending member change in order, then the audio-func binds, then the audio-buffer ones.
  static void SProcessPendingMemberChanges();
  static void SClearPendingMemberChanges();
  // The pending member changes, {member, new value} in arrival order (audio thread).
  static const std::vector<std::pair<void**, void*>>& SPendingMemberChanges();
  // The pending counts (for the engine's own checks).
  static int32_t SPendingMemberChangeCount();
  static int32_t SPendingBindCount(bool audioBuffer);
};

// Event out-port operations (for float and pointer ports alike).
template <typename Function>
void InitEventOutPort(TEventOutPort<Function>& port, int32_t count,
                      TEventConnectionArray<Function>* array);
// A connection array of n slots, each {none, empty function}; none for n < 2.
template <typename Function> TEventConnectionArray<Function>* NewEventConnectionArray(int32_t n);
template <typename Function>
void ConnectEventOutPort(TEventOutPort<Function>& port, int32_t index, Function function,
                         void* target);
template <typename Function>
void DisconnectEventOutPort(TEventOutPort<Function>& port, int32_t index);
template <typename Function>
bool IsEventOutPortConnectedTo(const TEventOutPort<Function>& port, int32_t index,
                               Function function, void* target);
// The number of connected slots of a port with a connection array (0 without one).
template <typename Function> int32_t ConnectedEventSlots(const TEventOutPort<Function>& port);

// Replaces an in-port's source (the old array freed when the old count was above 1).
void SetAudioBufferInPort(TAudioBufferInPort& port, void* source, int32_t count);

// Collects the out-ports of one in-port between the Begin and End connection messages.
class OAudioBufferInPortConnectionBuilder;

} // namespace kestrix
