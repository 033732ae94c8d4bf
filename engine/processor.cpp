// Processors: the empty and fan-out functions, the out-ports every unconnected port points at, the
// process-wide pending lists, event out-port operations, the in-port connection builder and the
// "OProcessor." thread messages.
#include "engine/processor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/livepointer.h"
#include "engine/messages/message.h"
#include "engine/messages/queue.h"
#include "engine/processing/calcchain.h"
#include "engine/processorholder.h"

namespace kestrix {
namespace {

// Changes processors' ports and chain bindings through thread messages, in two stages. For a
// processor marked new, a handler writes the port or member at once; for others the change waits,
// either in the process-wide pending lists, which one message applies and another empties, or as a
// message in the engine's structure-begin or structure-end list. First-stage messages name members
// by handle and offset, second-stage ones by address, so those addresses are registered as live
// beforehand and looked up again when the message runs. Handlers read their fields one after
// another, in the order of the schemas registered at the end.
constexpr int32_t KReservedPairs = 2048;
constexpr int32_t KReservedChains = 128;

// Members waiting to be pointed at new records, and the chains to commit once the records are in
// place. The chains belong to the records and are only referenced here.
struct TBindList {
  std::vector<std::pair<void**, TChangeAudioFuncData*>> binds;
  std::vector<OHandleObject*> chains;
};

// A message list that may be added to while it runs: a run takes the list and starts a new one.
class TAlternatingList {
public:
  void Add(const OMessageBody& body) { mLists[mCurrent].Add(body); }
  void RunAndClear() {
    // The index flips before the run, so a handler that adds a message while running writes to the
    // other list and the list being walked does not grow. With mCurrent 0, list 0 runs and is
    // cleared while additions go to list 1, where they wait for the next run.
    const int32_t running = mCurrent;
    mCurrent ^= 1;
    mLists[running].Run();
    mLists[running].Clear();
  }
  // Empties the list that takes additions. Called from inside a run, it drops the newly added
  // messages and leaves the running list alone.
  void Clear() { mLists[mCurrent].Clear(); }
  int32_t Count() const { return mLists[mCurrent].Count(); }

private:
  OThreadMessageList mLists[2];
  int32_t mCurrent = 0;
};

struct TPendingLists {
  std::vector<std::pair<void**, void*>> memberChanges;
  TBindList audioBinds;
  TBindList audioBufferBinds;
  TAlternatingList deactivate;
  TAlternatingList disconnect;

  TPendingLists() { Reserve(); }
  // Makes room for 2048 pairs and 128 chains per list, so that appending does not reallocate until
  // a list outgrows that. Clearing a vector keeps its capacity, so a repeated call finds the room
  // still there.
  void Reserve() {
    memberChanges.reserve(KReservedPairs);
    for (TBindList* list : {&audioBinds, &audioBufferBinds}) {
      list->binds.reserve(KReservedPairs);
      list->chains.reserve(KReservedChains);
    }
  }
};

// The lists are built on the first call. That construction is thread-safe by the language, but
// using the lists afterwards takes no lock here, so callers have to keep their accesses apart.
TPendingLists& Pending() {
  static TPendingLists lists;
  return lists;
}

TBindList& Binds(bool audioBuffer) {
  return audioBuffer ? Pending().audioBufferBinds : Pending().audioBinds;
}

// The record's function when this process registered it as a calc function of that kind
// (OEntryPoint), else null (logged once): the record lies in memory the other process may write.
template <typename Function> Function RegisteredCalcFunction(const TChangeAudioFuncData& record) {
  // Null passes without a lookup and is returned as null, because switching an entry off needs no
  // registration.
  if (!record.function ||
      OEntryPoints::SIsRegistered(record.function, OEntryPoints::SPurpose<Function>()))
    return reinterpret_cast<Function>(record.function);
  static TLogOnce refused;
  refused.Log("A pending bind names a calc function not registered here (%p); its chain entry is "
              "switched off",
              record.function);
  return nullptr;
}

// The record's chain entry calls the record's function from now on (none, or one this process
// did not register, switches it off).
void SetChainEntryFunction(const TChangeAudioFuncData& record, bool audioBuffer) {
  // The flag decides which chain class is expected. A chain of another class fails the cast, and
  // its entry is left as it was.
  if (audioBuffer) {
    if (auto* const chain = dynamic_cast<OAudioBufferChain*>(record.chain))
      chain->SetEntryFunction(record.index, RegisteredCalcFunction<TAudioBufferFunc>(record));
    return;
  }
  if (auto* const chain = dynamic_cast<OAudioChain*>(record.chain))
    chain->SetEntryFunction(record.index, RegisteredCalcFunction<TAudioFunc>(record));
}

// Stands in as the source of unconnected in-ports, so a reader finds a real port behind the
// pointer instead of null. It is const because many readers share it.
const TAudioBufferOutPort gEmptyOutPort{};
// The writable counterpart for unconnected out-ports. Processors share it, so what it holds at a
// given moment belongs to none of them and should not be read as a result.
TAudioBufferOutPort gScratchOutPort{};

// --- Event ports
// ----------------------------------------------------------------------------------

template <typename Function> Function EmptyEventFunction();
template <> TFloatEventFunc EmptyEventFunction<TFloatEventFunc>() {
  return &OProcessor::SEmptyFloatEvent;
}
template <> TPointerEventFunc EmptyEventFunction<TPointerEventFunc>() {
  return &OProcessor::SEmptyPointerEvent;
}
template <typename Function> Function FanOutFunction();
template <> TFloatEventFunc FanOutFunction<TFloatEventFunc>() {
  return &OProcessor::SDispatchFloatEvent;
}
template <> TPointerEventFunc FanOutFunction<TPointerEventFunc>() {
  return &OProcessor::SDispatchPointerEvent;
}

// The 8 bytes are the header in front of the slots, where count and connected lie. With 16-byte
// slots, three connections take 8 + 48 = 56 bytes.
template <typename Function> size_t ConnectionArrayBytes(int32_t n) {
  return 8 + sizeof(TEventSlot<Function>) * static_cast<size_t>(n);
}

// The slot a connection index names: the array's, or the port's own pair without an array; null
// for an index outside the slots.
template <typename Function>
TEventSlot<Function>* SlotOf(TEventOutPort<Function>& port, int32_t index) {
  if (port.connections) {
    if (index < 0 || index >= port.connections->count)
      return nullptr;
    return &port.connections->slots[index];
  }
  // The port's own target and function are read here as if they were a slot. They must therefore
  // stay the first two fields of the port, in the same order and types as in TEventSlot.
  return index == 0 ? reinterpret_cast<TEventSlot<Function>*>(&port) : nullptr;
}

// A slot is free when it holds the empty function and its target is null, as in a new array, or
// the port itself, as after a disconnect. The empty function with some other target counts as a
// connection.
template <typename Function>
bool IsUnconnected(const TEventOutPort<Function>& port, const TEventSlot<Function>& slot) {
  return slot.function == EmptyEventFunction<Function>() &&
         (slot.target == nullptr || slot.target == &port);
}

// Sends one event to the slots in index order. Free slots are called too and land in the empty
// function, so the loop needs no test per slot. The address is the port itself, because a port
// with an array has itself as target.
template <typename Function> void Dispatch(void* address, auto value) {
  const auto* const port = static_cast<const TEventOutPort<Function>*>(address);
  const TEventConnectionArray<Function>* const array = port->connections;
  if (!array)
    return;
  for (int32_t i = 0; i < array->count; ++i)
    array->slots[i].function(array->slots[i].target, value);
}

// --- Message field checks ----------------------------------------------------------------------

// A member a queued message names (its next field): a member a live holder exposed; else null.
template <typename T> T* ExposedMember(OMessageBody* body) {
  return ReadLive<T>(*body, OLiveObjects::EKind::KProcessorMember);
}

// An array a queued message hands to a port (its next field): one this process made and has not
// handed over yet (`HandOverConnectionArray`); false when it names anything else.
template <typename T> [[nodiscard]] bool ReadConnectionArray(OMessageBody* body, T*& array) {
  return ReadLivePointer(*body, OLiveObjects::EKind::KConnectionArray, array);
}

// The array now belongs to the port it was handed to; a later message naming it is dropped.
void HandOverConnectionArray(void* array) {
  OLiveObjects::SRemove(OLiveObjects::EKind::KConnectionArray, array);
}

// Has to happen before the message that names the array runs, or the lookup there would refuse the
// address. Null is skipped, since a port with fewer than two connections has no array to announce.
void KeepConnectionArray(void* array) {
  if (array)
    static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KConnectionArray, array));
}

