// The "OProcessor." thread messages: member changes, binds, port connections and the lists of
// deactivations and disconnect notifications put aside on the idle thread; and the in-port
// connection builder they use.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/enginedomain.h"
#include "engine/processors/processor.h"
#include "engine/processors/processorholder.h"

namespace kestrix {
namespace {

// A message list that may be added to while it runs: a run takes the list and starts a new one.
class TAlternatingList {
public:
  void Add(const OMessageBody& body) { mLists[mCurrent].Add(body); }
  // The index flips before the run, so Add never touches the list being walked. With mCurrent 0,
  // list 0 runs while handlers add to list 1. Only list 0 is cleared, and what was added waits for
  // the next call.
  void RunAndClear() {
    const int32_t running = mCurrent;
    mCurrent ^= 1;
    mLists[running].Run();
    mLists[running].Clear();
  }
  // Empties only the list that takes additions. Called from a message that is being run, it leaves
  // the running list alone.
  void Clear() { mLists[mCurrent].Clear(); }
  int32_t Count() const { return mLists[mCurrent].Count(); }

private:
  OThreadMessageList mLists[2];
  int32_t mCurrent = 0;
};

// The deactivations and disconnect notifications put aside on the idle thread.
TAlternatingList& PendingDeactivations() {
  // Built on first use, so it does not depend on the order in which the program's static objects
  // are initialized.
  static TAlternatingList list;
  return list;
}

TAlternatingList& PendingDisconnections() {
  static TAlternatingList list;
  return list;
}

// --- Message field checks ----------------------------------------------------------------------

// The array now belongs to the port it was handed to; a later message naming it is dropped.
void HandOverConnectionArray(void* array) {
  OLiveObjects::SRemove(OLiveObjects::EKind::KConnectionArray, array);
}

// Registration is what lets a queued message name the array. It lasts until
// HandOverConnectionArray removes it, when the message is handled.
void KeepConnectionArray(void* array) {
  if (array)
    static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KConnectionArray, array));
}

// The engine's list of messages run when the next structure update begins or ends.
void KeepForStructure(const OMessageBody& body, bool atBegin) {
  IEngineDomainHost* const engine = OEngineDomain::SHost();
  if (!engine) {
    static TLogOnce noEngine;
    noEngine.Log("%s has no engine to wait in; dropped", OMessageRegistry::STypeName(body.type));
    return;
  }
  if (atBegin)
    engine->StructureBeginList().Add(body);
  else
    engine->StructureEndList().Add(body);
}

bool OnAudioIdleThread() {
  return IsCurrentThreadOfKind(KAudioIdle);
}

// A message of this process for the structure-begin list.
template <class Message> void KeepNewForStructureBegin(const Message& message) {
  // For handlers that must defer a follow-up message of their own making, as opposed to
  // KeepUntilStructureBegins, which defers the message that came in. Without a body the change is
  // dropped with no log.
  OLocalMessage local(OMessageWrapper::SDefaultReallocator(), OMessageIdOf<Message>());
  if (!local.Body())
    return;
  OWriteMessage(*local.Body(), message);
  KeepForStructure(*local.Body(), true);
}

} // namespace

// --- The connection builder ---------------------------------------------------------------------

class OAudioBufferInPortConnectionBuilder : public OHandleObject {
public:
  // Created by the Begin message, filled by each PostConnect message and used up by the End
  // message. `immediate` carries isNewProcessor: the in-port of a new processor is set directly,
  // that of an existing one through the structure-begin list.
  OAudioBufferInPortConnectionBuilder(OHandle* cell, TAudioBufferInPort* inPort, bool immediate)
      : OHandleObject(cell), mInPort(inPort), mImmediate(immediate) {}

  void Add(void* outPort) { mOutPorts.push_back(outPort); }

