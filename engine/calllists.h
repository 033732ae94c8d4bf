// The call lists: engine objects, made and filled by thread messages, that call one function per
// processor when something happens. Entries are called in the order of their AddEntry messages.
//
// | list                 | entry                            | run calls                          |
// | `OCallProcessor`     | {function, processor}            | function(processor)                |
// | `OCallProcessorInit` | {function, processor, scheduler} | function(processor, scheduler)     |
// | `ONewTempo`          | {processor, function}            | function(processor, the 4 tempi)   |
// | `ONewMaxBufferSize`  | {processor, function}            | function(processor, maximum size)  |
// | `OInterDomainEventQueueProcessorList` | inter-domain queue processor | its Arm           |
//
// The engine runs the plain and init lists at structure updates and for "OEngine.ResetProcessors"
// and tells the maximum-buffer-size list of a new buffer size (through `IEngineCallList`); a
// domain tells its tempo list of a tempo change before it happens (`IDomainNewTempo`) and starts
// its inter-domain list in a cycle in which events from other domains arrived
// (`IDomainEventProcessors`).
//
//   "OCallProcessor.Create" {Handle, NumEntries}, then "OCallProcessor.AddEntry" {Handle,
//   ProcessorHandle, Func} per processor; the list is deleted with its handle object.
//
// Functions read from messages are kept only when they lie in this program's code, and a
// scheduler only when it is a live scheduler of this process; refusals are logged once on
// "Internal Error".
//
// Thread-safety: filled on one thread (the messages' receiver), run on the audio thread; the two
// never overlap (the structure protocol orders them). Lifetime: reference counted handle objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/messages/object.h"
#include "engine/processing/enginedomain.h"

namespace kestrix {

class OInterDomainEventQueueProcessor;
class OScheduler;
struct OMessageBody;

// The name of a message's type, "?" when the registry has none (for log lines).
const char* MessageTypeName(const OMessageBody* body);
// The cell a Create message names, read from the body: null, logged once on "Internal Error",
// unless it is a live cell that holds no object yet.
OHandle* ReadFreeCell(OMessageBody* body);

using TCallProcessorFunc = void (*)(void* processor);
using TCallProcessorInitFunc = void (*)(void* processor, OScheduler* scheduler);
using TNewTempoFunc = void (*)(void* processor, double oldBase, double newBase, double oldEffective,
                               double newEffective);
using TNewMaxBufferSizeFunc = void (*)(void* processor, int32_t size);

// The handle object of a list: a growing array of entries with room reserved for the announced
// count (bounded, so that a count read from a message never asks for a huge block at once).
template <typename Entry> class OCallList : public OHandleObject {
public:
  static constexpr int32_t KMaxReserved = 4096;
  OCallList(OHandle* cell, int32_t count) : OHandleObject(cell) {
    mEntries.reserve(static_cast<size_t>(std::clamp(count, 0, KMaxReserved)));
  }
  void AddEntry(const Entry& entry) { mEntries.push_back(entry); }
  int32_t Count() const { return static_cast<int32_t>(mEntries.size()); }

protected:
  std::vector<Entry> mEntries;
};

struct TCallProcessorEntry {
  TCallProcessorFunc function;
  void* processor;
};
struct TCallProcessorInitEntry {
  TCallProcessorInitFunc function;
  void* processor;
  OScheduler* scheduler;
};
struct TNewTempoEntry {
  void* processor;
  TNewTempoFunc function;
};
struct TNewMaxBufferSizeEntry {
  void* processor;
  TNewMaxBufferSizeFunc function;
};

class OCallProcessor : public OCallList<TCallProcessorEntry>, public IEngineCallList {
public:
  using OCallList::OCallList;
  void Run() override;
  void RunWithValues() override { Run(); }
  // A plain list takes no value.
  void Tell(int32_t) override {}
};

class OCallProcessorInit : public OCallList<TCallProcessorInitEntry>, public IEngineCallList {
public:
  using OCallList::OCallList;
  // Each entry with its own scheduler.
  void Run() override;
  void RunWithValues() override { Run(); }
  void Tell(int32_t) override {}
};

class ONewTempo : public OCallList<TNewTempoEntry>, public IDomainNewTempo {
public:
  explicit ONewTempo(OHandle* cell) : OCallList(cell, 0) {}
  void TempoChanging(float oldBase, float newBase, float oldEffective, float newEffective) override;
};

class ONewMaxBufferSize : public OCallList<TNewMaxBufferSizeEntry>, public IEngineCallList {
public:
  explicit ONewMaxBufferSize(OHandle* cell) : OCallList(cell, 0) {}
  // The list is told a size; a run without one calls nothing.
  void Run() override {}
  void RunWithValues() override {}
  void Tell(int32_t size) override;
};

// Entries are the queue processors of one domain; a processor handle that names another kind of
// processor is dropped.
class OInterDomainEventQueueProcessorList : public OCallList<OInterDomainEventQueueProcessor*>,
                                            public IDomainEventProcessors {
public:
  explicit OInterDomainEventQueueProcessorList(OHandle* cell) : OCallList(cell, 0) {}
  // Arms every processor.
  void StartCycle() override;
};

} // namespace kestrix
