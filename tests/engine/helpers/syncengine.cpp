// An engine with tempo sync in a process of its own, driven in real time by a host thread (10 ms
// buffers, host time from CLOCK_MONOTONIC), launch quantisation one bar of 4/4. Run inside a
// network namespace; its controller announces on the machine's interfaces and follows the peers it
// hears. Usage: syncengine <area name> <tempo> <second tempo> <tempo at ms> <off at ms>: sync goes
// on at once, the engine's tempo becomes the second tempo `tempo at` ms later, sync goes off at
// `off at` ms. Prints, each line at once (times in microseconds; "wall" of CLOCK_REALTIME, "host"
// of CLOCK_MONOTONIC):
//   node <node id in hex> <founded session id in hex>   the controller is made, sync still off
//   on <wall>                     just before the controller is installed (sync on), then plays
//   beat <wall> <host> <beat>     the engine's beat, every 50 ms while sync is on
//   session <wall> <session id in hex> <peer count> <session tempo> <measured round trip>
//                                 every 50 ms while sync is on
//   tempo <wall>                  the engine's tempo is now the second tempo, handed to the session
//   off <wall>                    the audio thread has switched sync off
//   done
// Exits 1 when the engine or the controller cannot be made.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <time.h>

#include "core/appinfo.h"
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/area.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/message.h"
#include "engine/synccontroller.h"
#include "engine/time/scheduler.h"
#include "engine/transport.h"
#include "tests/engine/domaintest.h"

namespace {

using namespace kestrix;
using namespace std::chrono_literals;

int64_t Microseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double HostSeconds() {
  return static_cast<double>(Microseconds(CLOCK_MONOTONIC)) / 1000000.0;
}

// Prints the id in hex.
void PrintId(const TNodeId& id) {
  for (uint8_t byte : id)
    std::printf("%02x", byte);
}

// One bar of the reference domain's signature.
class TOneBar final : public ILaunchQuantisationSource {
public:
  bool TakeOverQuantisedStart(OEngine&, TSyncTimelinePredicate) override { return false; }
  void NotifyTransportChange(bool, bool, bool) override {}
  int32_t GetQuantisationIndex() override { return 4; }
};

void Say(const char* what) {
  std::printf("%s %lld\n", what, static_cast<long long>(Microseconds(CLOCK_REALTIME)));
  std::fflush(stdout);
}

// Drives the engine with 10 ms buffers until stopped; every fifth buffer reports the beat while
// `reporting` is set. The engine's tempo is the scheduler's own (the tempo factor acts on it).
class THost {
public:
  THost(OEngine& engine, OScheduler& scheduler, float tempo, std::atomic<bool>& reporting)
      : mEngine(engine), mScheduler(scheduler), mTempo(tempo), mReporting(reporting),
        mThread([this] { Run(); }) {}
  ~THost() {
    mStop = true;
    mThread.join();
  }
  // The audio thread sets the tempo before its next buffer.
  void SetTempo(float tempo) { mTempo = tempo; }
  // The controller whose session takes the tempos set (none: the engine alone).
  void SetSync(TSyncNetworkController* network) { mNetwork = network; }

private:
  void Run() {
    SetCurrentThreadKind(KAudio);
    auto next = std::chrono::steady_clock::now();
    float tempo = 0;
    for (int64_t i = 0; !mStop; ++i) {
      if (tempo != mTempo.load()) {
        tempo = mTempo.load();
        mScheduler.SetTempo(tempo);
        HandTempoToSession(tempo);
      }
      const double host = HostSeconds() * 1000000.0;
      OHostTimeRecord time{host, host, 0};
      mEngine.ProcessAudio(nullptr, nullptr, 480, &time);
      if (mReporting && i % 5 == 0) {
        std::printf("beat %lld %lld %.9f\n", static_cast<long long>(Microseconds(CLOCK_REALTIME)),
                    static_cast<long long>(Microseconds(CLOCK_MONOTONIC)),
                    mEngine.DomainManager().CurrentBeatTime());
        std::fflush(stdout);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  // The engine's user hands a tempo it sets to the session through the audio side, keeping the
  // beat now: with peers the per-buffer update only follows the session's tempo.
  void HandTempoToSession(float tempo) {
    TSyncNetworkController* const network = mNetwork.load();
    if (!network)
      return;
    TSyncTimelineState state(network->HostTimelineForAudio(), network->PeerCount() != 0);
    state.SetTempoAt(tempo, network->HostTimeNow());
    state.Commit(*network);
  }

  OEngine& mEngine;
  OScheduler& mScheduler;
  std::atomic<TSyncNetworkController*> mNetwork{nullptr};
  std::atomic<float> mTempo;
  std::atomic<bool>& mReporting;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 6)
    return 2;
  const float tempo = std::strtof(argv[2], nullptr);
  const float secondTempo = std::strtof(argv[3], nullptr);
  const auto tempoAt = std::chrono::milliseconds(std::atoi(argv[4]));
  const auto offAt = std::chrono::milliseconds(std::atoi(argv[5]));
  OEngineArea::SSetName(argv[1]);
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "EngineTest", "1.0", "1.0", 1, 0x3F3F3F3F));
  if (!OEngineMemory::SStart(false, false))
    return 1;
  OEngine* const engine = OEngine::SCreate(false);
  if (!engine)
    return 1;
  engine->SetSampleRateAndBufferSize(48000, 480);
  OEngine::SetOutputLatencyGetter(&HostSeconds);
  TOneBar oneBar;
  engine->SetLaunchQuantisationSource(&oneBar);
  test::TDomainObjects objects;
  OEngineDomain* const domain = objects.NewDomain(true);
  engine->DomainManager().SetCalcPlan(objects.NewPlan({domain}), 1);