  // The number of collected ports picks the form. None gives a null source with count 0, one gives
  // the port's own address with count 1, and two or more give an array of addresses with their
  // count. The count therefore tells SetAudioBufferInPort whether its pointer is a port or an
  // array.
  void Finish() {
    const auto n = static_cast<int32_t>(mOutPorts.size());
    if (n >= 2) {
      // The array has to come from EngineNewArray: HandleUpdateInPortMultiple reads the size
      // stored in front of it and may free it with EngineDeleteArray. It is a copy, as mOutPorts
      // goes away with the builder.
      auto* const array = static_cast<void**>(EngineNewArray(sizeof(void*) * mOutPorts.size()));
      std::copy(mOutPorts.begin(), mOutPorts.end(), array);
      if (mImmediate) {
        SetAudioBufferInPort(*mInPort, array, n);
        return;
      }
      // From here the queued message is the only thing that knows the array, so it is registered
      // before the message is put in the list.
      KeepConnectionArray(array);
      KeepNewForStructureBegin(OProcessorUpdateAudioBufferInPortMultiple{
          .inPort = mInPort, .outPorts = array, .count = n});
      return;
    }
    void* const source = n == 1 ? mOutPorts.front() : nullptr;
    if (mImmediate) {
      SetAudioBufferInPort(*mInPort, source, n);
      return;
    }
    // This message has no count field. HandleUpdateInPortSingle works it out again as 1 for a port
    // and 0 for null.
    KeepNewForStructureBegin(OProcessorUpdateAudioBufferInPortSingle{
        .inPort = mInPort, .outPort = static_cast<TAudioBufferOutPort*>(source)});
  }

private:
  // This address and those in mOutPorts point into processor blocks that the builder does not own
  // or keep alive. They went through ExposeMember, so they stay registered as live only while
  // their holders exist.
  TAudioBufferInPort* mInPort;
  std::vector<void*> mOutPorts;
  bool mImmediate;
};

// --- Messages
// -------------------------------------------------------------------------------------

namespace {

// The holder and member a message names by handle and offset; null (logged) when either is bad.
template <class M>
void* MemberOf(const M&, const OHandle* cell, int32_t offset, int32_t bytes,
               OProcessorHolder** holderOut = nullptr) {
  // The message argument serves only to deduce M, which supplies the name for the log. As a
  // template, each message type has its own TLogOnce, so one type's report does not silence
  // another's. *holderOut is written even when null, so callers may use it only after a non-null
  // result.
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  if (holderOut)
    *holderOut = holder;
  if (!holder) {
    static TLogOnce noHolder;
    noHolder.Log("%s names no live processor; dropped", M::KName);
    return nullptr;
  }
  return holder->MemberAt(offset, bytes);
}

// The silent counterpart of MemberOf: null means a dead handle, another kind of object or a holder
// with no processor placed, and nothing is logged.
OProcessor* ProcessorOf(const OHandle* cell) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  return holder ? holder->Processor() : nullptr;
}

// The handle is resolved when the message is handled, not when it was put aside. A processor whose
// holder went away while the message waited is skipped.
void HandleDeactivate(const OProcessorDeactivate& message) {
  OProcessor* const processor = ProcessorOf(message.processor);
  if (message.function && processor)
    message.function(processor);
}

// On the idle thread, a deactivation waits in the pending list.
bool KeepDeactivationOnIdle(const OMessageBody& body) {
  // True reports that the message was put aside, so its handler does not run now. False, on the
  // other threads, lets it run at once.
  if (OnAudioIdleThread()) {
    PendingDeactivations().Add(body);
    return true;
  }
  return false;
}

void HandleNewScheduler(const OProcessorNewScheduler& message, bool named) {
  OProcessor* const processor = ProcessorOf(message.processor);
  if (named && message.function && processor)
    message.function(processor, message.scheduler);
}

// On the idle thread, a message waits for the start of the next structure update.
bool KeepUntilStructureBegins(const OMessageBody& body) {
  if (OnAudioIdleThread()) {
    KeepForStructure(body, true);
    return true;
  }
  return false;
}

void HandleProcessPendingMemberChanges(const OProcessorProcessPendingMemberChanges&) {
  OProcessor::SProcessPendingMemberChanges();
}

void HandleClearPendingMemberChanges(const OProcessorClearPendingMemberChanges&) {
  OProcessor::SClearPendingMemberChanges();
}

template <bool AudioBuffer>
void HandleBindChangeAudioFunc(const OProcessorPostBindChangeAudioFuncData<AudioBuffer>& message) {
  auto* const record =
      dynamic_cast<OChangeAudioFuncRecord*>(OHandleObject::SReadLive(message.record));
  // Looked up before the record is tested, so a bad offset is logged even if the record is missing
  // too. The size checked is that of one pointer, because the member is overwritten as a void*.
  void* const member = MemberOf(message, message.processor, message.offset, sizeof(void*));
  if (!member || !record)
    return;
  OProcessor::PostBindChangeAudioFunc(static_cast<void**>(member), record->Data(),
                                      message.isNewProcessor, AudioBuffer);
}