// The engine's list of messages run when the next structure update begins or ends.
void KeepForStructure(const OMessageBody& body, bool atBegin) {
  OEngine* const engine = OEngine::SCurrent();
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

// Two-stage handlers ask this first. On the audio-idle thread they only store the message, and the
// same handler does the work when the list runs. The lists must therefore run on another kind of
// thread, or the messages would just be stored again.
bool OnAudioIdleThread() {
  return IsCurrentThreadOfKind(KAudioIdle);
}

// A message of this process for the structure-begin list, written by `write`.
template <typename Write> void KeepNewForStructureBegin(OMessageId& id, Write write) {
  // A message without a body is not queued. The fields `write` puts in must match the schema
  // registered for `id` in order and type, since the handler reads them back in that order.
  OLocalMessage message(OMessageWrapper::SDefaultReallocator(), id);
  if (!message.Body())
    return;
  write(*message.Body());
  KeepForStructure(*message.Body(), true);
}

// These ids name the second-stage messages, which this process writes for itself. They carry
// addresses of members and arrays, where the messages that lead to them carry handles and offsets.
OMessageId gUpdateInPortSingle("OProcessor.UpdateAudioBufferInPortSingle");
OMessageId gUpdateInPortMultiple("OProcessor.UpdateAudioBufferInPortMultiple");
OMessageId gInitAudioBufferOutPort("OProcessor.InitAudioBufferOutPort");
OMessageId gInitFloatEventOutPort("OProcessor.InitFloatEventOutPort");
OMessageId gInitPointerEventOutPort("OProcessor.InitPointerEventOutPort");

} // namespace

// --- The connection builder ---------------------------------------------------------------------

class OAudioBufferInPortConnectionBuilder : public OHandleObject {
public:
  // Lives from the Begin message to the End message, which releases it. The messages in between
  // find it through `cell`, and `immediate` records whether the in-port belongs to a new
  // processor.
  OAudioBufferInPortConnectionBuilder(OHandle* cell, TAudioBufferInPort* inPort, bool immediate)
      : OHandleObject(cell), mInPort(inPort), mImmediate(immediate) {}

  // The order of the calls becomes the order of the pointers in the port's array. Duplicates are
  // kept.
  void Add(void* outPort) { mOutPorts.push_back(outPort); }

  // Chooses the port's form by the number of sources: none gives null, one gives the out-port's
  // own address, two or more give an engine-made array of addresses. Three sources with 8-byte
  // pointers make an array of 24 bytes.
  void Finish() {
    const auto n = static_cast<int32_t>(mOutPorts.size());
    if (n >= 2) {
      auto* const array = static_cast<void**>(EngineNewArray(sizeof(void*) * mOutPorts.size()));
      std::copy(mOutPorts.begin(), mOutPorts.end(), array);
      // Here the array passes straight to the port, so it never needs an entry among the live
      // connection arrays.
      if (mImmediate) {
        SetAudioBufferInPort(*mInPort, array, n);
        return;
      }
      // While the message waits, no port owns the array. The entry lets HandleUpdateInPortMultiple
      // recognise the address and hand the array to the port exactly once.
      KeepConnectionArray(array);
      KeepNewForStructureBegin(gUpdateInPortMultiple, [&](OMessageBody& body) {
        body.WritePointer(mInPort).WritePointer(array).WriteInt32(n);
      });
      return;
    }
    void* const source = n == 1 ? mOutPorts.front() : nullptr;
    if (mImmediate) {
      SetAudioBufferInPort(*mInPort, source, n);
      return;
    }
    // No count is sent. The handler works it out from the source: 1 for an address, 0 for null.
    KeepNewForStructureBegin(gUpdateInPortSingle, [&](OMessageBody& body) {
      body.WritePointer(mInPort).WritePointer(source);
    });
  }

private:
  TAudioBufferInPort* mInPort;
  std::vector<void*> mOutPorts;
  bool mImmediate;
};

