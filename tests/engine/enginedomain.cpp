// Engine domains and their manager: the cycle in stretches up to each event, the chains, the
// transport limits, the play selection, the playing notification and the calc-plan swap, built
// through their messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/messageslot.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/enginedomain.h"
#include "engine/processing/transporthooks.h"
#include "engine/time/scheduler.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/engine/schedulertest.h"

namespace kestrix {
namespace {

// The last test also passes the address of this constant as read-only memory, so it has to stay a
// constant object with an address, not a macro or a local variable.
constexpr int32_t KRate = 48000;

// A per-sample chain that counts its steps and what the domain said while it stepped.
class TAudioChain final : public OHandleObject, public IDomainAudioChain {
public:
  TAudioChain(OHandle* cell, bool active) : OHandleObject(cell), mActive(active) {}
  bool HasActiveMember() const override { return mActive; }
  // Counts a step as per-sample only when the domain reports that mode at that moment. With domain
  // left null, steps still grows but perSample stays 0, so a test sets domain before the first
  // cycle.
  void StepOneSample() override {
    ++steps;
    perSample += domain && domain->IsRenderingPerSample() ? 1 : 0;
  }
  OEngineDomain* domain = nullptr;
  int32_t steps = 0;
  int32_t perSample = 0;

private:
  bool mActive;
};

class TBufferChain final : public OHandleObject, public IDomainBufferChain {
public:
  explicit TBufferChain(OHandle* cell) : OHandleObject(cell) {}
  // Stores the size of each call instead of a sum, so one call for 256 samples can be told apart
  // from several calls for shorter stretches.
  void Render(int32_t samples) override { rendered.push_back(samples); }
  std::vector<int32_t> rendered;
};

// Schedulers, domains, plans and a manager made through the domain messages; all taken apart
// at the end.
class EngineDomainTest : public test::PrivateEngineTest {
protected:
  // The order matters: the plan is swapped out while manager and domains are all alive, then the
  // manager goes, then the kept objects, and the engine of the base class last. A test that never
  // called Manager() has none to take apart.
  void TearDown() override {
    if (mManager) {
      mManager->SetCalcPlan(nullptr, 0);
      mManager->Release();
    }
    mObjects.Release();
    test::PrivateEngineTest::TearDown();
  }

  // A domain made by "OEngineDomain.Create" and given its events by "OEngineDomain.InitInIdle".
  OEngineDomain* NewDomain(bool reference = false) {
    // Each domain gets a scheduler of its own, so events queued for one domain don't split the
    // cycles of another.
    OScheduler* const scheduler = mObjects.NewScheduler();
    OMessageSlot slot;
    test::DeliverMessage(OEngineDomainCreate{.scheduler = scheduler, .result = &slot});
    // The slot only yields an address, so the domain is looked up among the live ones before use.
    // A creation that failed is reported here and returns null, since the fatal gtest assertions
    // can't be used in a function that returns a value.
    OEngineDomain* const domain = OEngineDomain::SFindLive(slot.Value());
    EXPECT_NE(domain, nullptr);
    if (!domain)
      return nullptr;
    mObjects.Keep(domain);
    test::DeliverMessage(OEngineDomainInitInIdle{.domain = domain, .willBeReference = reference});
    return domain;
  }

  OCalcPlan* NewPlan(const std::vector<OEngineDomain*>& domains) {
    return mObjects.NewPlan(domains);
  }

  // One cycle of the plan, with the calling thread acting as the audio thread.
  void ProcessCycle(int32_t sampleTime) {
    TThreadKindSwitch audio(GetCurrentThreadKind(), KAudio);
    Manager()->Process(0, sampleTime, 256, false);
  }

  // Made on first use, so a test can set tempo, loop or signature on the manager before any domain
  // or plan exists. The fixture owns it and releases it in TearDown.
  OEngineDomainManager* Manager() {
    if (!mManager)
      mManager = new OEngineDomainManager;
    return mManager;
  }

  // Installs the plan through "OEngineDomainManager.SetCalcPlan".
  void SetPlan(OCalcPlan* plan, int32_t referenceIndex) {
    // The reference index counts from 1: with the plan {first, second}, index 1 makes first the
    // reference domain. A null plan is sent as a null cell.
    test::DeliverMessage(OEngineDomainManagerSetCalcPlan{.manager = Manager(),
                                                         .plan = plan ? plan->Cell() : nullptr,
                                                         .referenceIndex = referenceIndex});
  }

