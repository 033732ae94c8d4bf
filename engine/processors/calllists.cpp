// The call lists' runs and their "Create" and "AddEntry" thread messages.
#include "engine/processors/calllists.h"

#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/processors/interdomainprocessors.h"
#include "engine/processors/processorholder.h"

namespace kestrix {

void OCallProcessor::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor);
}

void OCallProcessorInit::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, entry.scheduler);
}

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
template <class List> List* ListOf(const OMessageBody& body, const OHandle* cell) {
  auto* const list = dynamic_cast<List*>(OHandleObject::SReadLive(cell));
  if (!list) {
    static TLogOnce none;
    none.Log("%s names no list of its kind; dropped", MessageTypeName(&body));
  }
  return list;
}

// The processor a handle names; none for a handle without a processor.
void* ProcessorOf(const OHandle* cell) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  return holder ? holder->Processor() : nullptr;
}

// Makes a list of the message's kind in the cell the message names, when it is a free one.
template <class Message, class List> void HandleCreate(OMessageBody* body) {
  Message message;
  OReadMessage(*body, message);
  OHandle* const cell = FreeCellOf(*body, message.list);
  if (!cell)
    return;
  if constexpr (requires { message.entries; })
    new List(cell, message.entries);
  else
    new List(cell);
}

// Reads an AddEntry message: its list, when it names one of that kind, and its processor; the
// message's function fields read as null unless this process registered them.
template <class List, class Message>
List* ReadEntry(OMessageBody* body, Message& message, void*& processor) {
  const bool named = OReadMessage(*body, message);
  List* const list = ListOf<List>(*body, message.list);
  processor = ProcessorOf(message.processor);
  return named ? list : nullptr;
}

void HandleCallProcessorAddEntry(OMessageBody* body) {
  OCallProcessorAddEntry message;
  void* processor = nullptr;
  auto* const list = ReadEntry<OCallProcessor>(body, message, processor);
  if (list && message.function)
    list->AddEntry({message.function, processor});
}

void HandleCallProcessorInitAddEntry(OMessageBody* body) {
  OCallProcessorInitAddEntry message;
  void* processor = nullptr;
  auto* const list = ReadEntry<OCallProcessorInit>(body, message, processor);
  if (list && message.function)
    list->AddEntry({message.function, processor, message.scheduler});
}

void HandleNewTempoAddEntry(OMessageBody* body) {
  ONewTempoAddEntry message;
  void* processor = nullptr;
  auto* const list = ReadEntry<ONewTempo>(body, message, processor);
  if (list && message.function)
    list->AddEntry({processor, message.function});
}

void HandleNewMaxBufferSizeAddEntry(OMessageBody* body) {
  ONewMaxBufferSizeAddEntry message;
  void* processor = nullptr;
  auto* const list = ReadEntry<ONewMaxBufferSize>(body, message, processor);
  if (list && message.function)
    list->AddEntry({processor, message.function});
}

void HandleInterDomainListAddEntry(OMessageBody* body) {
  OInterDomainEventQueueProcessorListAddEntry message;
  void* processor = nullptr;
  auto* const list = ReadEntry<OInterDomainEventQueueProcessorList>(body, message, processor);
  if (!list)
    return;
  auto* const queueProcessor =
      dynamic_cast<OInterDomainEventQueueProcessor*>(static_cast<OProcessor*>(processor));
  if (!queueProcessor) {
    static TLogOnce none;
    none.Log("OInterDomainEventQueueProcessorList.AddEntry names no queue processor; dropped");
    return;
  }
  list->AddEntry(queueProcessor);
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OCallProcessorCreate>(&HandleCreate<OCallProcessorCreate, OCallProcessor>);
  ODeclareMessage<OCallProcessorAddEntry>(&HandleCallProcessorAddEntry);
  ODeclareMessage<OCallProcessorInitCreate>(
      &HandleCreate<OCallProcessorInitCreate, OCallProcessorInit>);
  ODeclareMessage<OCallProcessorInitAddEntry>(&HandleCallProcessorInitAddEntry);
  ODeclareMessage<ONewTempoCreate>(&HandleCreate<ONewTempoCreate, ONewTempo>);
  ODeclareMessage<ONewTempoAddEntry>(&HandleNewTempoAddEntry);
  ODeclareMessage<ONewMaxBufferSizeCreate>(
      &HandleCreate<ONewMaxBufferSizeCreate, ONewMaxBufferSize>);
  ODeclareMessage<ONewMaxBufferSizeAddEntry>(&HandleNewMaxBufferSizeAddEntry);
  ODeclareMessage<OInterDomainEventQueueProcessorListCreate>(
      &HandleCreate<OInterDomainEventQueueProcessorListCreate,
                    OInterDomainEventQueueProcessorList>);
  ODeclareMessage<OInterDomainEventQueueProcessorListAddEntry>(&HandleInterDomainListAddEntry);
  return true;
}();

} // namespace
} // namespace kestrix