// --- OProcessor ---------------------------------------------------------------------------------

void OProcessor::SEmptyFloatEvent(void*, float) {}
// Besides being called for events sent to a free slot, the empty functions mark the slot as free:
// IsUnconnected compares the slot's function with their addresses.
void OProcessor::SEmptyPointerEvent(void*, void*) {}

// A port with several connections holds this function together with itself as target. A sender
// therefore makes the same single call whether one receiver or many are connected.
void OProcessor::SDispatchFloatEvent(void* port, float value) {
  Dispatch<TFloatEventFunc>(port, value);
}

void OProcessor::SDispatchPointerEvent(void* port, void* value) {
  Dispatch<TPointerEventFunc>(port, value);
}

const TAudioBufferOutPort* OProcessor::SEmptyOutPort() {
  return &gEmptyOutPort;
}

TAudioBufferOutPort* OProcessor::SScratchOutPort() {
  return &gScratchOutPort;
}

void OProcessor::PostMemberChange(void** member, void* value, bool isNew, bool force) {
  // The comparison looks at the member's present value and not at changes still waiting in the
  // list. `force` adds an entry in any case.
  if (!force && *member == value)
    return;
  if (isNew) {
    *member = value;
    return;
  }
  Pending().memberChanges.emplace_back(member, value);
}

void OProcessor::PostBindChangeAudioFunc(void** member, TChangeAudioFuncData* record, bool isNew,
                                         bool audioBuffer) {
  TBindList& list = Binds(audioBuffer);
  // A new processor's member takes the record at once, while others keep the old record until the
  // commit. In both cases the record's chain is noted below.
  if (isNew)
    *member = record;
  else
    list.binds.emplace_back(member, record);
  // Only the last noted chain is compared, which is enough to fold a run of binds to one chain.
  // Chains A, A, B, A are kept as A, B, A, and A is then committed twice.
  if (list.chains.empty() || list.chains.back() != record->chain)
    list.chains.push_back(record->chain);
}

void OProcessor::CommitPendingBinds(bool audioBuffer) {
  TBindList& list = Binds(audioBuffer);
  if (list.binds.empty())
    return;
  for (const auto& [member, record] : list.binds) {
    // The function in the record now in use is carried over to its replacement, so that a function
    // set there while the bind was waiting is not lost. A member that is still null leaves the new
    // record's own function in place.
    if (const auto* const current = static_cast<const TChangeAudioFuncData*>(*member))
      record->function = current->function;
    // Comes after the copy above, because the chain entry has to receive the function that the
    // record ends up with.
    SetChainEntryFunction(*record, audioBuffer);
    *member = record;
  }
  // Commits follow after all entries have been set, so that one commit of a chain covers several
  // binds to it. Each chain is tried as one class, then as the other, and skipped if it is
  // neither.
  for (OHandleObject* chain : list.chains) {
    if (auto* const native = dynamic_cast<OAudioChain*>(chain))
      native->Commit();
    else if (auto* const buffer = dynamic_cast<OAudioBufferChain*>(chain))
      buffer->Commit();
  }
}

// Applies plain members first, in the order they were posted, so that the last of several changes
// to one member wins; the audio binds follow, then the audio-buffer binds. The lists stay filled:
// unless SClearPendingMemberChanges follows, the next call applies the same entries again.
void OProcessor::SProcessPendingMemberChanges() {
  for (const auto& [member, value] : Pending().memberChanges)
    *member = value;
  CommitPendingBinds(false);
  CommitPendingBinds(true);
}

// Empties the lists without applying them. Before a processing call it discards the waiting
// changes, after one it makes the lists ready for the next update.
void OProcessor::SClearPendingMemberChanges() {
  TPendingLists& pending = Pending();
  pending.memberChanges.clear();
  for (TBindList* list : {&pending.audioBinds, &pending.audioBufferBinds}) {
    list->binds.clear();
    list->chains.clear();
  }
  pending.Reserve();
}

const std::vector<std::pair<void**, void*>>& OProcessor::SPendingMemberChanges() {
  return Pending().memberChanges;
}

int32_t OProcessor::SPendingMemberChangeCount() {
  return static_cast<int32_t>(SPendingMemberChanges().size());
}

// Binds of new processors are not counted, since they were stored at once and add only their chain
// to the list.
int32_t OProcessor::SPendingBindCount(bool audioBuffer) {
  return static_cast<int32_t>(Binds(audioBuffer).binds.size());
}

// --- Ports
// ----------------------------------------------------------------------------------------

template <typename Function>
void InitEventOutPort(TEventOutPort<Function>& port, int32_t count,
                      TEventConnectionArray<Function>* array) {
  // Puts the port into its unconnected state first. A count of 0, or of 2 and more without an
  // array, leaves it that way.
  port.target = nullptr;
  port.function = EmptyEventFunction<Function>();
  // The port owned its previous array, which ends here. The exchange clears the pointer before the
  // delete, so the port does not hold a freed address.
  EngineDeleteArray(std::exchange(port.connections, nullptr));
  // A single connection uses the port's own pair as its slot. The empty function with the port as
  // target is the same state that a disconnect leaves behind.
  if (count == 1) {
    port.target = &port;
    return;
  }
  if (count < 2 || !array)
    return;
  // The port owns the array from here on, and the next init deletes it. Its own pair now leads to
  // the fan-out function, which gets the port as its address and walks the slots.
  port.connections = array;
  port.target = &port;
  port.function = FanOutFunction<Function>();
}

template <typename Function> TEventConnectionArray<Function>* NewEventConnectionArray(int32_t n) {
  // One connection fits into the port itself, so no array is made for it. Callers pass the null on
  // to InitEventOutPort, which accepts it for such counts.
  if (n < 2)
    return nullptr;
  auto* const array = static_cast<TEventConnectionArray<Function>*>(
      EngineNewArray(ConnectionArrayBytes<Function>(n)));
  array->count = n;
  array->connected = 0;
  // Dispatch calls slots without testing them, so each slot needs a callable function from the
  // start. Made this way they count as free, which agrees with connected being 0.
  for (int32_t i = 0; i < n; ++i)
    array->slots[i] = {nullptr, EmptyEventFunction<Function>()};
  return array;
}