  OTivoraSyncController* const controller = SendCreateSyncController();
  if (!controller)
    return 1;
  TSyncNetworkController& network = controller->Network();
  std::printf("node ");
  PrintId(network.NodeId());
  std::printf(" ");
  PrintId(network.SessionId());
  std::printf("\n");
  std::fflush(stdout);

  std::atomic<bool> reporting{false};
  {
    engine->SetCoupled(true);
    THost host(*engine, *domain->Scheduler(), tempo, reporting);
    host.SetSync(&network);
    std::this_thread::sleep_for(100ms);
    const auto on = std::chrono::steady_clock::now();
    Say("on");
    SendSetSyncController(*engine, controller);
    SendSetPlaying(*engine, true, false, false);
    reporting = true;
    bool tempoChanged = false;
    while (std::chrono::steady_clock::now() - on < offAt) {
      if (!tempoChanged && tempoAt.count() > 0 &&
          std::chrono::steady_clock::now() - on >= tempoAt) {
        tempoChanged = true;
        host.SetTempo(secondTempo);
        Say("tempo");
      }
      std::printf("session %lld ", static_cast<long long>(Microseconds(CLOCK_REALTIME)));
      PrintId(network.CurrentSessionId());
      std::printf(" %d %.6f %lld\n", network.PeerCount(), network.HostTimeline().tempo,
                  static_cast<long long>(network.MeasuredRoundTrip()));
      std::fflush(stdout);
      std::this_thread::sleep_for(50ms);
    }
    reporting = false;
    SendSetSyncOn(*engine, false);
    OWaitForThreadMessages(KGui, KAudio);
    Say("off");
  }
  engine->SetCoupled(false);
  SendSetSyncController(*engine, nullptr);
  controller->Release();
  {
    const int32_t previous = GetCurrentThreadKind();
    SetCurrentThreadKind(KAudioIdle);
    OQueuePool::SGet()->RunReceiver(KAudioIdle);
    SetCurrentThreadKind(previous);
  }
  OEngine::SetOutputLatencyGetter(nullptr);
  engine->SetLaunchQuantisationSource(nullptr);
  engine->DomainManager().SetCalcPlan(nullptr, 0);
  OEngine::SRelease();
  objects.Release();
  OEngineMemory::SStop();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
