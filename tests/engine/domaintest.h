// Helpers of the domain and engine-root tests: the schedulers, domains and calc plans a test
// makes, kept so that they are taken apart at its end in the right order (plans, then schedulers,
// which drop their domains, then the test's own domain references).
//
// Thread-safety: the test's main thread. Lifetime: Release before the engine memory stops.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threadkind.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/enginedomain.h"
#include "engine/time/scheduler.h"

namespace kestrix::test {

class TDomainObjects {
public:
  static constexpr int32_t KRate = 48000;

  // A scheduler with its own timeline at 48 kHz.
  OScheduler* NewScheduler() {
    auto* scheduler = new OScheduler;
    scheduler->Init(false, KRate);
    mSchedulers.push_back(scheduler);
    return scheduler;
  }

  // A domain made directly, with its events.
  OEngineDomain* NewDomain(bool reference) {
    OEngineDomain* const domain = OEngineDomain::SCreate(NewScheduler());
    domain->InitInIdle(reference);
    return Keep(domain);
  }

  OEngineDomain* Keep(OEngineDomain* domain) {
    mDomains.push_back(domain);
    return domain;
  }

  // A plan that runs the domains one after another.
  OCalcPlan* NewPlan(const std::vector<OEngineDomain*>& domains) {
    const auto count = static_cast<int32_t>(domains.size());
    auto* plan = new OCalcPlan(OHandleObject::SNewCell(), count);
    mPlans.push_back(plan);
    plan->AddDomain(0, 1, nullptr);
    for (int32_t i = 0; i < count; ++i)
      plan->AddDomain(i + 1, 1, domains[i]);
    plan->AddDomain(count + 1, 0, nullptr);
    plan->DomainsComplete();
    for (int32_t node = 0; node <= count; ++node)
      plan->AddNext(node, node + 1);
    plan->EndCreate();
    return plan;
  }

  // Takes everything apart; objects queued for the GUI thread are destroyed.
  void Release() {
    for (OCalcPlan* plan : mPlans)
      plan->Release();
    for (OScheduler* scheduler : mSchedulers) {
      scheduler->Detach();
      scheduler->Release();
    }
    for (OEngineDomain* domain : mDomains)
      domain->Release();
    mPlans.clear();
    mSchedulers.clear();
    mDomains.clear();
    OQueuePool::SGet()->RunReceiver(KGui);
  }

private:
  std::vector<OScheduler*> mSchedulers;
  std::vector<OEngineDomain*> mDomains;
  std::vector<OCalcPlan*> mPlans;
};

} // namespace kestrix::test
