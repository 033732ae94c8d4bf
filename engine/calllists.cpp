// The call lists' runs and their "Create" and "AddEntry" thread messages.
#include "engine/calllists.h"

#include "engine/interdomainprocessors.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/livepointer.h"
#include "engine/messages/message.h"
#include "engine/processorholder.h"

namespace kestrix {

// Keeps lists of callbacks that the engine runs in one go, and builds those lists from thread
// messages. A Create message makes a list on a free handle; AddEntry messages then find it through
// that handle and add a processor with its function, so Create has to be handled first. Running a
// list walks its entries in stored order and calls each one directly. The handlers check handles,
// functions and pointers as they read them, so a message that fails these checks is dropped before
// its entry reaches a list and the runs need no checks of their own.
void OCallProcessor::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor);
}

// Unlike the plain call list, each entry carries its own scheduler, so one run can serve
// processors of different schedulers.
void OCallProcessorInit::Run() {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, entry.scheduler);
}

// The order of the four floats is part of the callback's contract: old and new base, then old and
// new effective. They share one type, so a swap would compile unnoticed.
void ONewTempo::TempoChanging(float oldBase, float newBase, float oldEffective,
                              float newEffective) {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, oldBase, newBase, oldEffective, newEffective);
}

void ONewMaxBufferSize::Tell(int32_t size) {
  for (const auto& entry : mEntries)
    entry.function(entry.processor, size);
}

// Entries here are processors without a function, because the one call made on them is always Arm.
void OInterDomainEventQueueProcessorList::StartCycle() {
  for (OInterDomainEventQueueProcessor* processor : mEntries)
    processor->Arm();
}

// The fallback keeps a null pointer from reaching the %s of the log lines.
const char* MessageTypeName(const OMessageBody* body) {
  const char* const name = OMessageRegistry::STypeName(body->type);
  return name ? name : "?";
}

// Accepts just a cell that no object is bound to yet, so a second Create on the same handle is
// dropped and does not replace the live list.
OHandle* ReadFreeCell(OMessageBody* body) {
  OHandle* const cell = body->ReadHandle();
  if (OHandleObject::SIsUnboundCell(cell))
    return cell;
  // One static serves the Create messages of all the list kinds, so after the first refusal the
  // others stay silent.
  static TLogOnce bound;
  bound.Log("%s names no free handle; dropped", MessageTypeName(body));
  return nullptr;
}

namespace {

// The list an AddEntry message names; null, logged once, when it is no list of that kind.
template <class List> List* ListOf(OMessageBody* body) {
  // The dynamic_cast turns a live object of another class into null, the same result as for no
  // object.
  auto* const list = dynamic_cast<List*>(OHandleObject::SReadLive(body->ReadHandle()));
  if (!list) {
    // Each instantiation of the template has its own static, so a refusal for one kind of list
    // does not silence the others.
    static TLogOnce none;
    none.Log("%s names no list of its kind; dropped", MessageTypeName(body));
  }
  return list;
}

// The processor a handle names; none for a handle without a processor.
void* ProcessorOf(OMessageBody* body) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(body->ReadHandle());
  return holder ? holder->Processor() : nullptr;
}

// A function from a message: null unless it lies in this program's code (refusals logged once).
template <typename Function> Function FunctionOf(OMessageBody* body) {
  Function function = nullptr;
  return body->ReadFunction(function) ? function : nullptr;
}

void HandleCallProcessorCreate(OMessageBody* body) {
  OHandle* const cell = ReadFreeCell(body);
  // Read in its own statement, after the handle: fields come out of the body in sequence, and
  // constructor arguments in parentheses have no fixed evaluation order.
  const int32_t count = body->ReadInt32();
  if (cell)
    new OCallProcessor(cell, count);
}

void HandleCallProcessorAddEntry(OMessageBody* body) {
  auto* const list = ListOf<OCallProcessor>(body);
  // Processor and function are read even when the list is null, which keeps the reads in step with
  // the registered fields.
  void* const processor = ProcessorOf(body);
  const auto function = FunctionOf<TCallProcessorFunc>(body);
  if (list && function)
    list->AddEntry({function, processor});
}

void HandleCallProcessorInitCreate(OMessageBody* body) {
  OHandle* const cell = ReadFreeCell(body);
  const int32_t count = body->ReadInt32();
  if (cell)
    new OCallProcessorInit(cell, count);
}

void HandleCallProcessorInitAddEntry(OMessageBody* body) {
  auto* const list = ListOf<OCallProcessorInit>(body);
  void* const processor = ProcessorOf(body);
  const auto function = FunctionOf<TCallProcessorInitFunc>(body);
  OScheduler* scheduler = nullptr;
  // The scheduler arrives as a raw pointer, so it is accepted only if it is known as a live object
  // of the scheduler kind.
  const bool schedulerKnown = ReadLivePointer(*body, OLiveObjects::EKind::KScheduler, scheduler);
  if (list && function && schedulerKnown)
    list->AddEntry({function, processor, scheduler});
}

