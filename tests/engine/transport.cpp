// The engine's transport through its messages, in private mode with a one-domain plan: stop presses
// timed by a driven clock, the callback slots, quantised and in-phase beat-time jumps, the
// signature senders and the six transport hooks.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/engine.h"
#include "engine/processing/enginedomain.h"
#include "engine/transport.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"

namespace kestrix {
namespace {

// What the callbacks, the hooks and the domains' jump events saw, in order.
std::vector<std::string> gSeen;

void Saw(std::string what) {
  gSeen.push_back(std::move(what));
}

uint32_t gNowMs = 0;
uint32_t FakeNow() {
  return gNowMs;
}

// The domains' scheduled jumps, recorded as "jump <at> <to> <quantum>".
class TRecordingJump final : public IDomainJumpEvent {
public:
  void Schedule(OScheduler*, double at, double to, double quantum) override {
    Saw("jump " + Text(at) + " " + Text(to) + " " + (quantum == DBL_MAX ? "none" : Text(quantum)));
  }
  void Cancel() override {}
  void TransportStop() override { Saw("jump stop"); }
  void SetEngineId(int32_t) override {}
  void ReleaseEvent() override { delete this; }

  static std::string Text(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
  }
};

// Registers two stop and three triple-stop callbacks once per process; further ones find no slot.
void InstallCallbacks() {
  static const bool installed = [] {
    EXPECT_EQ(TEngineTransport::SAddStopCallback([] { Saw("stop 0"); }), 0);
    EXPECT_EQ(TEngineTransport::SAddStopCallback([] { Saw("stop 1"); }), 1);
    EXPECT_EQ(TEngineTransport::SAddStopCallback([] { Saw("extra"); }), -1);
    for (int32_t slot = 0; slot < 3; ++slot) {
      static const TEngineTransport::TStopCallback triple[] = {
          [] { Saw("triple 0"); }, [] { Saw("triple 1"); }, [] { Saw("triple 2"); }};
      EXPECT_EQ(TEngineTransport::SAddTripleStopCallback(triple[slot]), slot);
    }
    EXPECT_EQ(TEngineTransport::SAddTripleStopCallback([] { Saw("extra"); }), -1);
    return true;
  }();
  static_cast<void>(installed);
}

class TransportTest : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    gSeen.clear();
    TDomainBeatTimeEvents::SSetFactory(
        {[](OEngineDomain*) -> IDomainJumpEvent* { return new TRecordingJump; }, nullptr});
    mEngine = OEngine::SCreate(false);
    ASSERT_NE(mEngine, nullptr);
    OEngineDomain* const domain = mObjects.NewDomain(true);
    mEngine->DomainManager().SetCalcPlan(mObjects.NewPlan({domain}), 1);
  }
  void TearDown() override {
    TEngineTransport::SSetHooks({}, {}, {}, {}, {}, {});
    SetTimeSource(nullptr);
    mEngine->DomainManager().SetCalcPlan(nullptr, 0);
    OEngine::SRelease();
    mObjects.Release();
    TDomainBeatTimeEvents::SSetFactory({});
    test::PrivateEngineTest::TearDown();
  }

  OEngineDomainManager& Manager() { return mEngine->DomainManager(); }
  void Press() { SendSetPlaying(*mEngine, false, true, false); }
  void Start() { SendSetPlaying(*mEngine, true, false, false); }
  // Plays from beat c, nothing rendered yet.
  void PlayFrom(double c) {
    mEngine->Transport().SetBeatTimeDirect(c);
    Start();
    ASSERT_DOUBLE_EQ(Manager().CurrentBeatTime(), c);
  }

  OEngine* mEngine = nullptr;
  test::TDomainObjects mObjects;
};

