// `OProcessor`: the base of the engine's processors, blocks of engine memory that the audio
// calculation calls every buffer, with the layout of their ports and the protocol through which
// the structure-building side wires them while the audio thread runs.
//
// Processors live in the block of an `OProcessorHolder` (engine/processors/processorholder.h) and
// are named in thread messages ("OProcessor.<Operation>") by the holder's handle and a member's
// byte offset. A processor or port that the audio thread cannot see yet ("new") is written at once;
// changes to processors in use wait in the process-wide pending lists or in the engine's structure
// lists and are applied on the audio thread when the structure update is committed:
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
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/messages/queues/declaredmessage.h"

namespace kestrix {

class OHandleObject;
class OProcessorHolder;
class OScheduler;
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

// --- Messages ------------------------------------------------------------------------------------
//
// The changes to processors that their holders send through the idle thread: functions to call
// with a processor, members to bind or bend (by a processor's handle and a byte offset into it),
// audio in-ports to connect between a begin and an end message, and out-ports to initialise and
// connect. A member that a message names directly is one a live holder exposed; a connection
// array one this process made and has not handed over.

template <class T> using OLiveMember = OLive<T, OLiveObjects::EKind::KProcessorMember>;
template <class T> using OLiveConnectionArray = OLive<T, OLiveObjects::EKind::KConnectionArray>;

// The name of a message of the float or the pointer event kind.
template <typename Function>
constexpr const char* OEventMessageName(const char* floatName, const char* pointerName) {
  return std::is_same_v<Function, TFloatEventFunc> ? floatName : pointerName;
}

struct OProcessorDeactivate {
  static constexpr const char* KName = "OProcessor.Deactivate";
  OHandle* processor = nullptr;
  void (*function)(void* processor) = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("ProcessorHandle", &OProcessorDeactivate::processor),
                      OMessageMember("DeactivateFunction", &OProcessorDeactivate::function));
  }
};

struct OProcessorNewScheduler {
  static constexpr const char* KName = "OProcessor.NewScheduler";
  OHandle* processor = nullptr;
  OLive<OScheduler, OLiveObjects::EKind::KScheduler> scheduler{};
  void (*function)(void* processor, void* scheduler) = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("ProcessorHandle", &OProcessorNewScheduler::processor),
                      OMessageMember("SchedulerPtr", &OProcessorNewScheduler::scheduler),
                      OMessageMember("NewSchedulerFunction", &OProcessorNewScheduler::function));
  }
};

struct OProcessorProcessPendingMemberChanges {
  static constexpr const char* KName = "OProcessor.ProcessPendingMemberChanges";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OProcessorClearPendingMemberChanges {
  static constexpr const char* KName = "OProcessor.ClearPendingMemberChanges";
  static constexpr auto SFields() { return std::tuple(); }
};

// Binds a change-audio-function record to a member (of an audio buffer function or not).
template <bool AudioBuffer> struct OProcessorPostBindChangeAudioFuncData {
  static constexpr const char* KName = AudioBuffer ? "OProcessor.PostBindChangeAudioBufferFuncData"
                                                   : "OProcessor.PostBindChangeAudioFuncData";
  OHandle* processor = nullptr;
  int32_t offset = 0;
  OHandle* record = nullptr;
  bool isNewProcessor = false;
  static constexpr auto SFields() {
    using M = OProcessorPostBindChangeAudioFuncData;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OffsetInBytes", &M::offset),
                      OMessageMember("ChangeAudioFuncHandle", &M::record),
                      OMessageMember("IsNewProcessor", &M::isNewProcessor));
  }
};

struct OProcessorPostBindRouteData {
  static constexpr const char* KName = "OProcessor.PostBindRouteData";
  OHandle* processor = nullptr;
  int32_t offset = 0;
  OHandle* route = nullptr;
  bool isNewProcessor = false;
  static constexpr auto SFields() {
    using M = OProcessorPostBindRouteData;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OffsetInBytes", &M::offset),
                      OMessageMember("RouteHandle", &M::route),
                      OMessageMember("IsNewProcessor", &M::isNewProcessor));
  }
};

// Points a member of one processor at an audio out-port member of another.
struct OProcessorPostBendAudioPort {
  static constexpr const char* KName = "OProcessor.PostBendAudioPort";
  OHandle* referencing = nullptr;
  int32_t pointerOffset = 0;
  OHandle* containing = nullptr;
  int32_t memberOffset = 0;
  bool isReferencingNew = false;
  bool force = false;
  static constexpr auto SFields() {
    using M = OProcessorPostBendAudioPort;
    return std::tuple(OMessageMember("ReferencingProcessorHandle", &M::referencing),
                      OMessageMember("OffsetOfPointer", &M::pointerOffset),
                      OMessageMember("ContainingProcessorPtr", &M::containing),
                      OMessageMember("OffsetOfMember", &M::memberOffset),
                      OMessageMember("IsReferencingProcessorNew", &M::isReferencingNew),
                      OMessageMember("ForceUpdate", &M::force));
  }
};