void HandleBindRouteData(const OProcessorPostBindRouteData& message) {
  // The route is not tested: a handle without a payload posts a null pointer to the member. The
  // last argument, which the audio port handlers fill from message.force or with false, is always
  // true here.
  void* const route = PayloadOfHandle(message.route);
  if (void* const member = MemberOf(message, message.processor, message.offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member), route, message.isNewProcessor, true);
}

void HandleBendAudioPort(const OProcessorPostBendAudioPort& message) {
  // Two blocks are involved: the pointer being changed lies in the referencing processor, the port
  // it will point to in the containing one. Each offset is checked against its own block, and both
  // lookups run before the test so that each can log its fault.
  void* const member = MemberOf(message, message.referencing, message.pointerOffset, sizeof(void*));
  void* const target =
      MemberOf(message, message.containing, message.memberOffset, sizeof(TAudioBufferOutPort));
  if (member && target)
    OProcessor::PostMemberChange(static_cast<void**>(member), target, message.isReferencingNew,
                                 message.force);
}

void HandleBendUnconnectedAudioInPort(const OProcessorPostBendUnconnectedAudioInPort& message) {
  // The cast only satisfies PostMemberChange's pointer type. The empty port is const, so a
  // processor may read through this member but must not write.
  if (void* const member = MemberOf(message, message.processor, message.offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member),
                                 const_cast<TAudioBufferOutPort*>(OProcessor::SEmptyOutPort()),
                                 message.isNewProcessor, false);
}

void HandleBendUnconnectedAudioOutPort(const OProcessorPostBendUnconnectedAudioOutPort& message) {
  // The scratch port is not const, so no cast is needed here, and unlike the in-port case `force`
  // is taken from the message.
  if (void* const member = MemberOf(message, message.processor, message.offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member), OProcessor::SScratchOutPort(),
                                 message.isNewProcessor, message.force);
}

void HandleBeginConnectAudioBufferInPort(const OProcessorBeginConnectAudioBufferInPort& message) {
  // Tested before anything else, so a message with a used handle neither exposes a member nor
  // replaces the object the cell holds.
  if (!OHandleObject::SIsUnboundCell(message.builder)) {
    static TLogOnce bound;
    bound.Log("OProcessor.BeginConnectAudioBufferInPort names no free handle; dropped");
    return;
  }
  OProcessorHolder* holder = nullptr;
  // This call checks the offset and yields the holder, and ExposeMember then registers the
  // address. Registration is needed because the builder may put the address into a message that is
  // handled later.
  if (!MemberOf(message, message.processor, message.offset, sizeof(TAudioBufferInPort), &holder))
    return;
  void* const inPort = holder->ExposeMember(message.offset, sizeof(TAudioBufferInPort));
  // The pointer is not stored: later messages find the builder through its cell, and
  // HandleEndConnectAudioBufferInPort releases it. If no builder is made, those messages are
  // logged and dropped by BuilderOf.
  if (inPort)
    new OAudioBufferInPortConnectionBuilder(
        message.builder, static_cast<TAudioBufferInPort*>(inPort), message.isNewProcessor);
}

template <class M> OAudioBufferInPortConnectionBuilder* BuilderOf(const M&, const OHandle* cell) {
  auto* const builder =
      dynamic_cast<OAudioBufferInPortConnectionBuilder*>(OHandleObject::SReadLive(cell));
  if (!builder) {
    static TLogOnce none;
    none.Log("%s names no connection being built; dropped", M::KName);
  }
  return builder;
}

void HandlePostConnectAudioBufferInPort(const OProcessorPostConnectAudioBufferInPort& message) {
  OAudioBufferInPortConnectionBuilder* const builder = BuilderOf(message, message.builder);
  OProcessorHolder* holder = nullptr;
  // A bad out-port is left out and the connection goes on without it. If one of three posted ports
  // is refused, Finish sees two and builds an array of two.
  if (!builder || !MemberOf(message, message.outProcessor, message.outPortOffset,
                            sizeof(TAudioBufferOutPort), &holder))
    return;
  if (void* const outPort =
          holder->ExposeMember(message.outPortOffset, sizeof(TAudioBufferOutPort)))
    builder->Add(outPort);
}

void HandleEndConnectAudioBufferInPort(const OProcessorEndConnectAudioBufferInPort& message) {
  // Finish runs even when no port was added, which sets the in-port to no source. Release must
  // come last, because it may destroy the builder and its list of ports.
  if (OAudioBufferInPortConnectionBuilder* const builder = BuilderOf(message, message.builder)) {
    builder->Finish();
    builder->Release();
  }
}

