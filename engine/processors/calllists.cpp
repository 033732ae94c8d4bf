// The call lists' runs and their "Create" and "AddEntry" thread messages.
#include "engine/processors/calllists.h"

#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/processors/interdomainprocessors.h"
#include "engine/processors/processorholder.h"

namespace kestrix {

// Calls stored functions in the order their entries were added, and builds those lists from thread
// messages. A Create handler makes an empty list in a handle's cell; an AddEntry handler finds
// that list through the same handle, resolves the processor's handle and appends one entry. The
// runs use entries untested, so the handlers turn away a null function or queue processor first.
// No entry may be added during a run, since a growing vector moves its entries.
void OCallProcessor::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor);
}

void OCallProcessorInit::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, entry.scheduler);
}

// The four floats widen to double in the call, because TNewTempoFunc takes doubles.
void ONewTempo::TempoChanging(float oldBase, float newBase, float oldEffective,
                              float newEffective) {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, oldBase, newBase, oldEffective, newEffective);
}

void ONewMaxBufferSize::Tell(int32_t size) {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, size);
}

void OInterDomainEventQueueProcessorList::StartCycle() {
  for (OInterDomainEventQueueProcessor* processor : mEntries)
    processor->Arm();
}

namespace {

// The list an AddEntry message names; null, logged once, when it is no list of that kind.
template <class List, class M> List* ListOf(const M&, const OHandle* cell) {
  // dynamic_cast gives null for a null object as well as for one of another kind, so one test
  // covers both.
  auto* const list = dynamic_cast<List*>(OHandleObject::SReadLive(cell));
  if (!list) {
    // Each instantiation has its own static, so a report for one kind of message does not silence
    // the others.
    static TLogOnce none;
    none.Log("%s names no list of its kind; dropped", M::KName);
  }
  return list;
}

// The processor a handle names; none for a handle without a processor.
void* ProcessorOf(const OHandle* cell) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  return holder ? holder->Processor() : nullptr;
}

// Makes a list of the message's kind in the cell the message names, when it is a free one.
template <class Message, class List> void HandleCreate(const Message& message) {
  OHandle* const cell = FreeCellOf(Message::KName, message.list);
  if (!cell)
    return;
  // Chosen at compile time: a message with an `entries` member passes its count on, the others
  // build from the cell alone. A count of 10000 reserves 4096 places and -5 reserves none; later
  // entries still fit, as the vector grows.
  if constexpr (requires { message.entries; })
    new List(cell, message.entries);
  else
    new List(cell);
}

// An AddEntry message's list, when it names one of that kind and every field named what it should,
// and its processor; the message's function fields read as null unless this process registered
// them.
template <class List, class Message>
List* EntryOf(const Message& message, bool named, void*& processor) {
  // Looked up before `named` is tested, so a wrong list handle is logged even when another field
  // already refuses the message.
  List* const list = ListOf<List>(message, message.list);
  processor = ProcessorOf(message.processor);
  return named ? list : nullptr;
}

void HandleCallProcessorAddEntry(const OCallProcessorAddEntry& message, bool named) {
  void* processor = nullptr;
  auto* const list = EntryOf<OCallProcessor>(message, named, processor);
  if (list && message.function)
    list->AddEntry({message.function, processor});
}

void HandleCallProcessorInitAddEntry(const OCallProcessorInitAddEntry& message, bool named) {
  void* processor = nullptr;
  auto* const list = EntryOf<OCallProcessorInit>(message, named, processor);
  if (list && message.function)
    list->AddEntry({message.function, processor, message.scheduler});
}

void HandleNewTempoAddEntry(const ONewTempoAddEntry& message, bool named) {
  void* processor = nullptr;
  auto* const list = EntryOf<ONewTempo>(message, named, processor);
  if (list && message.function)
    list->AddEntry({processor, message.function});
}

void HandleNewMaxBufferSizeAddEntry(const ONewMaxBufferSizeAddEntry& message, bool named) {
  void* processor = nullptr;
  auto* const list = EntryOf<ONewMaxBufferSize>(message, named, processor);
  if (list && message.function)
    list->AddEntry({processor, message.function});
}

void HandleInterDomainListAddEntry(const OInterDomainEventQueueProcessorListAddEntry& message,
                                   bool named) {
  void* processor = nullptr;
  auto* const list = EntryOf<OInterDomainEventQueueProcessorList>(message, named, processor);
  if (!list)
    return;
  // The address goes back to OProcessor* first, since dynamic_cast cannot start from void*. A null
  // processor stays null through both casts and meets the same refusal as one of another kind.
  auto* const queueProcessor =
      dynamic_cast<OInterDomainEventQueueProcessor*>(static_cast<OProcessor*>(processor));
  if (!queueProcessor) {
    static TLogOnce none;
    none.Log("OInterDomainEventQueueProcessorList.AddEntry names no queue processor; dropped");
    return;
  }
  list->AddEntry(queueProcessor);
}

// Initializing this constant runs the lambda, which registers the handlers during static
// initialization; nothing reads the value. The list type of a Create handler must be spelled out,
// as the message does not imply it.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OCallProcessorCreate, &HandleCreate<OCallProcessorCreate, OCallProcessor>>();
  ODeclareMessage<OCallProcessorAddEntry, &HandleCallProcessorAddEntry>();
  ODeclareMessage<OCallProcessorInitCreate,
                  &HandleCreate<OCallProcessorInitCreate, OCallProcessorInit>>();
  ODeclareMessage<OCallProcessorInitAddEntry, &HandleCallProcessorInitAddEntry>();
  ODeclareMessage<ONewTempoCreate, &HandleCreate<ONewTempoCreate, ONewTempo>>();
  ODeclareMessage<ONewTempoAddEntry, &HandleNewTempoAddEntry>();
  ODeclareMessage<ONewMaxBufferSizeCreate,
                  &HandleCreate<ONewMaxBufferSizeCreate, ONewMaxBufferSize>>();
  ODeclareMessage<ONewMaxBufferSizeAddEntry, &HandleNewMaxBufferSizeAddEntry>();
  ODeclareMessage<OInterDomainEventQueueProcessorListCreate,
                  &HandleCreate<OInterDomainEventQueueProcessorListCreate,
                                OInterDomainEventQueueProcessorList>>();
  ODeclareMessage<OInterDomainEventQueueProcessorListAddEntry, &HandleInterDomainListAddEntry>();
  return true;
}();

} // namespace
} // namespace kestrix
