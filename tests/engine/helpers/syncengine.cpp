// An engine with tempo sync in a process of its own, driven in real time by a host thread (10 ms
// buffers, host time from CLOCK_MONOTONIC). Run inside a network namespace; its controller
// announces on the machine's interfaces. Usage: syncengine <area name> <tempo> <second tempo>.
// Prints, each line at once (times in microseconds; "wall" of CLOCK_REALTIME, "host" of
// CLOCK_MONOTONIC):
//   node <node id in hex>         the controller is made, sync still off
//   on <wall>                     just before the controller is installed (sync on), then plays
//   beat <wall> <host> <beat>     the engine's beat, every 100 ms while sync is on
//   tempo <wall>                  the engine's tempo is now the second tempo
//   off <wall>                    the audio thread has switched sync off
//   done
// Exits 1 when the engine or the controller cannot be made.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <time.h>

#include "core/appinfo.h"
#include "core/threadkind.h"
#include "engine/area.h"
#include "engine/engine.h"
#include "engine/enginememory.h"
#include "engine/message.h"
#include "engine/synccontroller.h"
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

void Say(const char* what) {
  std::printf("%s %lld\n", what, static_cast<long long>(Microseconds(CLOCK_REALTIME)));
  std::fflush(stdout);
}

// Drives the engine with 10 ms buffers until stopped; every tenth buffer reports the beat while
// `reporting` is set.
class THost {
public:
  THost(OEngine& engine, std::atomic<bool>& reporting)
      : mEngine(engine), mReporting(reporting), mThread([this] { Run(); }) {}
  ~THost() {
    mStop = true;
    mThread.join();
  }

private:
  void Run() {
    SetCurrentThreadKind(KAudio);
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; !mStop; ++i) {
      const double host = HostSeconds() * 1000000.0;
      OHostTimeRecord time{host, host, 0};
      mEngine.ProcessAudio(nullptr, nullptr, 480, &time);
      if (mReporting && i % 10 == 0) {
        std::printf("beat %lld %lld %.9f\n", static_cast<long long>(Microseconds(CLOCK_REALTIME)),
                    static_cast<long long>(Microseconds(CLOCK_MONOTONIC)),
                    mEngine.DomainManager().CurrentBeatTime());
        std::fflush(stdout);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  OEngine& mEngine;
  std::atomic<bool>& mReporting;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  const float tempo = std::strtof(argv[2], nullptr);
  const float secondTempo = std::strtof(argv[3], nullptr);
  OEngineArea::SSetName(argv[1]);
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "EngineTest", "1.0", "1.0", 1, 0x3F3F3F3F));
  if (!OEngineMemory::SStart(false, false))
    return 1;
  OEngine* const engine = OEngine::SCreate(false);
  if (!engine)
    return 1;
  engine->SetSampleRateAndBufferSize(48000, 480);
  OEngine::SetOutputLatencyGetter(&HostSeconds);
  test::TDomainObjects objects;
  engine->DomainManager().SetCalcPlan(objects.NewPlan({objects.NewDomain(true)}), 1);
  SendSetTempo(*engine, tempo, tempo);

  OTivoraSyncController* const controller = SendCreateSyncController();
  if (!controller)
    return 1;
  std::printf("node ");
  for (uint8_t byte : controller->Network().NodeId())
    std::printf("%02x", byte);
  std::printf("\n");
  std::fflush(stdout);

  std::atomic<bool> reporting{false};
  {
    engine->SetCoupled(true);
    THost host(*engine, reporting);
    std::this_thread::sleep_for(300ms);
    Say("on");
    SendSetSyncController(*engine, controller);
    SendSetPlaying(*engine, true, false, false);
    reporting = true;
    std::this_thread::sleep_for(700ms);
    SendSetTempo(*engine, secondTempo, secondTempo);
    Say("tempo");
    std::this_thread::sleep_for(700ms);
    reporting = false;
    SendSetSyncOn(*engine, false);
    OWaitForThreadMessages(KGui, KAudio);
    Say("off");
    std::this_thread::sleep_for(700ms);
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
  engine->DomainManager().SetCalcPlan(nullptr, 0);
  OEngine::SRelease();
  objects.Release();
  OEngineMemory::SStop();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