template <typename Function>
void ConnectEventOutPort(TEventOutPort<Function>& port, int32_t index, Function function,
                         void* target) {
  // A null function is a request to disconnect. Were it stored, the next event through this slot
  // would call null.
  if (!function) {
    DisconnectEventOutPort(port, index);
    return;
  }
  TEventSlot<Function>* const slot = SlotOf(port, index);
  if (!slot)
    return;
  // Tested before the slot is overwritten, because only taking a free slot raises the count. With
  // 2 of 3 slots connected, connecting the free one gives 3, while replacing a taken one leaves 2.
  if (port.connections && IsUnconnected(port, *slot))
    ++port.connections->connected;
  *slot = {target, function};
}

template <typename Function>
void DisconnectEventOutPort(TEventOutPort<Function>& port, int32_t index) {
  TEventSlot<Function>* const slot = SlotOf(port, index);
  // A slot that is already free is left alone, so a repeated disconnect cannot lower the count
  // twice. An index outside the slots ends here too.
  if (!slot || IsUnconnected(port, *slot))
    return;
  *slot = {&port, EmptyEventFunction<Function>()};
  if (port.connections)
    --port.connections->connected;
}

template <typename Function>
bool IsEventOutPortConnectedTo(const TEventOutPort<Function>& port, int32_t index,
                               Function function, void* target) {
  // The const is cast away only because SlotOf takes a changeable port. The slot is just read
  // here.
  const TEventSlot<Function>* const slot =
      SlotOf(const_cast<TEventOutPort<Function>&>(port), index);
  if (!slot)
    return false;
  // A null function asks whether the slot is free, matching its meaning in ConnectEventOutPort,
  // and the target is then ignored.
  if (!function)
    return IsUnconnected(port, *slot);
  return slot->target == target && slot->function == function;
}

// Counts connections kept in an array. A port without one gives 0, even when its own pair is
// connected.
template <typename Function> int32_t ConnectedEventSlots(const TEventOutPort<Function>& port) {
  return port.connections ? port.connections->connected : 0;
}

// The template bodies are defined here, so users in other source files link against these
// instantiations. A further event function type needs its own line below, as well as its
// specialisations of EmptyEventFunction and FanOutFunction.
#define KESTRIX_EVENT_PORT_FUNCTIONS(Function)                                                     \
  template void InitEventOutPort(TEventOutPort<Function>&, int32_t,                                \
                                 TEventConnectionArray<Function>*);                                \
  template TEventConnectionArray<Function>* NewEventConnectionArray<Function>(int32_t);            \
  template void ConnectEventOutPort(TEventOutPort<Function>&, int32_t, Function, void*);           \
  template void DisconnectEventOutPort(TEventOutPort<Function>&, int32_t);                         \
  template bool IsEventOutPortConnectedTo(const TEventOutPort<Function>&, int32_t, Function,       \
                                          void*);                                                  \
  template int32_t ConnectedEventSlots(const TEventOutPort<Function>&);
KESTRIX_EVENT_PORT_FUNCTIONS(TFloatEventFunc)
KESTRIX_EVENT_PORT_FUNCTIONS(TPointerEventFunc)
#undef KESTRIX_EVENT_PORT_FUNCTIONS

void SetAudioBufferInPort(TAudioBufferInPort& port, void* source, int32_t count) {
  // The old values are saved and the new ones stored before the old array is deleted, so the port
  // does not point at freed memory in between.
  void* const old = port.source;
  const int32_t oldCount = port.count;
  port.source = source;
  port.count = count;
  // Only a count above 1 means that the source was an array owned by the port. With a count of 1
  // it is the address of another processor's out-port, which must not be deleted.
  if (oldCount > 1)
    EngineDeleteArray(old);
}

// --- Messages
// -------------------------------------------------------------------------------------

namespace {

// The holder and member a message names by handle and offset; null (logged) when either is bad.
void* MemberOf(OMessageBody* body, const OHandle* cell, int32_t offset, int32_t bytes,
               OProcessorHolder** holderOut = nullptr) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  // Written on failure as well, then as null. A non-null member implies a non-null holder, so
  // callers may use the holder once they have checked the member.
  if (holderOut)
    *holderOut = holder;
  if (!holder) {
    static TLogOnce noHolder;
    noHolder.Log("%s names no live processor; dropped", OMessageRegistry::STypeName(body->type));
    return nullptr;
  }
  return holder->MemberAt(offset, bytes);
}

OProcessor* ProcessorOf(const OHandle* cell) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  return holder ? holder->Processor() : nullptr;
}

void HandleDeactivate(OMessageBody* body) {
  // First pass: the message is stored for ProcessPendingDeactivateMessages, whose run brings it
  // back to this handler on another thread.
  if (OnAudioIdleThread()) {
    Pending().deactivate.Add(*body);
    return;
  }
  // The handle is resolved when the work is done and not when the message is stored. If it no
  // longer leads to a processor by then, the call is skipped.
  OProcessor* const processor = ProcessorOf(body->ReadHandle());
  void (*function)(void*) = nullptr;
  if (body->ReadFunction(function) && function && processor)
    function(processor);
}

void HandleNewScheduler(OMessageBody* body) {
  if (OnAudioIdleThread()) {
    KeepForStructure(*body, true);
    return;
  }
  OProcessor* const processor = ProcessorOf(body->ReadHandle());
  void* scheduler = nullptr;
  // Whether the address was accepted is kept apart from the address itself, so the condition below
  // tests the lookup's result and not the pointer's value.
  const bool schedulerKnown = ReadLiveAddress(*body, OLiveObjects::EKind::KScheduler, scheduler);
  void (*function)(void*, void*) = nullptr;
  if (body->ReadFunction(function) && function && processor && schedulerKnown)
    function(processor, scheduler);
}

void HandleProcessPendingMemberChanges(OMessageBody*) {
  OProcessor::SProcessPendingMemberChanges();
}

void HandleClearPendingMemberChanges(OMessageBody*) {
  OProcessor::SClearPendingMemberChanges();
}

