// The calc plan: building it from its messages, checking it, and the lock-free run of its nodes.
#include "engine/processing/calcplan.h"

#include <cstring>
#include <vector>

#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/heap/engineheap.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/message.h"
#include "engine/processing/audiocalcworkers.h"

namespace kestrix {
namespace {

// The plan a message's handle cell holds: the cell must be a live cell of this process and its
// object a live plan (the queues lie in memory that another process can write); else null, logged
// once.
template <class M> OCalcPlan* PlanOf(const M&, const OHandle* cell) {
  OHandleObject* const object = OLiveObjects::SFind<OHandleObject>(OLiveObjects::EKind::KCalcPlan,
                                                                   OHandleObject::SReadLive(cell));
  auto* const plan = static_cast<OCalcPlan*>(object);
  if (!plan) {
    static TLogOnce noPlan;
    noPlan.Log("A calc-plan message names no plan (%s); dropped", M::KName);
  }
  return plan;
}

// Makes the plan in the named cell: only in a live cell of this process that holds no object yet,
// and only while the engine memory is started.
void HandleBeginCreate(const OCalcPlanBeginCreate& message) {
  OHandle* const cell = message.plan;
  const int32_t domains = message.domains;
  const char* refusal = nullptr;
  if (!OObject::SPool())
    refusal = "the engine memory is not started";
  else if (!OHandleObject::SIsUnboundCell(cell))
    refusal = "its cell is no free cell of this process";
  else if (domains < 0 || domains > OCalcPlan::KMaxDomains)
    refusal = "the domain count is out of range";
  if (refusal) {
    static TLogOnce refused;
    refused.Log("A calc plan of %d domains cannot be made (%s); refused", domains, refusal);
    return;
  }
  new OCalcPlan(cell, domains);
}

// Gives the node its domain only when the address is a live engine domain of this process; any
// other address leaves the node in the plan's order without a domain.
void HandleAddDomain(const OCalcPlanAddDomain& message) {
  if (OCalcPlan* const plan = PlanOf(message, message.plan))
    plan->AddDomain(message.index, message.nextCount, message.domain);
}

void HandleDomainsComplete(const OCalcPlanDomainsComplete& message) {
  if (OCalcPlan* const plan = PlanOf(message, message.plan))
    plan->DomainsComplete();
}

void HandleAddNext(const OCalcPlanAddNext& message) {
  if (OCalcPlan* const plan = PlanOf(message, message.plan))
    plan->AddNext(message.index, message.nextIndex);
}

void HandleEndCreate(const OCalcPlanEndCreate& message) {
  if (OCalcPlan* const plan = PlanOf(message, message.plan))
    plan->EndCreate();
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OCalcPlanBeginCreate, &HandleBeginCreate>();
  ODeclareMessage<OCalcPlanAddDomain, &HandleAddDomain>();
  ODeclareMessage<OCalcPlanDomainsComplete, &HandleDomainsComplete>();
  ODeclareMessage<OCalcPlanAddNext, &HandleAddNext>();
  ODeclareMessage<OCalcPlanEndCreate, &HandleEndCreate>();
  return true;
}();

} // namespace

template <typename T> void OCalcPlan::TArray<T>::Allocate(int32_t elements) {
  Free();
  if (elements <= 0)
    return;
  const size_t bytes = sizeof(T) * static_cast<size_t>(elements);
  data = static_cast<T*>(EngineNew(bytes));
  if (!data)
    return;
  std::memset(static_cast<void*>(data), 0, bytes);
  count = elements;
  owned = true;
}

template <typename T> void OCalcPlan::TArray<T>::Free() {
  if (owned)
    EngineDelete(data, sizeof(T) * static_cast<size_t>(count));
  data = nullptr;
  count = 0;
  owned = false;
}

OCalcPlan::OCalcPlan(OHandle* cell, int32_t domainCount)
    : OHandleObject(cell), mNodeCount(domainCount + 2) {
  static_cast<void>(
      OLiveObjects::SAdd(OLiveObjects::EKind::KCalcPlan, static_cast<OHandleObject*>(this)));
  mPredecessorCounts.Allocate(mNodeCount);
  mRunStates.Allocate(mNodeCount);
  mSuccessorCounts.Allocate(mNodeCount);
  mSuccessorReferences.Allocate(mNodeCount);
  mDomains.Allocate(mNodeCount);
  if (mDomains.count != mNodeCount || mRunStates.count != mNodeCount)
    mNodeCount = 0;
}

OCalcPlan::~OCalcPlan() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KCalcPlan, static_cast<OHandleObject*>(this));
  for (int32_t node = 0; node < mDomains.count; ++node) {
    if (OCalcDomain* const domain = mDomains.data[node])
      domain->ReleasePlanReference();
  }
  mPredecessorCounts.Free();
  mRunStates.Free();
  mSuccessorCounts.Free();
  mSuccessorReferences.Free();
  mSuccessorList.Free();
  mDomains.Free();
}