TEST_F(TransportTest, ThreeQuickStopPressesRunTheTripleStopCallbacksInsteadOfTheStopCallbacks) {
  InstallCallbacks();
  SetTimeSource(&FakeNow);
  const std::vector<std::string> stop = {"stop 0", "stop 1"};
  const std::vector<std::string> triple = {"triple 0", "triple 1", "triple 2"};
  const struct {
    const char* what;
    std::vector<uint32_t> gaps; // before each press; 0 before a start marks "start"
    std::vector<int32_t> counts;
    std::vector<std::vector<std::string>> runs;
  } cases[] = {
      {"3000 ms apart, then a fourth",
       {3000, 3000, 3000, 3000},
       {1, 2, 0, 1},
       {stop, stop, triple, stop}},
      {"4000 ms apart", {4000, 4000, 4000}, {1, 1, 1}, {stop, stop, stop}},
      {"a start between", {100, 0, 100, 0, 100}, {1, 0, 1, 0, 1}, {stop, {}, stop, {}, stop}},
  };
  for (const auto& c : cases) {
    // A stop that is no press starts every case from 0.
    SendSetPlaying(*mEngine, false, false, false);
    gNowMs += 100000;
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      gSeen.clear();
      gNowMs += c.gaps[i] == 0 ? 100 : c.gaps[i];
      if (c.gaps[i] == 0)
        Start();
      else
        Press();
      EXPECT_EQ(TEngineTransport::SStopPressCount(), c.counts[i]) << c.what << " " << i;
      EXPECT_EQ(gSeen, c.runs[i]) << c.what << " " << i;
    }
  }
  SendSetPlaying(*mEngine, false, false, false);
  EXPECT_EQ(TEngineTransport::SStopPressCount(), 0);
}

TEST_F(TransportTest, AQuantisedJumpWhileStoppedIsScheduledFarAheadAndTheBeatSetAtOnce) {
  mEngine->Transport().SetBeatTimeDirect(3);
  const OTimeSignatureRecord fourFour;
  SendScheduleBeatTimeJump(*mEngine, 5.5, true, 4, fourFour, true);
  EXPECT_EQ(gSeen, std::vector<std::string>{"jump 10005.5 5.5 4"});
  EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), 5.5);

  // Without the apply flag only the beat moves; a plain jump quantises nothing either.
  gSeen.clear();
  SendScheduleBeatTimeJump(*mEngine, 7, true, 4, fourFour, false);
  SendBeatTimeJump(*mEngine, 9.25);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), 9.25);

  // Playing, a jump that is not quantised lands on the quantum grid through the current beat.
  PlayFrom(1.5);
  SendScheduleBeatTimeJump(*mEngine, 7, false, 4, fourFour, false);
  EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), 5.5);
}

TEST_F(TransportTest, TheBeatTimeHookTakesJumpsOnlineAndTheDomainsAreSetDirectlyOffline) {
  TEngineTransport::SSetHooks(
      {}, {}, {this, [](void*, double beat) { Saw("hook " + TRecordingJump::Text(beat)); }}, {}, {},
      {});
  SendBeatTimeJump(*mEngine, 6);
  EXPECT_EQ(gSeen, std::vector<std::string>{"hook 6"});
  EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), 0);

  gSeen.clear();
  mEngine->SetOffline(true, nullptr);
  ASSERT_TRUE(mEngine->Offline().IsAcknowledged());
  SendBeatTimeJump(*mEngine, 6);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), 6);
  mEngine->SetOffline(false, nullptr);
}

TEST_F(TransportTest, InPhaseJumpPointsFollowTheRunningBars) {
  // Index 4 is one bar: 4 beats in 4/4, 3 in 3/4. Jump points worked out by hand.
  const OTimeSignatureRecord fourFour;
  const OTimeSignatureRecord threeFour(OTimeSignature(3, 4), 0, 0);
  const struct {
    double current, target;
    const OTimeSignatureRecord& signature;
    const char* jump;
  } cases[] = {
      // Equal signature: the first point at or after the current beat a whole bar from the target.
      {5.3, 2, fourFour, "jump 6 2 4"},
      {5.3, 17, fourFour, "jump 9 17 4"},
      {8, 0, fourFour, "jump 8 0 4"},
      // Another signature: the current bar's end, less the target's distance to its next bar.
      {5.3, 2, threeFour, "jump 7 2 3"},
      {5.3, 6, threeFour, "jump 8 6 3"},
      {5.3, 4.5, threeFour, "jump 6.5 4.5 3"},
      {7.9, 2, threeFour, "jump 11 2 3"},
  };
  for (const auto& c : cases) {
    PlayFrom(c.current);
    gSeen.clear();
    SendScheduleBeatTimeJump(*mEngine, c.target, true, 4, c.signature, true);
    EXPECT_EQ(gSeen, std::vector<std::string>{c.jump}) << c.current << " -> " << c.target;
    EXPECT_DOUBLE_EQ(Manager().CurrentBeatTime(), c.current);
    SendSetPlaying(*mEngine, false, false, false);
  }
}

