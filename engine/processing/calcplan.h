// `OCalcPlan`: the dependency graph over the engine domains of one structure, saying which domain
// must be calculated before which, and the lock-free run of that graph by the audio calculation
// workers in every cycle. It is built on the idle side by five messages ("OCalcPlan.BeginCreate",
// ".AddDomain", ".DomainsComplete", ".AddNext", ".EndCreate") and run on the audio thread:
//
//   plan->Run(workers, sampleTime, length, timing);   // every domain's Process(length)
//
// Thread-safety: building is done by one thread (the idle thread's message handlers). A run is
// started on the audio thread only; during it the calculation workers call the run operations
// (NextReady, Claim, MarkDone, FinishPredecessor, RunReadyTasks) at the same time. Lifetime: an
// engine heap object reached through its handle cell; destroying it gives back the reference it
// holds on every domain, on behalf of the audio-idle thread, and frees its arrays.
// Design: engine/processing/design.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/processing/calctasks.h"

namespace kestrix {

// What a calc plan calculates: an engine domain. The domain implements it; the plan holds one
// reference per domain it was given and calls Process once per run. A build message names a
// domain by the address of this part, which must be registered as a live engine domain
// (OLiveObjects::EKind::KEngineDomain); a message naming any other address leaves its node
// without a domain.
class OCalcDomain {
public:
  // Renders one cycle of `samples` samples (on a calculation worker).
  virtual void Process(int32_t samples) = 0;
  // Adds the reference a plan keeps.
  virtual void AddPlanReference() = 0;
  // Gives the plan's reference back on behalf of the audio-idle thread (KAudioIdle).
  virtual void ReleasePlanReference() = 0;

protected:
  ~OCalcDomain() = default;
};

class OCalcPlan : public OHandleObject, public OCalcTasks {
public:
  // The most domains a plan takes.
  static constexpr int32_t KMaxDomains = 0x10000;
  // Run states of a node.
  static constexpr int32_t KReady = 0;
  static constexpr int32_t KTaken = 1;
  static constexpr int32_t KDone = 2;

  // An empty plan of `domainCount` domains (0 .. KMaxDomains) written into the cell.
  OCalcPlan(OHandle* cell, int32_t domainCount);
  ~OCalcPlan() override;

  // Building (the five messages' effects).
  // Node `index` gets its domain (null for none) and its number of successors.
  void AddDomain(int32_t index, int32_t nextCount, OCalcDomain* domain);
  // Makes the successor list, all entries 0.
  void DomainsComplete();
  // Node `index` gets successor `nextIndex`; nothing beyond its declared successor count.
  void AddNext(int32_t index, int32_t nextIndex);
  // Counts every node's predecessors and checks that a run can finish.
  void EndCreate();
  // Whether EndCreate accepted the plan and no build step changed it since.
  bool IsRunnable() const { return mRunnable; }

  int32_t NodeCount() const { return mNodeCount; }
  static constexpr int32_t FirstDomainIndex() { return 1; }
  int32_t LastDomainIndex() const { return mNodeCount - 2; }
  int32_t EndNodeIndex() const { return mNodeCount - 1; }
  // The node's domain; null for the start and end nodes and for a bad index.
  OCalcDomain* Domain(int32_t index) const;
  // The node of a domain: 0 for null, -1 when the plan does not hold it.
  int32_t IndexOfDomain(const OCalcDomain* domain) const;
  int32_t SuccessorCount(int32_t node) const;
  // With one successor its index, with more the offset of the node's run in the successor list.
  int32_t SuccessorReference(int32_t node) const;
  // The successor-list entry at a position (0 for a bad position).
  int32_t SuccessorAt(int32_t position) const;
  int32_t PredecessorCount(int32_t node) const;
  // The successor-list total (the next offset that AddDomain hands out).
  int32_t SuccessorListTotal() const { return mSuccessorTotal; }