void BindChangeAudioFunc(OMessageBody* body, bool audioBuffer) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  // The cast refuses a live object of another class. A handle that gives no record drops the bind,
  // but the remaining field is still read first.
  auto* const record =
      dynamic_cast<OChangeAudioFuncRecord*>(OHandleObject::SReadLive(body->ReadHandle()));
  const bool isNew = body->ReadBool();
  void* const member = MemberOf(body, processor, offset, sizeof(void*));
  if (!member || !record)
    return;
  OProcessor::PostBindChangeAudioFunc(static_cast<void**>(member), record->Data(), isNew,
                                      audioBuffer);
}

void HandleBindChangeAudioFuncData(OMessageBody* body) {
  BindChangeAudioFunc(body, false);
}

void HandleBindChangeAudioBufferFuncData(OMessageBody* body) {
  BindChangeAudioFunc(body, true);
}

void HandleBindRouteData(OMessageBody* body) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  void* const route = PayloadOfHandle(body->ReadHandle());
  const bool isNew = body->ReadBool();
  // `force` is fixed to true, so the route is posted even if the member already holds it. Being
  // the later entry, it then overrides another route still waiting for the same member.
  if (void* const member = MemberOf(body, processor, offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member), route, isNew, true);
}

void HandleBendAudioPort(OMessageBody* body) {
  const OHandle* const referencing = body->ReadHandle();
  const int32_t pointerOffset = body->ReadInt32();
  const OHandle* const containing = body->ReadHandle();
  const int32_t memberOffset = body->ReadInt32();
  const bool isNew = body->ReadBool();
  const bool force = body->ReadBool();
  // Two members are resolved: the pointer to change in one processor, and the out-port it will
  // point at inside the other, with its full size. If either lookup gives null, nothing is posted.
  void* const member = MemberOf(body, referencing, pointerOffset, sizeof(void*));
  void* const target = MemberOf(body, containing, memberOffset, sizeof(TAudioBufferOutPort));
  if (member && target)
    OProcessor::PostMemberChange(static_cast<void**>(member), target, isNew, force);
}

void HandleBendUnconnectedAudioInPort(OMessageBody* body) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const bool isNew = body->ReadBool();
  // The const is cast away to fit the untyped member list. The port itself remains a const object,
  // so writing through this pointer would be undefined behaviour. Without force, a member that
  // already points there adds no entry.
  if (void* const member = MemberOf(body, processor, offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member),
                                 const_cast<TAudioBufferOutPort*>(OProcessor::SEmptyOutPort()),
                                 isNew, false);
}

void HandleBendUnconnectedAudioOutPort(OMessageBody* body) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const bool isNew = body->ReadBool();
  const bool force = body->ReadBool();
  if (void* const member = MemberOf(body, processor, offset, sizeof(void*)))
    OProcessor::PostMemberChange(static_cast<void**>(member), OProcessor::SScratchOutPort(), isNew,
                                 force);
}

void HandleBeginConnectAudioBufferInPort(OMessageBody* body) {
  OHandle* const cell = body->ReadHandle();
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const bool isNew = body->ReadBool();
  // The builder is about to be attached to this cell, so the cell must not stand for another
  // object yet. The check comes before anything is created or exposed.
  if (!OHandleObject::SIsUnboundCell(cell)) {
    static TLogOnce bound;
    bound.Log("OProcessor.BeginConnectAudioBufferInPort names no free handle; dropped");
    return;
  }
  OProcessorHolder* holder = nullptr;
  if (!MemberOf(body, processor, offset, sizeof(TAudioBufferInPort), &holder))
    return;
  // Exposing the in-port makes its address known as a live member. The update message sent at the
  // end carries only that address and would be dropped without it.
  void* const inPort = holder->ExposeMember(offset, sizeof(TAudioBufferInPort));
  // The pointer is not kept here: the builder is reached through its cell from now on, and the End
  // message releases it.
  if (inPort)
    new OAudioBufferInPortConnectionBuilder(cell, static_cast<TAudioBufferInPort*>(inPort), isNew);
}

// Takes the next handle from the message, so a caller has to call it at the point where the
// builder's handle stands in the field order.
OAudioBufferInPortConnectionBuilder* BuilderOf(OMessageBody* body) {
  auto* const builder = dynamic_cast<OAudioBufferInPortConnectionBuilder*>(
      OHandleObject::SReadLive(body->ReadHandle()));
  if (!builder) {
    static TLogOnce none;
    none.Log("%s names no connection being built; dropped",
             OMessageRegistry::STypeName(body->type));
  }
  return builder;
}

void HandlePostConnectAudioBufferInPort(OMessageBody* body) {
  OAudioBufferInPortConnectionBuilder* const builder = BuilderOf(body);
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  OProcessorHolder* holder = nullptr;
  if (!builder || !MemberOf(body, processor, offset, sizeof(TAudioBufferOutPort), &holder))
    return;
  // A single source later travels as a plain address, which HandleUpdateInPortSingle looks up
  // among the exposed members. An out-port that cannot be exposed is left out of the connection.
  if (void* const outPort = holder->ExposeMember(offset, sizeof(TAudioBufferOutPort)))
    builder->Add(outPort);
}

void HandleEndConnectAudioBufferInPort(OMessageBody* body) {
  if (OAudioBufferInPortConnectionBuilder* const builder = BuilderOf(body)) {
    // Finish has to come first, since it uses the builder's collected ports. When no port was
    // added in between, it leaves the in-port with a null source and count 0.
    builder->Finish();
    builder->Release();
  }
}

void HandleUpdateInPortSingle(OMessageBody* body) {
  auto* const inPort = ExposedMember<TAudioBufferInPort>(body);
  void* outPort = nullptr;
  // Refusal is told by the result and not by a null pointer, because Finish sends null for an
  // in-port without a source.
  const bool outPortKnown = ReadLiveAddress(*body, OLiveObjects::EKind::KProcessorMember, outPort);
  if (!inPort || !outPortKnown)
    return;
  SetAudioBufferInPort(*inPort, outPort, outPort ? 1 : 0);
}

