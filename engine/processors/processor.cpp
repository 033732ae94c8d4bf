// Processors: the empty and fan-out functions, the out-ports every unconnected port points at, the
// process-wide pending member changes and binds, and the event out-port operations.
#include "engine/processors/processor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/calcchain.h"

namespace kestrix {
namespace {

constexpr int32_t KReservedPairs = 2048;
constexpr int32_t KReservedChains = 128;

// Each bind pairs the member to change with its new record; the chains are kept apart so that they
// can be committed after all binds are applied.
struct TBindList {
  std::vector<std::pair<void**, TChangeAudioFuncData*>> binds;
  std::vector<OHandleObject*> chains;
};

struct TPendingLists {
  std::vector<std::pair<void**, void*>> memberChanges;
  TBindList audioBinds;
  TBindList audioBufferBinds;

  TPendingLists() { Reserve(); }
  // Up to 2048 pairs and 128 chains per list can then be queued without allocating; beyond that
  // the vectors grow as usual.
  void Reserve() {
    memberChanges.reserve(KReservedPairs);
    for (TBindList* list : {&audioBinds, &audioBufferBinds}) {
      list->binds.reserve(KReservedPairs);
      list->chains.reserve(KReservedChains);
    }
  }
};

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
  // A null function passes without a log entry, since it is the regular way to switch an entry
  // off. The purpose follows from the Function type, so registration for the other kind of chain
  // is not enough.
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
  // The cast checks that the record's chain is of the kind the caller asked for; a null chain or
  // one of another kind leaves its entries untouched.
  if (audioBuffer) {
    if (auto* const chain = dynamic_cast<OAudioBufferChain*>(record.chain))
      chain->SetEntryFunction(record.index, RegisteredCalcFunction<TAudioBufferFunc>(record));
    return;
  }
  if (auto* const chain = dynamic_cast<OAudioChain*>(record.chain))
    chain->SetEntryFunction(record.index, RegisteredCalcFunction<TAudioFunc>(record));
}

const TAudioBufferOutPort gEmptyOutPort{};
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

template <typename Function> size_t ConnectionArrayBytes(int32_t n) {
  // The 8 bytes are the two 32-bit counters in front of the slots. With 16-byte slots, three
  // connections take 8 + 48 = 56 bytes.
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
  // A port can be read as a slot because it begins with the same two members in the same order,
  // target and function. Connecting index 0 therefore makes the port call the receiver directly,
  // without the fan-out.
  return index == 0 ? reinterpret_cast<TEventSlot<Function>*>(&port) : nullptr;
}

template <typename Function>
bool IsUnconnected(const TEventOutPort<Function>& port, const TEventSlot<Function>& slot) {
  // Both targets occur: slots of a new array hold null, while a disconnected slot holds the port's
  // address. The empty function with any other target counts as a connection.
  return slot.function == EmptyEventFunction<Function>() &&
         (slot.target == nullptr || slot.target == &port);
}

template <typename Function> void Dispatch(void* address, auto value) {
  const auto* const port = static_cast<const TEventOutPort<Function>*>(address);
  const TEventConnectionArray<Function>* const array = port->connections;
  if (!array)
    return;
  for (int32_t i = 0; i < array->count; ++i)
    array->slots[i].function(array->slots[i].target, value);
}

} // namespace

// --- OProcessor ---------------------------------------------------------------------------------

void OProcessor::SEmptyFloatEvent(void*, float) {}
void OProcessor::SEmptyPointerEvent(void*, void*) {}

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
  if (!force && *member == value)
    return;
  if (isNew) {
    *member = value;
    return;
  }
  // Only the member's address and the new value are kept, so the member must still exist when the
  // list is applied. Of two changes queued for one member, the later one stays.
  Pending().memberChanges.emplace_back(member, value);
}

void OProcessor::PostBindChangeAudioFunc(void** member, TChangeAudioFuncData* record, bool isNew,
                                         bool audioBuffer) {
  TBindList& list = Binds(audioBuffer);
  if (isNew)
    *member = record;
  else
    list.binds.emplace_back(member, record);
  // Only neighbouring repeats are dropped, which suits records posted chain by chain. Posting for
  // chains A, A, B, A lists A, B, A, and A is then committed twice.
  if (list.chains.empty() || list.chains.back() != record->chain)
    list.chains.push_back(record->chain);
}

void OProcessor::CommitPendingBinds(bool audioBuffer) {
  TBindList& list = Binds(audioBuffer);
  if (list.binds.empty())
    return;
  // The running function is carried over from record to record. If a member holds a record with
  // function f and two new records wait for it, the first takes f from the old record, the second
  // takes f from the first, and the member ends at the second. A member that is still null leaves
  // the record's own function in place.
  for (const auto& [member, record] : list.binds) {
    if (const auto* const current = static_cast<const TChangeAudioFuncData*>(*member))
      record->function = current->function;
    // When the function is refused, only the chain entry is switched off; the record keeps its
    // pointer and is still bound to the member.
    SetChainEntryFunction(*record, audioBuffer);
    *member = record;
  }
  // Committing after the loop lets several changed entries of one chain take effect with a single
  // commit.
  for (OHandleObject* chain : list.chains) {
    if (auto* const native = dynamic_cast<OAudioChain*>(chain))
      native->Commit();
    else if (auto* const buffer = dynamic_cast<OAudioBufferChain*>(chain))
      buffer->Commit();
  }
}