void HandleUpdateInPortSingle(const OProcessorUpdateAudioBufferInPortSingle& message, bool named) {
  if (!message.inPort || !named)
    return;
  // A null out-port is a valid request and disconnects the in-port, with count 0.
  TAudioBufferOutPort* const outPort = message.outPort;
  SetAudioBufferInPort(*message.inPort, outPort, outPort ? 1 : 0);
}

void HandleUpdateInPortMultiple(const OProcessorUpdateAudioBufferInPortMultiple& message,
                                bool named) {
  void** const array = message.outPorts;
  const int32_t count = message.count;
  if (!message.inPort || !named || !array)
    return;
  // Past this line no other message can claim the array, so it ends in exactly one of two ways:
  // freed below when the count is wrong, or handed to the in-port.
  HandOverConnectionArray(array);
  // The size_t directly before the first element holds the size of the array's block, so the
  // pointer must be one that EngineNewArray returned.
  const auto bytes = reinterpret_cast<const size_t*>(array)[-1];
  // The stored size has to cover 8 bytes besides the pointers. With 8-byte pointers, 3 ports need
  // 8 + 24 = 32, so a stored 24 is refused. Testing count < 2 first keeps a negative count from
  // becoming a huge size_t.
  if (count < 2 || bytes < 8 + sizeof(void*) * static_cast<size_t>(count)) {
    static TLogOnce badCount;
    badCount.Log("OProcessor.UpdateAudioBufferInPortMultiple names %d ports of a smaller array; "
                 "dropped",
                 count);
    EngineDeleteArray(array);
    return;
  }
  SetAudioBufferInPort(*message.inPort, array, count);
}

void HandlePostInitAudioBufferOutPort(const OProcessorPostInitAudioBufferOutPort& message) {
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TAudioBufferOutPort*>(
      MemberOf(message, message.processor, message.offset, sizeof(TAudioBufferOutPort), &holder));
  if (!port)
    return;
  // A new port is written on the spot. The count of an existing port changes only when the
  // structure-begin list runs, through HandleInitAudioBufferOutPort.
  if (message.isPortNew) {
    port->connectedInPorts = message.count;
    return;
  }
  // The follow-up message carries a bare address where this one had a handle and an offset, so the
  // port must be registered as live before it is named.
  if (void* const exposed = holder->ExposeMember(message.offset, sizeof(TAudioBufferOutPort)))
    KeepNewForStructureBegin(OProcessorInitAudioBufferOutPort{
        .port = static_cast<TAudioBufferOutPort*>(exposed), .count = message.count});
}

void HandleInitAudioBufferOutPort(const OProcessorInitAudioBufferOutPort& message) {
  if (message.port)
    message.port->connectedInPorts = message.count;
}