struct OProcessorPostBendUnconnectedAudioInPort {
  static constexpr const char* KName = "OProcessor.PostBendUnconnectedAudioInPort";
  OHandle* processor = nullptr;
  int32_t offset = 0;
  bool isNewProcessor = false;
  static constexpr auto SFields() {
    using M = OProcessorPostBendUnconnectedAudioInPort;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("Offset", &M::offset),
                      OMessageMember("IsProcessorNew", &M::isNewProcessor));
  }
};

struct OProcessorPostBendUnconnectedAudioOutPort {
  static constexpr const char* KName = "OProcessor.PostBendUnconnectedAudioOutPort";
  OHandle* processor = nullptr;
  int32_t offset = 0;
  bool isNewProcessor = false;
  bool force = false;
  static constexpr auto SFields() {
    using M = OProcessorPostBendUnconnectedAudioOutPort;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("Offset", &M::offset),
                      OMessageMember("IsProcessorNew", &M::isNewProcessor),
                      OMessageMember("ForceUpdate", &M::force));
  }
};

// Starts collecting the out-ports of an in-port in a builder made in a free cell.
struct OProcessorBeginConnectAudioBufferInPort {
  static constexpr const char* KName = "OProcessor.BeginConnectAudioBufferInPort";
  OHandle* builder = nullptr;
  OHandle* processor = nullptr;
  int32_t offset = 0;
  bool isNewProcessor = false;
  static constexpr auto SFields() {
    using M = OProcessorBeginConnectAudioBufferInPort;
    return std::tuple(OMessageMember("BuildConnectionHandle", &M::builder),
                      OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OffsetOfInPort", &M::offset),
                      OMessageMember("IsProcessorNew", &M::isNewProcessor));
  }
};

struct OProcessorPostConnectAudioBufferInPort {
  static constexpr const char* KName = "OProcessor.PostConnectAudioBufferInPort";
  OHandle* builder = nullptr;
  OHandle* outProcessor = nullptr;
  int32_t outPortOffset = 0;
  static constexpr auto SFields() {
    using M = OProcessorPostConnectAudioBufferInPort;
    return std::tuple(OMessageMember("BuildConnectionHandle", &M::builder),
                      OMessageMember("OutProcessorHandle", &M::outProcessor),
                      OMessageMember("OffsetOfOutPort", &M::outPortOffset));
  }
};

struct OProcessorEndConnectAudioBufferInPort {
  static constexpr const char* KName = "OProcessor.EndConnectAudioBufferInPort";
  OHandle* builder = nullptr;
  static constexpr auto SFields() {
    return std::tuple(
        OMessageMember("BuildConnectionHandle", &OProcessorEndConnectAudioBufferInPort::builder));
  }
};

// An in-port's new source: one out-port (or none), or an array of several.
struct OProcessorUpdateAudioBufferInPortSingle {
  static constexpr const char* KName = "OProcessor.UpdateAudioBufferInPortSingle";
  OLiveMember<TAudioBufferInPort> inPort{};
  OLiveMember<TAudioBufferOutPort> outPort{};
  static constexpr auto SFields() {
    using M = OProcessorUpdateAudioBufferInPortSingle;
    return std::tuple(OMessageMember("InPort", &M::inPort), OMessageMember("OutPort", &M::outPort));
  }
};

struct OProcessorUpdateAudioBufferInPortMultiple {
  static constexpr const char* KName = "OProcessor.UpdateAudioBufferInPortMultiple";
  OLiveMember<TAudioBufferInPort> inPort{};
  OLiveConnectionArray<void*> outPorts{};
  int32_t count = 0;
  static constexpr auto SFields() {
    using M = OProcessorUpdateAudioBufferInPortMultiple;
    return std::tuple(OMessageMember("InPort", &M::inPort),
                      OMessageMember("OutPorts", &M::outPorts),
                      OMessageMember("NumConnectedOutPorts", &M::count));
  }
};

// An audio out-port's count of connected in-ports, by offset, then (kept for the structure's
// beginning) by the exposed port.
struct OProcessorPostInitAudioBufferOutPort {
  static constexpr const char* KName = "OProcessor.PostInitAudioBufferOutPort";
  OHandle* processor = nullptr;
  int32_t offset = 0;
  int32_t count = 0;
  bool isPortNew = false;
  static constexpr auto SFields() {
    using M = OProcessorPostInitAudioBufferOutPort;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OffsetInBytes", &M::offset),
                      OMessageMember("NumConnectedInPorts", &M::count),
                      OMessageMember("IsPortNew", &M::isPortNew));
  }
};

struct OProcessorInitAudioBufferOutPort {
  static constexpr const char* KName = "OProcessor.InitAudioBufferOutPort";
  OLiveMember<TAudioBufferOutPort> port{};
  int32_t count = 0;
  static constexpr auto SFields() {
    return std::tuple(
        OMessageMember("PortPtr", &OProcessorInitAudioBufferOutPort::port),
        OMessageMember("NumConnectedInPorts", &OProcessorInitAudioBufferOutPort::count));
  }
};