void HandleNewTempoCreate(OMessageBody* body) {
  if (OHandle* const cell = ReadFreeCell(body))
    new ONewTempo(cell);
}

void HandleNewTempoAddEntry(OMessageBody* body) {
  auto* const list = ListOf<ONewTempo>(body);
  void* const processor = ProcessorOf(body);
  const auto function = FunctionOf<TNewTempoFunc>(body);
  // The processor comes first here, the reverse of the call processor entries.
  if (list && function)
    list->AddEntry({processor, function});
}

void HandleNewMaxBufferSizeCreate(OMessageBody* body) {
  if (OHandle* const cell = ReadFreeCell(body))
    new ONewMaxBufferSize(cell);
}

void HandleNewMaxBufferSizeAddEntry(OMessageBody* body) {
  auto* const list = ListOf<ONewMaxBufferSize>(body);
  void* const processor = ProcessorOf(body);
  const auto function = FunctionOf<TNewMaxBufferSizeFunc>(body);
  if (list && function)
    list->AddEntry({processor, function});
}

void HandleInterDomainListCreate(OMessageBody* body) {
  if (OHandle* const cell = ReadFreeCell(body))
    new OInterDomainEventQueueProcessorList(cell);
}

void HandleInterDomainListAddEntry(OMessageBody* body) {
  auto* const list = ListOf<OInterDomainEventQueueProcessorList>(body);
  // A static_cast from void* adjusts nothing, so the pointer has to be the address of the
  // OProcessor base. The dynamic_cast then yields null both for a null processor and for one of
  // another class.
  auto* const processor =
      dynamic_cast<OInterDomainEventQueueProcessor*>(static_cast<OProcessor*>(ProcessorOf(body)));
  // ListOf has already logged this case, so it returns without a second message.
  if (!list)
    return;
  if (!processor) {
    static TLogOnce none;
    none.Log("OInterDomainEventQueueProcessorList.AddEntry names no queue processor; dropped");
    return;
  }
  list->AddEntry(processor);
}

// The initializer runs the registrations during static initialization; the bool exists just to
// give the lambda a place to run.
[[maybe_unused]] const bool gDeclared = [] {
  using R = OMessageRegistry;
  // The field order has to match the order of the reads in the handler: here the handle, then the
  // count.
  ORegisterThreadMessage("OCallProcessor.Create", &HandleCallProcessorCreate,
                         {{"Handle", R::KHandle}, {"NumEntries", R::KInt32}});
  ORegisterThreadMessage(
      "OCallProcessor.AddEntry", &HandleCallProcessorAddEntry,
      {{"Handle", R::KHandle}, {"ProcessorHandle", R::KHandle}, {"Func", R::KFunction}});
  ORegisterThreadMessage("OCallProcessorInit.Create", &HandleCallProcessorInitCreate,
                         {{"Handle", R::KHandle}, {"NumEntries", R::KInt32}});
  ORegisterThreadMessage("OCallProcessorInit.AddEntry", &HandleCallProcessorInitAddEntry,
                         {{"Handle", R::KHandle},
                          {"ProcessorHandle", R::KHandle},
                          {"Func", R::KFunction},
                          {"SchedulerPtr", R::KPointer}});
  ORegisterThreadMessage("ONewTempo.Create", &HandleNewTempoCreate, {{"Handle", R::KHandle}});
  ORegisterThreadMessage(
      "ONewTempo.AddEntry", &HandleNewTempoAddEntry,
      {{"Handle", R::KHandle}, {"ProcessorHandle", R::KHandle}, {"NewTempoFunc", R::KFunction}});
  ORegisterThreadMessage("ONewMaxBufferSize.Create", &HandleNewMaxBufferSizeCreate,
                         {{"Handle", R::KHandle}});
  ORegisterThreadMessage("ONewMaxBufferSize.AddEntry", &HandleNewMaxBufferSizeAddEntry,
                         {{"Handle", R::KHandle},
                          {"ProcessorHandle", R::KHandle},
                          {"NewBufferSizeFunc", R::KFunction}});
  ORegisterThreadMessage("OInterDomainEventQueueProcessorList.Create", &HandleInterDomainListCreate,
                         {{"Handle", R::KHandle}});
  ORegisterThreadMessage("OInterDomainEventQueueProcessorList.AddEntry",
                         &HandleInterDomainListAddEntry,
                         {{"Handle", R::KHandle}, {"ProcessorHandle", R::KHandle}});
  return true;
}();

} // namespace
} // namespace kestrix
