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

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/processing/domainchains.h"
#include "engine/time/scheduler.h"

namespace kestrix {

class OInterDomainEventQueueProcessor;
class OScheduler;
struct OMessageBody;

// A call list of a structure (run once, run per entry value, or told a value).
class IEngineCallList {
public:
  virtual void Run() = 0;
  // Every entry called with its own value.
  virtual void RunWithValues() = 0;
  virtual void Tell(int32_t value) = 0;

protected:
  ~IEngineCallList() = default;
};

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

// The messages that build the lists on the idle thread: a list (of an announced number of
// entries) in a free cell, then its entries, each a processor's handle with its function.
struct OCallProcessorCreate {
  static constexpr const char* KName = "OCallProcessor.Create";
  OHandle* list = nullptr;
  int32_t entries = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OCallProcessorCreate::list),
                      OMessageMember("NumEntries", &OCallProcessorCreate::entries));
  }
};

struct OCallProcessorAddEntry {
  static constexpr const char* KName = "OCallProcessor.AddEntry";
  OHandle* list = nullptr;
  OHandle* processor = nullptr;
  TCallProcessorFunc function = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OCallProcessorAddEntry::list),
                      OMessageMember("ProcessorHandle", &OCallProcessorAddEntry::processor),
                      OMessageMember("Func", &OCallProcessorAddEntry::function));
  }
};

struct OCallProcessorInitCreate {
  static constexpr const char* KName = "OCallProcessorInit.Create";
  OHandle* list = nullptr;
  int32_t entries = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OCallProcessorInitCreate::list),
                      OMessageMember("NumEntries", &OCallProcessorInitCreate::entries));
  }
};

struct OCallProcessorInitAddEntry {
  static constexpr const char* KName = "OCallProcessorInit.AddEntry";
  OHandle* list = nullptr;
  OHandle* processor = nullptr;
  TCallProcessorInitFunc function = nullptr;
  OLiveScheduler scheduler{};
  static constexpr auto SFields() {
    using M = OCallProcessorInitAddEntry;
    return std::tuple(
        OMessageMember("Handle", &M::list), OMessageMember("ProcessorHandle", &M::processor),
        OMessageMember("Func", &M::function), OMessageMember("SchedulerPtr", &M::scheduler));
  }
};

struct ONewTempoCreate {
  static constexpr const char* KName = "ONewTempo.Create";
  OHandle* list = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &ONewTempoCreate::list));
  }
};

struct ONewTempoAddEntry {
  static constexpr const char* KName = "ONewTempo.AddEntry";
  OHandle* list = nullptr;
  OHandle* processor = nullptr;
  TNewTempoFunc function = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &ONewTempoAddEntry::list),
                      OMessageMember("ProcessorHandle", &ONewTempoAddEntry::processor),
                      OMessageMember("NewTempoFunc", &ONewTempoAddEntry::function));
  }
};

struct ONewMaxBufferSizeCreate {
  static constexpr const char* KName = "ONewMaxBufferSize.Create";
  OHandle* list = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &ONewMaxBufferSizeCreate::list));
  }
};

struct ONewMaxBufferSizeAddEntry {
  static constexpr const char* KName = "ONewMaxBufferSize.AddEntry";
  OHandle* list = nullptr;
  OHandle* processor = nullptr;
  TNewMaxBufferSizeFunc function = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &ONewMaxBufferSizeAddEntry::list),
                      OMessageMember("ProcessorHandle", &ONewMaxBufferSizeAddEntry::processor),
                      OMessageMember("NewBufferSizeFunc", &ONewMaxBufferSizeAddEntry::function));
  }
};

struct OInterDomainEventQueueProcessorListCreate {
  static constexpr const char* KName = "OInterDomainEventQueueProcessorList.Create";
  OHandle* list = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OInterDomainEventQueueProcessorListCreate::list));
  }
};

struct OInterDomainEventQueueProcessorListAddEntry {
  static constexpr const char* KName = "OInterDomainEventQueueProcessorList.AddEntry";
  OHandle* list = nullptr;
  OHandle* processor = nullptr;
  static constexpr auto SFields() {
    using M = OInterDomainEventQueueProcessorListAddEntry;
    return std::tuple(OMessageMember("Handle", &M::list),
                      OMessageMember("ProcessorHandle", &M::processor));
  }
};

} // namespace kestrix