template <typename Function>
void HandlePostInitEventOutPort(const OProcessorPostInitEventOutPort<Function>& message) {
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(MemberOf(
      message, message.processor, message.offset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // Allocated only after the port was found, so the early return above has nothing to free. From
  // here each path must give the array an owner or delete it.
  TEventConnectionArray<Function>* const array = NewEventConnectionArray<Function>(message.count);
  if (message.isPortNew) {
    InitEventOutPort(*port, message.count, array);
    return;
  }
  void* const exposed = holder->ExposeMember(message.offset, sizeof(TEventOutPort<Function>));
  // No port and no message has the array yet, so it is freed here.
  if (!exposed) {
    EngineDeleteArray(array);
    return;
  }
  KeepConnectionArray(array);
  KeepNewForStructureBegin(
      OProcessorInitEventOutPort<Function>{.port = static_cast<TEventOutPort<Function>*>(exposed),
                                           .count = message.count,
                                           .array = array});
}

template <typename Function>
void HandleInitEventOutPort(const OProcessorInitEventOutPort<Function>& message, bool named) {
  TEventConnectionArray<Function>* const array = message.array;
  if (!message.port || !named)
    return;
  // Taken out of the register before the size check, so that both the delete and the hand-over to
  // the port act on an array no later message can name. A null array skips both steps and is
  // passed on as it is.
  if (array)
    HandOverConnectionArray(array);
  // The port must not be told of more connections than its array has. A count of 4 with an array
  // made for 3 would let index 3 reach past the end, so any difference drops the message.
  if (array && array->count != message.count) {
    static TLogOnce badCount;
    badCount.Log("%s names %d connections of an array of another size; dropped", message.KName,
                 message.count);
    EngineDeleteArray(array);
    return;
  }
  InitEventOutPort(*message.port, message.count, array);
}

template <typename Function>
void HandlePostConnectEventOutPort(const OProcessorPostConnectEventOutPort<Function>& message,
                                   bool known) {
  // A target that can't be resolved does not stop the message: null is passed on to the connect
  // call. Only the port and `known` decide whether it is dropped.
  OProcessor* const target = ProcessorOf(message.target);
  const Function function = message.function;
  auto* const port = static_cast<TEventOutPort<Function>*>(
      MemberOf(message, message.processor, message.offset, sizeof(TEventOutPort<Function>)));
  if (!port || !known)
    return;
  // This test has to come before the isPortNew branch. A message kept below returns to this same
  // handler with isPortNew still false, and on the audio thread it must connect here, not be
  // queued once more.
  if (IsCurrentThreadOfKind(KAudio)) {
    ConnectEventOutPort(*port, message.index, function, target);
    return;
  }
  // Saves a structure update when the port already has this very function and target at the index.
  // `force` skips the comparison, and a null function is never treated as already connected.
  if (!message.force && function &&
      IsEventOutPortConnectedTo(*port, message.index, function, target))
    return;
  if (message.isPortNew)
    ConnectEventOutPort(*port, message.index, function, target);
  else
    KeepNewForStructureBegin(message);
}

template <typename Function>
void HandleNotifyConnect(const OProcessorNotifyConnect<Function>& message, bool named) {
  if (!named)
    return;
  OProcessor* const target = ProcessorOf(message.target);
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(MemberOf(
      message, message.processor, message.outPortOffset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // Connected first, so afterConnect finds the connection in place. The holder can be used without
  // a test because a non-null port means MemberOf found it.
  ConnectEventOutPort(*port, message.index, message.inPortFunction, target);
  if (message.afterConnect)
    message.afterConnect(holder->Processor(), port, message.index, target);
}

// On the idle thread, a message waits for the end of the next structure update.
bool KeepUntilStructureEnds(const OMessageBody& body) {
  // The end list runs after the begin list, where existing ports get their new connection arrays.
  // A connect notification of the same update therefore meets the port in its new shape.
  if (OnAudioIdleThread()) {
    KeepForStructure(body, false);
    return true;
  }
  return false;
}

template <typename Function>
void HandleNotifyDisconnect(const OProcessorNotifyDisconnect<Function>& message, bool named) {
  if (!named)
    return;
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(MemberOf(
      message, message.processor, message.outPortOffset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // The reverse order of HandleNotifyConnect: the callback runs while the connection still exists,
  // and only then is it cut.
  if (message.beforeDisconnect)
    message.beforeDisconnect(holder->Processor(), port, message.index);
  DisconnectEventOutPort(*port, message.index);
}

// On the idle thread, a disconnect notification waits in the pending list.
bool KeepDisconnectionOnIdle(const OMessageBody& body) {
  // Kept in a list of its own, apart from the structure lists, until a message asks to process or
  // clear the pending disconnections.
  if (OnAudioIdleThread()) {
    PendingDisconnections().Add(body);
    return true;
  }
  return false;
}

void HandleProcessPendingDeactivateMessages(const OProcessorProcessPendingDeactivateMessages&) {
  PendingDeactivations().RunAndClear();
}
void HandleClearPendingDeactivateMessages(const OProcessorClearPendingDeactivateMessages&) {
  // The waiting deactivations are forgotten, not carried out: their functions are not called.
  PendingDeactivations().Clear();
}
void HandleProcessPendingDisconnectNotifications(
    const OProcessorProcessPendingDisconnectNotifications&) {
  // Notifications that a beforeDisconnect callback adds during this run go to the other list and
  // wait for the next request.
  PendingDisconnections().RunAndClear();
}
void HandleClearPendingDisconnectNotifications(
    const OProcessorClearPendingDisconnectNotifications&) {
  // For the notifications dropped here, neither the callback nor the disconnect itself takes
  // place.
  PendingDisconnections().Clear();
}

// Declares the message of the float and the pointer event kind, in that order, with their typed
// handlers and where they wait when not handled at once.
template <template <typename> class Message, auto FloatHandler, auto PointerHandler,
          OKeepMessage Keep = nullptr>
void DeclareBothKinds() {
  // With Keep left at nullptr neither kind has a place to wait, and any deferring is up to the
  // handler itself.
  ODeclareMessage<Message<TFloatEventFunc>, FloatHandler, Keep>();
  ODeclareMessage<Message<TPointerEventFunc>, PointerHandler, Keep>();
}

// The initializer runs for its side effect, tying each message type to its handler during static
// initialization. The variable itself is not read, hence maybe_unused.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OProcessorDeactivate, &HandleDeactivate, &KeepDeactivationOnIdle>();
  ODeclareMessage<OProcessorNewScheduler, &HandleNewScheduler, &KeepUntilStructureBegins>();
  ODeclareMessage<OProcessorProcessPendingMemberChanges, &HandleProcessPendingMemberChanges>();
  ODeclareMessage<OProcessorClearPendingMemberChanges, &HandleClearPendingMemberChanges>();
  ODeclareMessage<OProcessorPostBindChangeAudioFuncData<false>,
                  &HandleBindChangeAudioFunc<false>>();
  ODeclareMessage<OProcessorPostBindChangeAudioFuncData<true>, &HandleBindChangeAudioFunc<true>>();
  ODeclareMessage<OProcessorPostBindRouteData, &HandleBindRouteData>();
  ODeclareMessage<OProcessorPostBendAudioPort, &HandleBendAudioPort>();
  ODeclareMessage<OProcessorPostBendUnconnectedAudioInPort, &HandleBendUnconnectedAudioInPort>();
  ODeclareMessage<OProcessorPostBendUnconnectedAudioOutPort, &HandleBendUnconnectedAudioOutPort>();
  ODeclareMessage<OProcessorBeginConnectAudioBufferInPort, &HandleBeginConnectAudioBufferInPort>();
  ODeclareMessage<OProcessorPostConnectAudioBufferInPort, &HandlePostConnectAudioBufferInPort>();
  ODeclareMessage<OProcessorEndConnectAudioBufferInPort, &HandleEndConnectAudioBufferInPort>();
  // The two update messages and the Init messages below have no keep function: the Post handlers
  // and the builder put them into the structure-begin list themselves.
  ODeclareMessage<OProcessorUpdateAudioBufferInPortSingle, &HandleUpdateInPortSingle>();
  ODeclareMessage<OProcessorUpdateAudioBufferInPortMultiple, &HandleUpdateInPortMultiple>();
  ODeclareMessage<OProcessorPostInitAudioBufferOutPort, &HandlePostInitAudioBufferOutPort>();
  ODeclareMessage<OProcessorInitAudioBufferOutPort, &HandleInitAudioBufferOutPort>();
  DeclareBothKinds<OProcessorPostInitEventOutPort, &HandlePostInitEventOutPort<TFloatEventFunc>,
                   &HandlePostInitEventOutPort<TPointerEventFunc>>();
  DeclareBothKinds<OProcessorInitEventOutPort, &HandleInitEventOutPort<TFloatEventFunc>,
                   &HandleInitEventOutPort<TPointerEventFunc>>();
  // Has no keep function because waiting depends on the message: the handler looks at the thread,
  // isPortNew and `force` before it defers.
  DeclareBothKinds<OProcessorPostConnectEventOutPort,
                   &HandlePostConnectEventOutPort<TFloatEventFunc>,
                   &HandlePostConnectEventOutPort<TPointerEventFunc>>();
  // Connects wait for the end of a structure update, while disconnects, declared next, wait in the
  // pending list until a message asks for them.
  DeclareBothKinds<OProcessorNotifyConnect, &HandleNotifyConnect<TFloatEventFunc>,
                   &HandleNotifyConnect<TPointerEventFunc>, &KeepUntilStructureEnds>();
  DeclareBothKinds<OProcessorNotifyDisconnect, &HandleNotifyDisconnect<TFloatEventFunc>,
                   &HandleNotifyDisconnect<TPointerEventFunc>, &KeepDisconnectionOnIdle>();
  ODeclareMessage<OProcessorProcessPendingDeactivateMessages,
                  &HandleProcessPendingDeactivateMessages>();
  ODeclareMessage<OProcessorClearPendingDeactivateMessages,
                  &HandleClearPendingDeactivateMessages>();
  ODeclareMessage<OProcessorProcessPendingDisconnectNotifications,
                  &HandleProcessPendingDisconnectNotifications>();
  ODeclareMessage<OProcessorClearPendingDisconnectNotifications,
                  &HandleClearPendingDisconnectNotifications>();
  return true;
}();

} // namespace
} // namespace kestrix