void HandleUpdateInPortMultiple(OMessageBody* body) {
  auto* const inPort = ExposedMember<TAudioBufferInPort>(body);
  void* array = nullptr;
  const bool arrayKnown = ReadConnectionArray(body, array);
  const int32_t count = body->ReadInt32();
  if (!inPort || !arrayKnown || !array)
    return;
  // Taken out of the registry before the count is checked. From here on the handler must either
  // give the array to the port or delete it, and a second message naming the same address is
  // refused.
  HandOverConnectionArray(array);
  const auto bytes = static_cast<const size_t*>(array)[-1];
  // The size stored in front of the array includes 8 bytes besides the pointers. Three ports with
  // 8-byte pointers need at least 8 + 24 = 32. A larger count than the array was made for would
  // make readers run past its end.
  if (count < 2 || bytes < 8 + sizeof(void*) * static_cast<size_t>(count)) {
    static TLogOnce badCount;
    badCount.Log("OProcessor.UpdateAudioBufferInPortMultiple names %d ports of a smaller array; "
                 "dropped",
                 count);
    EngineDeleteArray(array);
    return;
  }
  SetAudioBufferInPort(*inPort, array, count);
}

void HandlePostInitAudioBufferOutPort(OMessageBody* body) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const int32_t count = body->ReadInt32();
  const bool isNew = body->ReadBool();
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TAudioBufferOutPort*>(
      MemberOf(body, processor, offset, sizeof(TAudioBufferOutPort), &holder));
  if (!port)
    return;
  // An audio-buffer out-port keeps just the number of its readers, so a new port needs no array
  // and no second stage.
  if (isNew) {
    port->connectedInPorts = count;
    return;
  }
  // A port already in use gets its count when the structure update begins. The message names it by
  // address, hence the exposure first.
  if (void* const exposed = holder->ExposeMember(offset, sizeof(TAudioBufferOutPort)))
    KeepNewForStructureBegin(gInitAudioBufferOutPort, [&](OMessageBody& message) {
      message.WritePointer(exposed).WriteInt32(count);
    });
}

void HandleInitAudioBufferOutPort(OMessageBody* body) {
  auto* const port = ExposedMember<TAudioBufferOutPort>(body);
  const int32_t count = body->ReadInt32();
  if (port)
    port->connectedInPorts = count;
}