void OCalcPlan::AddDomain(int32_t index, int32_t nextCount, OCalcDomain* domain) {
  // A node names each other node at most once; more successors than nodes is damage.
  if (!IsNode(index) || nextCount < 0 || nextCount > mNodeCount) {
    static TLogOnce badNode;
    badNode.Log("A calc-plan node %d with %d successors is outside the plan; dropped", index,
                nextCount);
    return;
  }
  // A node changed after the plan was complete leaves its counts stale: the plan runs again
  // only after the next EndCreate.
  mRunnable = false;
  if (domain)
    domain->AddPlanReference();
  if (OCalcDomain* const previous = mDomains.data[index])
    previous->ReleasePlanReference();
  mDomains.data[index] = domain;
  mSuccessorCounts.data[index] = nextCount;
  mSuccessorReferences.data[index] = 0;
  if (nextCount > 1) {
    mSuccessorReferences.data[index] = mSuccessorTotal;
    mSuccessorTotal += nextCount;
  }
}

void OCalcPlan::DomainsComplete() {
  mRunnable = false;
  if (mSuccessorTotal > 0)
    mSuccessorList.Allocate(mSuccessorTotal);
}

void OCalcPlan::AddNext(int32_t index, int32_t nextIndex) {
  // Node 0 has no predecessor and a node never follows itself: either would keep a run open.
  if (!IsNode(index) || !IsNode(nextIndex) || nextIndex == 0 || nextIndex == index) {
    static TLogOnce badEdge;
    badEdge.Log("A calc-plan edge %d -> %d is outside the plan; dropped", index, nextIndex);
    return;
  }
  mRunnable = false;
  const int32_t count = mSuccessorCounts.data[index];
  int32_t& reference = mSuccessorReferences.data[index];
  if (count == 1) {
    if (reference == 0)
      reference = nextIndex;
    return;
  }
  for (int32_t position = reference; position < reference + count; ++position) {
    if (!mSuccessorList.Contains(position))
      return;
    if (mSuccessorList.data[position] == 0) {
      mSuccessorList.data[position] = nextIndex;
      return;
    }
  }
}

template <typename F> void OCalcPlan::ForEachSuccessor(int32_t node, F&& function) const {
  const int32_t count = mSuccessorCounts.data[node];
  const int32_t reference = mSuccessorReferences.data[node];
  if (count == 1) {
    if (reference != 0)
      function(reference);
    return;
  }
  for (int32_t position = reference; position < reference + count; ++position) {
    const int32_t next = mSuccessorList.Contains(position) ? mSuccessorList.data[position] : 0;
    if (next != 0)
      function(next);
  }
}

void OCalcPlan::EndCreate() {
  if (mNodeCount == 0)
    return;
  std::memset(mPredecessorCounts.data, 0, sizeof(int32_t) * static_cast<size_t>(mNodeCount));
  for (int32_t node = 0; node < mNodeCount; ++node)
    ForEachSuccessor(node, [this](int32_t next) { ++mPredecessorCounts.data[next]; });
  mRunnable = EveryNodeCanRun();
  if (!mRunnable) {
    static TLogOnce cycle;
    cycle.Log("A calc plan of %d nodes has a cycle and cannot run; it calculates nothing",
              mNodeCount);
  }
}

bool OCalcPlan::EveryNodeCanRun() const {
  std::vector<int32_t> waiting(mPredecessorCounts.data, mPredecessorCounts.data + mNodeCount);
  std::vector<int32_t> ready;
  for (int32_t node = 0; node < mNodeCount; ++node) {
    if (waiting[node] == 0)
      ready.push_back(node);
  }
  int32_t ran = 0;
  while (!ready.empty()) {
    const int32_t node = ready.back();
    ready.pop_back();
    ++ran;
    ForEachSuccessor(node, [&](int32_t next) {
      if (--waiting[next] == 0)
        ready.push_back(next);
    });
  }
  return ran == mNodeCount;
}