  void UpdateStructure(OEngineDomain* domain, OHandleObject* bufferChain,
                       OHandleObject* audioChain) {
    // Chains travel as their handle cells, not as object pointers. Passing null for both takes the
    // chains out of the domain again, which a test does before it releases them.
    test::DeliverMessage(OEngineDomainUpdateStructure{
        .domain = domain,
        .maxRate = KRate,
        .audioBufferChain = bufferChain ? bufferChain->Cell() : nullptr,
        .audioChain = audioChain ? audioChain->Cell() : nullptr});
  }

  test::TDomainObjects mObjects;
  OEngineDomainManager* mManager = nullptr;
};

// Sample events at the offsets; each records how much of the cycle was rendered when it fired.
struct TOffsetEvents {
  TOffsetEvents(OScheduler* scheduler, std::initializer_list<int32_t> offsets) {
    for (int32_t offset : offsets) {
      auto* event = new test::TSampleEvent;
      // The callback captures this, so the struct must stay where it was built as long as its
      // events are queued.
      event->onFire = [this, scheduler] { renderedAtFire.push_back(scheduler->RenderedInCycle()); };
      event->QueueOn(scheduler, offset);
      events.push_back(event);
    }
  }
  // Each event leaves the scheduler before it is released, so none can fire later into the
  // destroyed renderedAtFire.
  ~TOffsetEvents() {
    for (test::TSampleEvent* event : events) {
      event->Dequeue();
      event->Release();
    }
  }
  std::vector<test::TSampleEvent*> events;
  std::vector<int32_t> renderedAtFire;
};

// A hook replaced on one thread while another calls it: every call pairs a function with its own
// context, and an empty hook or one without a context counts as not installed.
TEST(ProcessHook, ACallerNeverPairsOneHooksContextWithAnothersFunction) {
  using THook = TCallback<void(int32_t)>;
  OProcessHook<THook> hook;
  EXPECT_FALSE(hook.CallIfInstalled(1));
  // A function without a context: Set accepts it, but the hook still reads as not installed.
  hook.Set({nullptr, [](void*, int32_t) {}});
  EXPECT_FALSE(hook.IsInstalled()) << "no context";
  struct TSide {
    int32_t id;
    std::atomic<int32_t>* mismatches;
  };
  std::atomic<int32_t> mismatches{0};
  TSide sides[2] = {{0, &mismatches}, {1, &mismatches}};
  // Each function counts a call whose context is not its own side.
  const THook hooks[2] = {{&sides[0],
                           [](void* context, int32_t) {
                             auto* const side = static_cast<TSide*>(context);
                             if (side->id != 0)
                               side->mismatches->fetch_add(1);
                           }},
                          {&sides[1], [](void* context, int32_t) {
                             auto* const side = static_cast<TSide*>(context);
                             if (side->id != 1)
                               side->mismatches->fetch_add(1);
                           }}};
  // Installed before the thread starts, so that even the first call of the loop below finds a
  // hook.
  hook.Set(hooks[0]);
  std::atomic<bool> done{false};
  std::thread installer([&] {
    for (int32_t i = 0; !done.load(); ++i)
      hook.Set(hooks[i & 1]);
  });
  // The installer only ever replaces one complete hook by another, so each call must find one. A
  // moment in which the hook looked empty during a swap would fail here, and a mixed pair would
  // show up in mismatches.
  for (int32_t i = 0; i < 20000; ++i)
    EXPECT_TRUE(hook.CallIfInstalled(0));
  done.store(true);
  // The join has to come before the hook is emptied, or the installer could put one back and the
  // last check would fail. It also ends the thread's use of the locals it captured by reference.
  installer.join();
  EXPECT_EQ(mismatches.load(), 0);
  hook.Set({});
  EXPECT_FALSE(hook.CallIfInstalled(0));
}

// Events at 10 and 100 split the 256 samples into stretches of 10, 90 and 156. Each event must see
// exactly the samples before it as rendered, and the two listeners must find the scheduler before
// and after rendering.
TEST_F(EngineDomainTest, ACycleRendersInStretchesThatEndAtEachEvent) {
  OEngineDomain* const domain = NewDomain();
  domain->Start(nullptr);
  OScheduler* const scheduler = domain->Scheduler();
  TOffsetEvents events(scheduler, {10, 100});
  std::vector<bool> phases;
  test::TCountingEntry before;
  before.action = [&] { phases.push_back(scheduler->IsBeforeRendering()); };
  test::TCountingEntry after;
  after.action = [&] { phases.push_back(scheduler->IsAfterRendering()); };
  scheduler->Listeners().AddListener1(&before.entry);
  scheduler->Listeners().AddListener2(&after.entry);

  domain->Process(256);

  EXPECT_EQ(events.renderedAtFire, (std::vector<int32_t>{10, 100}));
  EXPECT_EQ(phases, (std::vector<bool>{true, true}));
  EXPECT_EQ(domain->SampleCounter(), 256);
  // The count within the cycle is back at 0 once the cycle ends, while the sample counter keeps
  // the 256.
  EXPECT_EQ(domain->RenderedInCycle(), 0);
  EXPECT_EQ(domain->State(), OEngineDomain::KIdle);
  EXPECT_EQ(scheduler->CurrentTimeInfo().sampleTime, 256);
}

// Runs the same cycle with an active and an inactive audio chain. Only the active one is stepped,
// once per sample, whereas the buffer chain is rendered in both cases by a single call for all 256
// samples, not split at the events.
TEST_F(EngineDomainTest, ChainsFromTheStructureRenderEverySampleOrTheWholeBuffer) {
  struct {
    bool active;
    int32_t steps;
  } const cases[] = {{true, 256}, {false, 0}};
  for (const auto& c : cases) {
    OEngineDomain* const domain = NewDomain();
    domain->Start(nullptr);
    auto* const audio = new TAudioChain(OHandleObject::SNewCell(), c.active);
    auto* const buffer = new TBufferChain(OHandleObject::SNewCell());
    audio->domain = domain;
    UpdateStructure(domain, buffer, audio);
    TOffsetEvents events(domain->Scheduler(), {10, 100});

    domain->Process(256);

    EXPECT_EQ(events.renderedAtFire, (std::vector<int32_t>{10, 100})) << c.active;
    EXPECT_EQ(audio->steps, c.steps);
    // Equal counts mean the domain reported per-sample rendering during every step, not just
    // during some of them.
    EXPECT_EQ(audio->perSample, c.steps);
    EXPECT_EQ(buffer->rendered, std::vector<int32_t>{256});
    UpdateStructure(domain, nullptr, nullptr);
    audio->Release();
    buffer->Release();
  }
}

TEST_F(EngineDomainTest, TheManagerLimitsTempoAndLoopValues) {
  OEngineDomainManager* const manager = Manager();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Base tempo is held at 10 or above and effective tempo at 999 or below, so 5 becomes 10 and
  // 1200 becomes 999. A NaN base ends at the lower limit of 10; had it been stored, the comparison
  // would fail, as NaN equals nothing. 64.5 lies inside the limits and passes unchanged.
  struct {
    float base, effective, storedBase, storedEffective;
  } const tempos[] = {{5, 1200, 10, 999}, {nan, 120, 10, 120}, {64.5f, 64.5f, 64.5f, 64.5f}};
  for (const auto& t : tempos) {
    manager->SetTempo(t.base, t.effective);
    EXPECT_EQ(manager->BaseTempo(), t.storedBase);
    EXPECT_EQ(manager->EffectiveTempo(), t.storedEffective);
  }
  // A loop is at least 1 beat long and starts no earlier than 0; setting both values at once
  // applies the same limits.
  manager->SetLoopLength(0.5);
  EXPECT_EQ(manager->LoopLength(), 1);
  manager->SetLoopStart(-3);
  EXPECT_EQ(manager->LoopStart(), 0);
  manager->SetLoopStartAndLength(-1, 0);
  EXPECT_EQ(manager->LoopStart(), 0);
  EXPECT_EQ(manager->LoopLength(), 1);
}

TEST_F(EngineDomainTest, APlaySelectionStopsTheTransportAtItsEndAndGivesTheLoopBack) {
  OEngineDomain* const domain = NewDomain(true);
  OEngineDomainManager* const manager = Manager();
  manager->SetTempo(120, 120);
  SetPlan(NewPlan({domain}), 1);
  // This loop, 0 to 4 and switched on, is the state that has to come back once the selection has
  // ended.
  manager->SetLoopStartAndLength(0, 4);
  manager->SetLoopOn(true);

  // The arguments are the start and end beats, not a start and a length.
  manager->SetPlaySelection(8, 16);
  manager->SetBeatTime(8);
  // Switched off after the selection was set, yet the loop is on again at the end: what comes back
  // is the state from before the selection.
  manager->SetLoopOn(false);
  manager->SetPlaying(true);
  ASSERT_TRUE(domain->Selection().IsPlaying());

  // 16 - 8 beats at 120 per minute and 48 kHz: 192000 samples, 750 cycles; the stop event is due
  // when the next cycle begins.
  int32_t cycles = 0;
  // The bound of 1000 cycles makes a transport that never stops fail the count below instead of
  // hanging the test.
  while (manager->IsPlaying() && cycles < 1000) {
    ProcessCycle(cycles * 256);
    ++cycles;
  }
  EXPECT_EQ(cycles, 751);
  EXPECT_FALSE(domain->Scheduler()->CurrentTimeInfo().playing);
  // The stop takes effect before the last cycle moves the song on: its 256 samples would add about
  // 0.0107 beats, far more than the tolerance.
  EXPECT_NEAR(manager->CurrentBeatTime(), 16, 1e-9);
  EXPECT_FALSE(domain->Selection().IsPlaying());
  EXPECT_EQ(domain->Selection().StopReason(), TPlaySelection::KStopNone);
  EXPECT_TRUE(manager->IsLoopOn());
  EXPECT_TRUE(domain->Scheduler()->CurrentTimeInfo().loopOn);
  EXPECT_EQ(manager->LoopStart(), 0);
  EXPECT_EQ(manager->LoopLength(), 4);
}

struct TPlayingNotice {
  int32_t engineId;
  int32_t playing;
};

// Takes every "RootUnit.NotifyPlaying" out of the queues to the GUI thread.
std::vector<TPlayingNotice> TakePlayingNotices() {
  std::vector<TPlayingNotice> notices;
  test::TakeMessagesTo(KGui, [&](OMessageBody& body) {
    ORootUnitNotifyPlaying notice;
    // The type is compared first, so other messages for the GUI thread are taken out as well but
    // not recorded.
    if (body.type == OMessageIdOf<ORootUnitNotifyPlaying>().Resolve() && OReadMessage(body, notice))
      notices.push_back({notice.engineId, notice.playing});
  });
  return notices;
}

TEST_F(EngineDomainTest, PlayingIsNotifiedWithTheEngineIdOnlyOnceTheEngineHasOne) {
  OEngineDomainManager* const manager = Manager();
  manager->SetPlaying(true);
  manager->SetPlaying(false);
  // Taking the notices also empties the queues, so what is counted later was sent after the engine
  // got its id.
  EXPECT_TRUE(TakePlayingNotices().empty());

  manager->SetEngineId(7);
  manager->SetPlaying(true);
  manager->SetPlaying(true);
  manager->NotifyStopped();
  manager->NotifyStopped();
  const std::vector<TPlayingNotice> notices = TakePlayingNotices();
  // Four calls give two notices, because repeating the current state sends nothing. The check is
  // fatal since the lines below index both entries.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].engineId, 7);
  EXPECT_EQ(notices[0].playing, 1);
  EXPECT_EQ(notices[1].engineId, 7);
  EXPECT_EQ(notices[1].playing, 0);
  EXPECT_FALSE(manager->IsPlaying());
}

TEST_F(EngineDomainTest, APlanSwapHandsTheManagersStateToTheReferenceDomainAndStartsTheOthers) {
  OEngineDomainManager* const manager = Manager();
  // All of this is set while the manager has no domain yet, so the values can reach the domains
  // only through the plan swap.
  manager->SetTempo(140, 140);
  manager->SetLoopStartAndLength(2, 8);
  manager->SetLoopOn(true);
  OTimeSignatureRecord threeFour;
  threeFour.numerator = 3;
  manager->SetTimeSignature(threeFour);
  manager->SetSessionOverdub(1);
  OEngineDomain* const first = NewDomain(true);
  OEngineDomain* const second = NewDomain();
  SetPlan(NewPlan({first, second}), 1);

  ASSERT_EQ(manager->ReferenceDomain(), first);
  EXPECT_EQ(first->Manager(), manager);
  // The same checks run on both domains, so the one that isn't the reference must hold the
  // manager's state too.
  for (OEngineDomain* domain : {first, second}) {
    const OTimeInfo& info = domain->Scheduler()->CurrentTimeInfo();
    EXPECT_TRUE(domain->IsStarted());
    EXPECT_EQ(info.effectiveTempo, 140);
    EXPECT_TRUE(info.loopOn);
    EXPECT_EQ(info.loopStart, 2);
    EXPECT_EQ(info.signature.numerator, 3);
    EXPECT_EQ(info.sessionOverdub, 1);
    EXPECT_EQ(info.songBeatTime, 0);
  }
  ProcessCycle(0);
  ProcessCycle(256);

  OEngineDomain* const third = NewDomain();
  // Drops first, promotes second, which was not initialized as a reference, and adds third while
  // the manager is already running.
  SetPlan(NewPlan({second, third}), 1);
  EXPECT_EQ(manager->ReferenceDomain(), second);
  EXPECT_EQ(first->Manager(), nullptr);
  EXPECT_EQ(second->Manager(), manager);
  // Third has not processed a cycle itself; it takes over the position reached by the two cycles
  // of 256 samples.
  EXPECT_EQ(third->SampleCounter(), 512);
  EXPECT_EQ(third->Scheduler()->CurrentTimeInfo().effectiveTempo, 140);
  manager->SetTempo(90, 90);
  EXPECT_EQ(third->Scheduler()->CurrentTimeInfo().effectiveTempo, 90);
  // The dropped domain keeps the tempo of 140 it had when it left the plan, as later changes no
  // longer reach it.
  EXPECT_EQ(first->Scheduler()->CurrentTimeInfo().effectiveTempo, 140);
  EXPECT_EQ(manager->CurrentTempo(), 90);
}

TEST_F(EngineDomainTest, MessagesNamingNoLiveObjectChangeNothing) {
  OEngineDomain* const domain = NewDomain();
  int stranger = 0;
  OMessageSlot slot;
  test::DeliverMessage(
      OEngineDomainCreate{.scheduler = OLiveScheduler::SAt(&stranger), .result = &slot});
  EXPECT_EQ(slot.Value(), nullptr);
  // A return address that is no live message slot of this process makes no domain and writes
  // nothing, whether it points nowhere, is misaligned, read-only, or writable memory of the
  // process (here a pointer on the stack and a slot that is gone).
  OScheduler* const scheduler = mObjects.NewScheduler();
  const void* notASlot = &stranger;
  // Four bytes past the start of a pointer variable, which is not a multiple of 8 where pointers
  // are 8 bytes long and aligned to that.
  const uintptr_t misaligned = reinterpret_cast<uintptr_t>(&notASlot) + 4;
  void* gone = nullptr;
  {
    OMessageSlot ended;
    // Only the address outlives the inner block; the slot itself has ended by the time the message
    // names it.
    gone = ended.Address();
  }
  for (const uintptr_t address :
       {uintptr_t{0x11}, misaligned, reinterpret_cast<uintptr_t>(&KRate),
        reinterpret_cast<uintptr_t>(&notASlot), reinterpret_cast<uintptr_t>(gone)}) {
    test::DeliverMessage(OEngineDomainCreate{
        .scheduler = scheduler,
        .result = decltype(OEngineDomainCreate::result)::SAt(reinterpret_cast<void*>(address))});
  }
  EXPECT_EQ(scheduler->Domain(), nullptr);
  // This variable was itself offered as a return address, so its unchanged value shows that
  // nothing was written there.
  EXPECT_EQ(notASlot, &stranger);
  // These two messages have no result to compare; the test passes them by getting through without
  // a crash.
  test::DeliverMessage(
      OEngineDomainInitInIdle{.domain = OLiveDomain::SAt(&stranger), .willBeReference = true});
  test::DeliverMessage(OEngineDomainManagerSetCalcPlan{
      .manager = decltype(OEngineDomainManagerSetCalcPlan::manager)::SAt(&stranger),
      .referenceIndex = 1});
  // A domain is named by its calc-domain part, never by its object address.
  EXPECT_EQ(OEngineDomain::SFindLive(static_cast<OObject*>(domain)), nullptr);
  EXPECT_EQ(OEngineDomain::SFindLive(domain->MessageAddress()), domain);
}

} // namespace
} // namespace kestrix