  // Running.
  // Every node waits for all its predecessors again; the scan starts at node 0.
  void Reset() override;
  // A node in state 0, or -1 (see the scan rule in the source).
  int32_t NextReady();
  // Takes a ready node; true when this caller took it.
  bool Claim(int32_t node);
  // Runs the node's domain, when it has one, for the run's length.
  void Calculate(int32_t node);
  void MarkDone(int32_t node);
  // One predecessor of the node finished; true when the node became ready.
  bool FinishPredecessor(int32_t node);
  // Whether the end node is done.
  bool IsFinished() const override;
  // The node's run state.
  int32_t RunState(int32_t node) const;
  // The worker loop: calculates ready nodes until none is ready, waking other workers when a node
  // makes several ready and worker 0 when the end node is done elsewhere. True when its first
  // look found a ready node.
  bool RunReadyTasks(int32_t worker) override;
  // Runs the plan with up to `workers` calculation workers beside the audio thread (timing the
  // threads when asked); the sample time and length are kept for the run's duration.
  void Run(int32_t workers, int32_t sampleTime, int32_t length, bool timing);
  // The running cycle's sample time and length; -1 outside a run.
  int32_t SampleTime() const { return mSampleTime.load(std::memory_order_relaxed); }
  int32_t Length() const { return mLength.load(std::memory_order_relaxed); }

private:
  // An array in engine memory: {elements, count, owned}.
  template <typename T> struct TArray {
    T* data = nullptr;
    int32_t count = 0;
    bool owned = false;

    void Allocate(int32_t elements);
    void Free();
    bool Contains(int32_t index) const { return index >= 0 && index < count; }
  };

  bool IsNode(int32_t index) const { return index >= 0 && index < mNodeCount; }
  std::atomic_ref<int32_t> State(int32_t node) const {
    return std::atomic_ref<int32_t>(mRunStates.data[node]);
  }
  // Calls the function for every successor of the node (list entries that were never set skipped).
  template <typename F> void ForEachSuccessor(int32_t node, F&& function) const;
  // Whether every node becomes ready in some order (no cycle).
  bool EveryNodeCanRun() const;
  // After a node is done: its successors lose a predecessor; wakes as the worker loop says.
  void FinishSuccessorsOf(int32_t node, int32_t worker);

  int32_t mNodeCount;
  TArray<int32_t> mPredecessorCounts;
  TArray<int32_t> mRunStates;
  TArray<int32_t> mSuccessorCounts;
  TArray<int32_t> mSuccessorReferences;
  TArray<int32_t> mSuccessorList;
  TArray<OCalcDomain*> mDomains;
  int32_t mSuccessorTotal = 1;
  // Several workers read and advance it at once; relaxed (a stale value only scans more).
  std::atomic<int32_t> mScanCursor{0};
  std::atomic<int32_t> mSampleTime{-1};
  std::atomic<int32_t> mLength{-1};
  bool mRunnable = false;
};

// The messages that build a plan on the idle thread, in this order: the plan of a number of
// domains in a free cell; each node's domain (by its calc-domain part) with its count of next
// nodes; the end of the domains; each dependency (node, next node); the end of the building.
struct OCalcPlanBeginCreate {
  static constexpr const char* KName = "OCalcPlan.BeginCreate";
  OHandle* plan = nullptr;
  int32_t domains = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanBeginCreate::plan),
                      OMessageMember("NumDomains", &OCalcPlanBeginCreate::domains));
  }
};

struct OCalcPlanAddDomain {
  static constexpr const char* KName = "OCalcPlan.AddDomain";
  OHandle* plan = nullptr;
  int32_t index = 0;
  int32_t nextCount = 0;
  OLive<OCalcDomain, OLiveObjects::EKind::KEngineDomain> domain{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanAddDomain::plan),
                      OMessageMember("DomainIndex", &OCalcPlanAddDomain::index),
                      OMessageMember("NextCount", &OCalcPlanAddDomain::nextCount),
                      OMessageMember("DomainPtr", &OCalcPlanAddDomain::domain));
  }
};

struct OCalcPlanDomainsComplete {
  static constexpr const char* KName = "OCalcPlan.DomainsComplete";
  OHandle* plan = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanDomainsComplete::plan));
  }
};

struct OCalcPlanAddNext {
  static constexpr const char* KName = "OCalcPlan.AddNext";
  OHandle* plan = nullptr;
  int32_t index = 0;
  int32_t nextIndex = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanAddNext::plan),
                      OMessageMember("Index", &OCalcPlanAddNext::index),
                      OMessageMember("NextIndex", &OCalcPlanAddNext::nextIndex));
  }
};

struct OCalcPlanEndCreate {
  static constexpr const char* KName = "OCalcPlan.EndCreate";
  OHandle* plan = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanEndCreate::plan));
  }
};

} // namespace kestrix