void OProcessor::SProcessPendingMemberChanges() {
  // Applying does not empty the lists. SClearPendingMemberChanges has to run before the next
  // structure is posted, or the old values would be written again over newer ones.
  for (const auto& [member, value] : Pending().memberChanges)
    *member = value;
  CommitPendingBinds(false);
  CommitPendingBinds(true);
}

void OProcessor::SClearPendingMemberChanges() {
  TPendingLists& pending = Pending();
  pending.memberChanges.clear();
  for (TBindList* list : {&pending.audioBinds, &pending.audioBufferBinds}) {
    list->binds.clear();
    list->chains.clear();
  }
  // Clearing keeps a vector's capacity, so this finds the room already there and allocates
  // nothing.
  pending.Reserve();
}

const std::vector<std::pair<void**, void*>>& OProcessor::SPendingMemberChanges() {
  return Pending().memberChanges;
}

int32_t OProcessor::SPendingMemberChangeCount() {
  return static_cast<int32_t>(SPendingMemberChanges().size());
}

int32_t OProcessor::SPendingBindCount(bool audioBuffer) {
  return static_cast<int32_t>(Binds(audioBuffer).binds.size());
}

// --- Ports
// ----------------------------------------------------------------------------------------

template <typename Function>
void InitEventOutPort(TEventOutPort<Function>& port, int32_t count,
                      TEventConnectionArray<Function>* array) {
  // The port is put into its unconnected state first and its old array freed, so the early returns
  // below leave a port whose function can still be called.
  port.target = nullptr;
  port.function = EmptyEventFunction<Function>();
  EngineDeleteArray(std::exchange(port.connections, nullptr));
  if (count == 1) {
    port.target = &port;
    return;
  }
  if (count < 2 || !array)
    return;
  // From here on the port owns the array, and the next InitEventOutPort frees it. The target is
  // the port itself because the fan-out function receives the port's address and finds the slots
  // through it.
  port.connections = array;
  port.target = &port;
  port.function = FanOutFunction<Function>();
}

template <typename Function> TEventConnectionArray<Function>* NewEventConnectionArray(int32_t n) {
  if (n < 2)
    return nullptr;
  auto* const array = static_cast<TEventConnectionArray<Function>*>(
      EngineNewArray(ConnectionArrayBytes<Function>(n)));
  array->count = n;
  array->connected = 0;
  // Each slot gets a callable function at once, so an event sent before all slots are connected
  // runs through the whole array without meeting a null function.
  for (int32_t i = 0; i < n; ++i)
    array->slots[i] = {nullptr, EmptyEventFunction<Function>()};
  return array;
}

template <typename Function>
void ConnectEventOutPort(TEventOutPort<Function>& port, int32_t index, Function function,
                         void* target) {
  if (!function) {
    DisconnectEventOutPort(port, index);
    return;
  }
  TEventSlot<Function>* const slot = SlotOf(port, index);
  if (!slot)
    return;
  // The slot's old contents decide whether the count rises, so this test has to come before the
  // write. Reconnecting a slot already in use replaces its pair and leaves the count alone.
  if (port.connections && IsUnconnected(port, *slot))
    ++port.connections->connected;
  *slot = {target, function};
}

template <typename Function>
void DisconnectEventOutPort(TEventOutPort<Function>& port, int32_t index) {
  TEventSlot<Function>* const slot = SlotOf(port, index);
  // An unconnected slot returns here, so disconnecting twice cannot lower the count twice.
  if (!slot || IsUnconnected(port, *slot))
    return;
  *slot = {&port, EmptyEventFunction<Function>()};
  if (port.connections)
    --port.connections->connected;
}

template <typename Function>
bool IsEventOutPortConnectedTo(const TEventOutPort<Function>& port, int32_t index,
                               Function function, void* target) {
  // The const is cast away only to share SlotOf; nothing is written through the slot.
  const TEventSlot<Function>* const slot =
      SlotOf(const_cast<TEventOutPort<Function>&>(port), index);
  if (!slot)
    return false;
  // A null function asks whether the slot is unconnected, and the target is then ignored.
  if (!function)
    return IsUnconnected(port, *slot);
  return slot->target == target && slot->function == function;
}

template <typename Function> int32_t ConnectedEventSlots(const TEventOutPort<Function>& port) {
  // A port without an array gives 0 even when its own pair is connected, so this does not tell
  // whether a single-slot port is in use.
  return port.connections ? port.connections->connected : 0;
}

// The header only declares these templates, so both event kinds are instantiated here for other
// source files to link against.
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
  // The old values are saved first because the old count tells what the old source was: above 1 an
  // array to free, at 1 an out-port that the in-port does not own. The array is freed only after
  // the port points elsewhere, so a new source must not be the array already held.
  void* const old = port.source;
  const int32_t oldCount = port.count;
  port.source = source;
  port.count = count;
  if (oldCount > 1)
    EngineDeleteArray(old);
}
} // namespace kestrix