// An event out-port's connections, by offset, then (kept for the structure's beginning) by the
// exposed port with the array made for it.
template <typename Function> struct OProcessorPostInitEventOutPort {
  static constexpr const char* KName = OEventMessageName<Function>(
      "OProcessor.PostInitFloatEventOutPort", "OProcessor.PostInitPointerEventOutPort");
  OHandle* processor = nullptr;
  int32_t offset = 0;
  int32_t count = 0;
  bool isPortNew = false;
  static constexpr auto SFields() {
    using M = OProcessorPostInitEventOutPort;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OffsetInBytes", &M::offset),
                      OMessageMember("NumConnectedInPorts", &M::count),
                      OMessageMember("IsPortNew", &M::isPortNew));
  }
};

template <typename Function> struct OProcessorInitEventOutPort {
  static constexpr const char* KName = OEventMessageName<Function>(
      "OProcessor.InitFloatEventOutPort", "OProcessor.InitPointerEventOutPort");
  OLiveMember<TEventOutPort<Function>> port{};
  int32_t count = 0;
  OLiveConnectionArray<TEventConnectionArray<Function>> array{};
  static constexpr auto SFields() {
    using M = OProcessorInitEventOutPort;
    return std::tuple(OMessageMember("PortPtr", &M::port),
                      OMessageMember("NumConnectedInPorts", &M::count),
                      OMessageMember("InfoPtr", &M::array));
  }
};

// Connects slot `index` of an event out-port to a target processor's function.
template <typename Function> struct OProcessorPostConnectEventOutPort {
  static constexpr const char* KName = OEventMessageName<Function>(
      "OProcessor.PostConnectFloatEventOutPort", "OProcessor.PostConnectPointerEventOutPort");
  OHandle* processor = nullptr;
  int32_t offset = 0;
  int32_t index = 0;
  OHandle* target = nullptr;
  Function function = nullptr;
  bool isPortNew = false;
  bool force = false;
  static constexpr auto SFields() {
    using M = OProcessorPostConnectEventOutPort;
    return std::tuple(
        OMessageMember("ProcessorHandle", &M::processor),
        OMessageMember("OffsetInBytes", &M::offset), OMessageMember("ConnectionIndex", &M::index),
        OMessageMember("TargetProcessorHandle", &M::target),
        OMessageMember(OEventMessageName<Function>("OnFloatEventFunc", "OnPointerEventFunc"),
                       &M::function),
        OMessageMember("IsPortNew", &M::isPortNew), OMessageMember("ForceReconnect", &M::force));
  }
};

template <typename Function> struct OProcessorNotifyConnect {
  static constexpr const char* KName = OEventMessageName<Function>(
      "OProcessor.NotifyConnectFloat", "OProcessor.NotifyConnectPointer");
  OHandle* processor = nullptr;
  int32_t outPortOffset = 0;
  int32_t index = 0;
  OHandle* target = nullptr;
  Function inPortFunction = nullptr;
  void (*afterConnect)(void* processor, void* port, int32_t index, void* target) = nullptr;
  static constexpr auto SFields() {
    using M = OProcessorNotifyConnect;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("OutPortOffset", &M::outPortOffset),
                      OMessageMember("ConnectionIndex", &M::index),
                      OMessageMember("TargetProcessorHandle", &M::target),
                      OMessageMember("InPortFunction", &M::inPortFunction),
                      OMessageMember("AfterConnectFunction", &M::afterConnect));
  }
};

template <typename Function> struct OProcessorNotifyDisconnect {
  static constexpr const char* KName = OEventMessageName<Function>(
      "OProcessor.NotifyDisconnectFloat", "OProcessor.NotifyDisconnectPointer");
  OHandle* processor = nullptr;
  int32_t outPortOffset = 0;
  int32_t index = 0;
  void (*beforeDisconnect)(void* processor, void* port, int32_t index) = nullptr;
  static constexpr auto SFields() {
    using M = OProcessorNotifyDisconnect;
    return std::tuple(OMessageMember("ProcessorPtr", &M::processor),
                      OMessageMember("OutPortOffset", &M::outPortOffset),
                      OMessageMember("ConnectionIndex", &M::index),
                      OMessageMember("BeforeDisconnectFunction", &M::beforeDisconnect));
  }
};

// Run or drop the deactivations and disconnect notifications held back on the idle thread.
struct OProcessorProcessPendingDeactivateMessages {
  static constexpr const char* KName = "OProcessor.ProcessPendingDeactivateMessages";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OProcessorClearPendingDeactivateMessages {
  static constexpr const char* KName = "OProcessor.ClearPendingDeactivateMessages";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OProcessorProcessPendingDisconnectNotifications {
  static constexpr const char* KName = "OProcessor.ProcessPendingDisconnectNotifications";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OProcessorClearPendingDisconnectNotifications {
  static constexpr const char* KName = "OProcessor.ClearPendingDisconnectNotifications";
  static constexpr auto SFields() { return std::tuple(); }
};

} // namespace kestrix