template <typename Function> void PostInitEventOutPort(OMessageBody* body, OMessageId& deferred) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const int32_t count = body->ReadInt32();
  const bool isNew = body->ReadBool();
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(
      MemberOf(body, processor, offset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // Made already in the first stage, so that the deferred one only has to install it. Counts below
  // 2 give null, which both paths below accept.
  TEventConnectionArray<Function>* const array = NewEventConnectionArray<Function>(count);
  if (isNew) {
    InitEventOutPort(*port, count, array);
    return;
  }
  void* const exposed = holder->ExposeMember(offset, sizeof(TEventOutPort<Function>));
  if (!exposed) {
    // Without an exposed port no message is sent and nobody would take the array over, so it is
    // deleted here.
    EngineDeleteArray(array);
    return;
  }
  // Registered for the time between the two stages; InitEventOutPortFromMessage removes the entry
  // when it takes the array.
  KeepConnectionArray(array);
  KeepNewForStructureBegin(deferred, [&](OMessageBody& message) {
    message.WritePointer(exposed).WriteInt32(count).WritePointer(array);
  });
}

template <typename Function> void InitEventOutPortFromMessage(OMessageBody* body) {
  auto* const port = ExposedMember<TEventOutPort<Function>>(body);
  const int32_t count = body->ReadInt32();
  TEventConnectionArray<Function>* array = nullptr;
  const bool arrayKnown = ReadConnectionArray(body, array);
  if (!port || !arrayKnown)
    return;
  if (array)
    HandOverConnectionArray(array);
  // The fan-out goes by the array's own count, so it must agree with the message. A message for 4
  // connections with an array made for 3 is dropped and the array deleted. A null array passes, as
  // for counts 0 and 1.
  if (array && array->count != count) {
    static TLogOnce badCount;
    badCount.Log("%s names %d connections of an array of another size; dropped",
                 OMessageRegistry::STypeName(body->type), count);
    EngineDeleteArray(array);
    return;
  }
  InitEventOutPort(*port, count, array);
}

template <typename Function> void PostConnectEventOutPort(OMessageBody* body) {
  const OHandle* const processor = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const int32_t index = body->ReadInt32();
  OProcessor* const target = ProcessorOf(body->ReadHandle());
  Function function = nullptr;
  // Tells a refused function from a null one: null is a valid request and disconnects the slot.
  const bool known = body->ReadFunction(function);
  const bool isNew = body->ReadBool();
  const bool force = body->ReadBool();
  auto* const port = static_cast<TEventOutPort<Function>*>(
      MemberOf(body, processor, offset, sizeof(TEventOutPort<Function>)));
  if (!port || !known)
    return;
  // The audio thread connects at once. This is also how a message kept for the structure update is
  // completed when it comes back to this handler there.
  if (IsCurrentThreadOfKind(KAudio)) {
    ConnectEventOutPort(*port, index, function, target);
    return;
  }
  // A connection that exists already costs no structure update unless forced. A null function
  // skips this test, so a disconnect request goes on to the code below.
  if (!force && function && IsEventOutPortConnectedTo(*port, index, function, target))
    return;
  if (isNew)
    ConnectEventOutPort(*port, index, function, target);
  else
    KeepForStructure(*body, true);
}

template <typename Function> void NotifyConnect(OMessageBody* body) {
  // First pass: the message waits for the end of the structure update, later than the port
  // initialisations and connections, which wait for its beginning.
  if (OnAudioIdleThread()) {
    KeepForStructure(*body, false);
    return;
  }
  const OHandle* const cell = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const int32_t index = body->ReadInt32();
  OProcessor* const target = ProcessorOf(body->ReadHandle());
  Function inPortFunction = nullptr;
  void (*after)(void*, void*, int32_t, void*) = nullptr;
  // Both functions are read in schema order, and the first refusal drops the message before the
  // port is touched.
  if (!body->ReadFunction(inPortFunction) || !body->ReadFunction(after))
    return;
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(
      MemberOf(body, cell, offset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // Connecting comes before the callback, so that `after` finds the slot already filled. The
  // callback is optional.
  ConnectEventOutPort(*port, index, inPortFunction, target);
  if (after)
    after(holder->Processor(), port, index, target);
}

template <typename Function> void NotifyDisconnect(OMessageBody* body) {
  // First pass: unlike connect notifications, these wait in the pending disconnect list, which has
  // its own messages to run and to clear it.
  if (OnAudioIdleThread()) {
    Pending().disconnect.Add(*body);
    return;
  }
  const OHandle* const cell = body->ReadHandle();
  const int32_t offset = body->ReadInt32();
  const int32_t index = body->ReadInt32();
  void (*before)(void*, void*, int32_t) = nullptr;
  if (!body->ReadFunction(before))
    return;
  OProcessorHolder* holder = nullptr;
  auto* const port = static_cast<TEventOutPort<Function>*>(
      MemberOf(body, cell, offset, sizeof(TEventOutPort<Function>), &holder));
  if (!port)
    return;
  // The callback runs while the slot still holds its receiver. After the disconnect below, the
  // slot holds the port itself and the receiver can no longer be read from it.
  if (before)
    before(holder->Processor(), port, index);
  DisconnectEventOutPort(*port, index);
}

// This and the wrappers after it fix the event type, since a registered handler is a plain
// function. The float and pointer variants share one template, so a change there affects both
// messages.
void HandlePostInitFloatEventOutPort(OMessageBody* body) {
  PostInitEventOutPort<TFloatEventFunc>(body, gInitFloatEventOutPort);
}
void HandlePostInitPointerEventOutPort(OMessageBody* body) {
  PostInitEventOutPort<TPointerEventFunc>(body, gInitPointerEventOutPort);
}
void HandleInitFloatEventOutPort(OMessageBody* body) {
  InitEventOutPortFromMessage<TFloatEventFunc>(body);
}
void HandleInitPointerEventOutPort(OMessageBody* body) {
  InitEventOutPortFromMessage<TPointerEventFunc>(body);
}
void HandlePostConnectFloatEventOutPort(OMessageBody* body) {
  PostConnectEventOutPort<TFloatEventFunc>(body);
}
void HandlePostConnectPointerEventOutPort(OMessageBody* body) {
  PostConnectEventOutPort<TPointerEventFunc>(body);
}
void HandleNotifyConnectFloat(OMessageBody* body) {
  NotifyConnect<TFloatEventFunc>(body);
}
void HandleNotifyConnectPointer(OMessageBody* body) {
  NotifyConnect<TPointerEventFunc>(body);
}
void HandleNotifyDisconnectFloat(OMessageBody* body) {
  NotifyDisconnect<TFloatEventFunc>(body);
}
void HandleNotifyDisconnectPointer(OMessageBody* body) {
  NotifyDisconnect<TPointerEventFunc>(body);
}
// Sends each stored message through HandleDeactivate again. Messages added during the run wait for
// the next one.
void HandleProcessPendingDeactivateMessages(OMessageBody*) {
  Pending().deactivate.RunAndClear();
}
void HandleClearPendingDeactivateMessages(OMessageBody*) {
  Pending().deactivate.Clear();
}
// The same pattern for NotifyDisconnect: the stored messages return to their handler, which now
// calls the callback and frees the slot.
void HandleProcessPendingDisconnectNotifications(OMessageBody*) {
  Pending().disconnect.RunAndClear();
}
void HandleClearPendingDisconnectNotifications(OMessageBody*) {
  Pending().disconnect.Clear();
}

// The initialiser registers the messages while the program's static objects are being set up; the
// variable exists just to make it run. Each field list has to match its handler's reads in order
// and type, so change both together.
[[maybe_unused]] const bool gDeclared = [] {
  using R = OMessageRegistry;
  ORegisterThreadMessage("OProcessor.Deactivate", &HandleDeactivate,
                         {{"ProcessorHandle", R::KHandle}, {"DeactivateFunction", R::KFunction}});
  ORegisterThreadMessage("OProcessor.NewScheduler", &HandleNewScheduler,
                         {{"ProcessorHandle", R::KHandle},
                          {"SchedulerPtr", R::KPointer},
                          {"NewSchedulerFunction", R::KFunction}});
  ORegisterThreadMessage("OProcessor.ProcessPendingMemberChanges",
                         &HandleProcessPendingMemberChanges);
  ORegisterThreadMessage("OProcessor.ClearPendingMemberChanges", &HandleClearPendingMemberChanges);
  // Both messages have one schema, and their handlers differ only in the flag that selects the
  // bind list.
  for (const auto& [name, handler] :
       {std::pair{"OProcessor.PostBindChangeAudioFuncData", &HandleBindChangeAudioFuncData},
        std::pair{"OProcessor.PostBindChangeAudioBufferFuncData",
                  &HandleBindChangeAudioBufferFuncData}})
    ORegisterThreadMessage(name, handler,
                           {{"ProcessorHandle", R::KHandle},
                            {"OffsetInBytes", R::KInt32},
                            {"ChangeAudioFuncHandle", R::KHandle},
                            {"IsNewProcessor", R::KBool}});
  ORegisterThreadMessage("OProcessor.PostBindRouteData", &HandleBindRouteData,
                         {{"ProcessorHandle", R::KHandle},
                          {"OffsetInBytes", R::KInt32},
                          {"RouteHandle", R::KHandle},
                          {"IsNewProcessor", R::KBool}});
  ORegisterThreadMessage("OProcessor.PostBendAudioPort", &HandleBendAudioPort,
                         {{"ReferencingProcessorHandle", R::KHandle},
                          {"OffsetOfPointer", R::KInt32},
                          {"ContainingProcessorPtr", R::KHandle},
                          {"OffsetOfMember", R::KInt32},
                          {"IsReferencingProcessorNew", R::KBool},
                          {"ForceUpdate", R::KBool}});
  ORegisterThreadMessage(
      "OProcessor.PostBendUnconnectedAudioInPort", &HandleBendUnconnectedAudioInPort,
      {{"ProcessorHandle", R::KHandle}, {"Offset", R::KInt32}, {"IsProcessorNew", R::KBool}});
  ORegisterThreadMessage("OProcessor.PostBendUnconnectedAudioOutPort",
                         &HandleBendUnconnectedAudioOutPort,
                         {{"ProcessorHandle", R::KHandle},
                          {"Offset", R::KInt32},
                          {"IsProcessorNew", R::KBool},
                          {"ForceUpdate", R::KBool}});
  ORegisterThreadMessage("OProcessor.BeginConnectAudioBufferInPort",
                         &HandleBeginConnectAudioBufferInPort,
                         {{"BuildConnectionHandle", R::KHandle},
                          {"ProcessorHandle", R::KHandle},
                          {"OffsetOfInPort", R::KInt32},
                          {"IsProcessorNew", R::KBool}});
  ORegisterThreadMessage("OProcessor.PostConnectAudioBufferInPort",
                         &HandlePostConnectAudioBufferInPort,
                         {{"BuildConnectionHandle", R::KHandle},
                          {"OutProcessorHandle", R::KHandle},
                          {"OffsetOfOutPort", R::KInt32}});
  ORegisterThreadMessage("OProcessor.EndConnectAudioBufferInPort",
                         &HandleEndConnectAudioBufferInPort,
                         {{"BuildConnectionHandle", R::KHandle}});
  // The names are taken from the id objects, so sender and handler cannot drift apart. Those
  // objects must stay defined above this initialiser, because statics in one source file are set
  // up in order of definition.
  ORegisterThreadMessage(gUpdateInPortSingle.Name(), &HandleUpdateInPortSingle,
                         {{"InPort", R::KPointer}, {"OutPort", R::KPointer}});
  ORegisterThreadMessage(
      gUpdateInPortMultiple.Name(), &HandleUpdateInPortMultiple,
      {{"InPort", R::KPointer}, {"OutPorts", R::KPointer}, {"NumConnectedOutPorts", R::KInt32}});
  ORegisterThreadMessage("OProcessor.PostInitAudioBufferOutPort", &HandlePostInitAudioBufferOutPort,
                         {{"ProcessorHandle", R::KHandle},
                          {"OffsetInBytes", R::KInt32},
                          {"NumConnectedInPorts", R::KInt32},
                          {"IsPortNew", R::KBool}});
  ORegisterThreadMessage(gInitAudioBufferOutPort.Name(), &HandleInitAudioBufferOutPort,
                         {{"PortPtr", R::KPointer}, {"NumConnectedInPorts", R::KInt32}});
  for (const auto& [name, handler] :
       {std::pair{"OProcessor.PostInitFloatEventOutPort", &HandlePostInitFloatEventOutPort},
        std::pair{"OProcessor.PostInitPointerEventOutPort", &HandlePostInitPointerEventOutPort}})
    ORegisterThreadMessage(name, handler,
                           {{"ProcessorHandle", R::KHandle},
                            {"OffsetInBytes", R::KInt32},
                            {"NumConnectedInPorts", R::KInt32},
                            {"IsPortNew", R::KBool}});
  // InfoPtr carries the connection array made in the first stage, or null when the count is below
  // 2.
  for (const auto& [name, handler] :
       {std::pair{gInitFloatEventOutPort.Name(), &HandleInitFloatEventOutPort},
        std::pair{gInitPointerEventOutPort.Name(), &HandleInitPointerEventOutPort}})
    ORegisterThreadMessage(
        name, handler,
        {{"PortPtr", R::KPointer}, {"NumConnectedInPorts", R::KInt32}, {"InfoPtr", R::KPointer}});
  // The function field has a different name for each event type, so the name travels in the tuple
  // with the handler.
  for (const auto& [name, function, handler] :
       {std::tuple{"OProcessor.PostConnectFloatEventOutPort", "OnFloatEventFunc",
                   &HandlePostConnectFloatEventOutPort},
        std::tuple{"OProcessor.PostConnectPointerEventOutPort", "OnPointerEventFunc",
                   &HandlePostConnectPointerEventOutPort}})
    ORegisterThreadMessage(name, handler,
                           {{"ProcessorHandle", R::KHandle},
                            {"OffsetInBytes", R::KInt32},
                            {"ConnectionIndex", R::KInt32},
                            {"TargetProcessorHandle", R::KHandle},
                            {function, R::KFunction},
                            {"IsPortNew", R::KBool},
                            {"ForceReconnect", R::KBool}});
  for (const auto& [name, handler] :
       {std::pair{"OProcessor.NotifyConnectFloat", &HandleNotifyConnectFloat},
        std::pair{"OProcessor.NotifyConnectPointer", &HandleNotifyConnectPointer}})
    ORegisterThreadMessage(name, handler,
                           {{"ProcessorHandle", R::KHandle},
                            {"OutPortOffset", R::KInt32},
                            {"ConnectionIndex", R::KInt32},
                            {"TargetProcessorHandle", R::KHandle},
                            {"InPortFunction", R::KFunction},
                            {"AfterConnectFunction", R::KFunction}});
  // ProcessorPtr is declared and read as a handle, like the processor fields of the other
  // messages.
  for (const auto& [name, handler] :
       {std::pair{"OProcessor.NotifyDisconnectFloat", &HandleNotifyDisconnectFloat},
        std::pair{"OProcessor.NotifyDisconnectPointer", &HandleNotifyDisconnectPointer}})
    ORegisterThreadMessage(name, handler,
                           {{"ProcessorPtr", R::KHandle},
                            {"OutPortOffset", R::KInt32},
                            {"ConnectionIndex", R::KInt32},
                            {"BeforeDisconnectFunction", R::KFunction}});
  // These messages have no fields: their handlers work on the pending lists alone.
  for (const auto& [name, handler] : {std::pair{"OProcessor.ProcessPendingDeactivateMessages",
                                                &HandleProcessPendingDeactivateMessages},
                                      std::pair{"OProcessor.ClearPendingDeactivateMessages",
                                                &HandleClearPendingDeactivateMessages},
                                      std::pair{"OProcessor.ProcessPendingDisconnectNotifications",
                                                &HandleProcessPendingDisconnectNotifications},
                                      std::pair{"OProcessor.ClearPendingDisconnectNotifications",
                                                &HandleClearPendingDisconnectNotifications}})
    ORegisterThreadMessage(name, handler);
  return true;
}();

} // namespace
} // namespace kestrix