OCalcDomain* OCalcPlan::Domain(int32_t index) const {
  return IsNode(index) ? mDomains.data[index] : nullptr;
}

int32_t OCalcPlan::IndexOfDomain(const OCalcDomain* domain) const {
  if (!domain)
    return 0;
  for (int32_t node = 0; node < mNodeCount; ++node) {
    if (mDomains.data[node] == domain)
      return node;
  }
  return -1;
}

int32_t OCalcPlan::SuccessorCount(int32_t node) const {
  return IsNode(node) ? mSuccessorCounts.data[node] : 0;
}

int32_t OCalcPlan::SuccessorReference(int32_t node) const {
  return IsNode(node) ? mSuccessorReferences.data[node] : 0;
}

int32_t OCalcPlan::SuccessorAt(int32_t position) const {
  return mSuccessorList.Contains(position) ? mSuccessorList.data[position] : 0;
}

int32_t OCalcPlan::PredecessorCount(int32_t node) const {
  return IsNode(node) ? mPredecessorCounts.data[node] : 0;
}

void OCalcPlan::Reset() {
  for (int32_t node = 0; node < mNodeCount; ++node)
    State(node).store(-mPredecessorCounts.data[node], std::memory_order_relaxed);
  mScanCursor.store(0, std::memory_order_release);
}

int32_t OCalcPlan::NextReady() {
  // At the cursor, nodes that are taken or done move the cursor on and waiting ones are passed
  // over; beyond it, the first ready node is returned. States only rise during a run, so the
  // cursor never passes a node that may still become ready.
  int32_t cursor = mScanCursor.load(std::memory_order_relaxed);
  for (int32_t node = cursor; node < mNodeCount; ++node) {
    const int32_t state = State(node).load(std::memory_order_acquire);
    if (state == KReady)
      return node;
    if (node == cursor && state > KReady) {
      cursor = node + 1;
      mScanCursor.store(cursor, std::memory_order_relaxed);
    }
  }
  return -1;
}

bool OCalcPlan::Claim(int32_t node) {
  int32_t expected = KReady;
  return State(node).compare_exchange_strong(expected, KTaken, std::memory_order_acq_rel);
}

void OCalcPlan::Calculate(int32_t node) {
  if (OCalcDomain* const domain = mDomains.data[node])
    domain->Process(Length());
}

void OCalcPlan::MarkDone(int32_t node) {
  State(node).fetch_add(1, std::memory_order_acq_rel);
}

bool OCalcPlan::FinishPredecessor(int32_t node) {
  return State(node).fetch_add(1, std::memory_order_acq_rel) + 1 == KReady;
}

bool OCalcPlan::IsFinished() const {
  return mNodeCount > 0 && State(mNodeCount - 1).load(std::memory_order_acquire) == KDone;
}

int32_t OCalcPlan::RunState(int32_t node) const {
  return IsNode(node) ? State(node).load(std::memory_order_acquire) : 0;
}

void OCalcPlan::FinishSuccessorsOf(int32_t node, int32_t worker) {
  const int32_t count = mSuccessorCounts.data[node];
  if (count == 0) {
    if (worker != 0)
      OAudioCalcWorkers::SWakeAudioThread();
    return;
  }
  int32_t madeReady = 0;
  ForEachSuccessor(node, [&](int32_t next) { madeReady += FinishPredecessor(next) ? 1 : 0; });
  if (madeReady > 1)
    OAudioCalcWorkers::SWakeOthers(worker);
}

bool OCalcPlan::RunReadyTasks(int32_t worker) {
  int32_t node = NextReady();
  const bool found = node >= 0;
  while (node >= 0) {
    if (Claim(node)) {
      Calculate(node);
      MarkDone(node);
      FinishSuccessorsOf(node, worker);
    }
    node = NextReady();
  }
  return found;
}

void OCalcPlan::Run(int32_t workers, int32_t sampleTime, int32_t length, bool timing) {
  mSampleTime.store(sampleTime, std::memory_order_relaxed);
  mLength.store(length, std::memory_order_relaxed);
  if (mRunnable)
    OAudioCalcWorkers::SRun(*this, workers, timing);
  mSampleTime.store(-1, std::memory_order_relaxed);
  mLength.store(-1, std::memory_order_relaxed);
}

} // namespace kestrix