TEST_F(TransportTest, NumeratorAndDenominatorSendersReplaceOnlyTheirPart) {
  SendSetTimeSignature(*mEngine, OTimeSignatureRecord(OTimeSignature(4, 4), 8, 2));
  SendSetSignatureNumerator(*mEngine, 7);
  EXPECT_EQ(Manager().GetTimeSignature(), OTimeSignatureRecord(OTimeSignature(7, 4), 8, 2));
  SendSetSignatureDenominator(*mEngine, 8);
  EXPECT_EQ(Manager().GetTimeSignature(), OTimeSignatureRecord(OTimeSignature(7, 8), 8, 2));
}

TEST_F(TransportTest, InstalledHooksTakeOverTheirCommands) {
  const auto playing = [](void*, bool p, bool press, bool q) {
    Saw(std::string(p ? "start " : "stop ") + std::to_string(press) + std::to_string(q));
  };
  const auto loop = [](void*, bool on, double start, double length) {
    Saw("loop " + std::to_string(on) + " " + TRecordingJump::Text(start) + " " +
        TRecordingJump::Text(length));
  };
  TEngineTransport::SSetHooks(
      {this, playing}, {this, playing}, {},
      {this, [](void*, int32_t n,
                int32_t d) { Saw("signature " + std::to_string(n) + "/" + std::to_string(d)); }},
      {this, [](void*, float tempo) { Saw("tempo " + TRecordingJump::Text(tempo)); }},
      {this, loop});
  const struct {
    void (*send)(OEngine&);
    const char* online; // what the hook saw while online
    bool hookedOffline; // whether the hook still takes it in acknowledged offline mode
  } cases[] = {
      {[](OEngine& e) { SendSetPlaying(e, true, false, true); }, "start 01", false},
      {[](OEngine& e) { SendSetPlaying(e, false, true, false); }, "stop 10", false},
      {[](OEngine& e) { SendSetTempo(e, 100, 110); }, "tempo 110", true},
      {[](OEngine& e) {
         SendSetTimeSignature(e, {OTimeSignature(5, 8), 0, 0});
       },
       "signature 5/8", true},
      {[](OEngine& e) { SendSetLoopStart(e, 4); }, "loop 0 4 16", true},
      {[](OEngine& e) { SendSetLoopLength(e, 8); }, "loop 0 16 8", true},
      {[](OEngine& e) { SendSetLoopStartAndLength(e, 2, 6); }, "loop 0 2 6", true},
      // Last: offline it turns the manager's loop on.
      {[](OEngine& e) { SendSetLoopOn(e, true); }, "loop 1 16 16", false},
  };
  for (const auto& c : cases) {
    gSeen.clear();
    c.send(*mEngine);
    EXPECT_EQ(gSeen, std::vector<std::string>{c.online});
  }
  EXPECT_FALSE(Manager().IsPlaying());
  EXPECT_FALSE(Manager().IsLoopOn());
  EXPECT_EQ(Manager().EffectiveTempo(), 130);
  EXPECT_EQ(Manager().GetTimeSignature().numerator, 4);

  mEngine->SetOffline(true, nullptr);
  for (const auto& c : cases) {
    gSeen.clear();
    c.send(*mEngine);
    EXPECT_EQ(gSeen.size() == 1 && gSeen[0] == c.online, c.hookedOffline) << c.online;
  }
  EXPECT_TRUE(Manager().IsLoopOn());
  mEngine->SetOffline(false, nullptr);
}

} // namespace
} // namespace kestrix
