// An engine with tempo sync in a process of its own, driven in real time by a host thread that
// plays the part of an audio device: 10 ms buffers on a fixed grid of host times (CLOCK_MONOTONIC
// microseconds), each buffer stamped with the time of its slot however late the thread comes to it,
// as a device stamps its buffers, and the engine's output-latency getter answers the stamp of the
// buffer in progress. Launch quantisation one bar of 4/4. Run inside a network namespace; its
// controller announces on the machine's interfaces and follows the peers it hears.
// Usage: syncengine <area name> <tempo> <second tempo> <tempo at ms> <off at ms>: sync goes on
// when the process is sent SIGUSR1 (or 30 s after it started without one), the engine's tempo
// becomes the second tempo `tempo at` ms later, sync goes off at `off at` ms. Prints (times in host
// microseconds; every line but the cycles' at once):
//   node <node id in hex> <founded session id in hex>   the controller is made, sync still off
//   on <host>                     just before the controller is installed (sync on), then plays
//   session <host> <session id in hex> <peer count> <session tempo> <measured round trip>
//           <transform intercept> every 50 ms while sync is on, stamped once the rest was read;
//                                 the intercept is network minus host time, 0 for the node that
//                                 founded the session
//   tempo <host>                  the host thread is told to play the second tempo from its next
//                                 buffer and to hand it to the session
//   off <host>                    the audio thread has switched sync off
//   cycle <host> <late> <beat> <tempo>
//                                 after "off", one line per buffer played while sync was on, from
//                                 the engine's time map: the buffer's host time and the beat at
//                                 its start; then how far after its host time the thread began it
//                                 and the engine's own tempo (before the tempo factor)
//   done
// Exits 1 when the engine or the controller cannot be made.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "core/appinfo.h"
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/area.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/synccontroller.h"
#include "engine/time/scheduler.h"
#include "engine/transport.h"
#include "tests/engine/domaintest.h"

namespace {

using namespace kestrix;
using namespace std::chrono_literals;

constexpr int32_t KBufferFrames = 480; // 10 ms at 48 kHz
constexpr int64_t KBufferMicroseconds = 10000;

int64_t HostMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Sleeps until the host time (microseconds); at once when it has passed.
void SleepUntil(int64_t host) {
  const timespec until{static_cast<time_t>(host / 1000000),
                       static_cast<long>(host % 1000000 * 1000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The host time of the buffer in progress, for the engine's output-latency getter (audio thread).
std::atomic<int64_t> gBufferHost{0};

double BufferHostSeconds() {
  return static_cast<double>(gBufferHost.load(std::memory_order_relaxed)) / 1000000.0;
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
  std::printf("%s %lld\n", what, static_cast<long long>(HostMicroseconds()));
  std::fflush(stdout);
}

// A "session" line, stamped after the state was read: by then the node was in that state.
void PrintSession(TSyncNetworkController& network) {
  const TNodeId session = network.CurrentSessionId();
  const int32_t peers = network.PeerCount();
  const double tempo = network.HostTimeline().tempo;
  const int64_t roundTrip = network.MeasuredRoundTrip();
  const int64_t intercept = network.NetworkTimeTransform().intercept;
  std::printf("session %lld ", static_cast<long long>(HostMicroseconds()));
  PrintId(session);
  std::printf(" %d %.6f %lld %lld\n", peers, tempo, static_cast<long long>(roundTrip),
              static_cast<long long>(intercept));
  std::fflush(stdout);
}

// One buffer played while sync was on.
struct TCycle {
  int64_t host;
  int64_t late;
  double beat;
  float tempo;
};

// Drives the engine with 10 ms buffers until stopped and keeps a record of each buffer played
// while `reporting` is set, up to the capacity it was given (the host thread writes them, any
// thread reads those counted). The engine's tempo is the scheduler's own (the tempo factor acts
// on it).
class THost {
public:
  THost(OEngine& engine, OScheduler& scheduler, float tempo, std::atomic<bool>& reporting,
        size_t capacity)
      : mEngine(engine), mScheduler(scheduler), mTempo(tempo), mReporting(reporting),
        mCycles(capacity), mThread([this] { Run(); }) {}
  ~THost() {
    mStop = true;
    mThread.join();
  }
  // The audio thread sets the tempo before its next buffer.
  void SetTempo(float tempo) { mTempo = tempo; }
  // The controller whose session takes the tempos set (none: the engine alone).
  void SetSync(TSyncNetworkController* network) { mNetwork = network; }
  // Prints the buffers recorded.
  void PrintCycles() const {
    const size_t count = mCycleCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
      const TCycle& cycle = mCycles[i];
      std::printf("cycle %lld %lld %.9f %.6f\n", static_cast<long long>(cycle.host),
                  static_cast<long long>(cycle.late), cycle.beat, static_cast<double>(cycle.tempo));
    }
    std::fflush(stdout);
  }

private:
  void Run() {
    SetCurrentThreadKind(KAudio);
    float tempo = 0;
    for (int64_t host = HostMicroseconds(); !mStop; host += KBufferMicroseconds) {
      SleepUntil(host);
      const int64_t late = HostMicroseconds() - host;
      gBufferHost.store(host, std::memory_order_relaxed);
      if (tempo != mTempo.load()) {
        tempo = mTempo.load();
        mScheduler.SetTempo(tempo);
        HandTempoToSession(tempo, host);
      }
      const OHostTimeRecord time{static_cast<double>(host), static_cast<double>(host), 0};
      const int32_t before = mEngine.TimeMap().NewestIndex();
      mEngine.ProcessAudio(nullptr, nullptr, KBufferFrames, &time);
      if (mReporting)
        Record((before + 1) % TEngineTimeMap::KRecords, late, tempo);
    }
  }

  // Keeps the buffer's time-map record (its first, should a jump have cut it).
  void Record(int32_t index, int64_t late, float tempo) {
    const size_t count = mCycleCount.load(std::memory_order_relaxed);
    if (count == mCycles.size())
      return;
    const OTimeMapRecord record = mEngine.TimeMap().Record(index);
    mCycles[count] = {static_cast<int64_t>(record.hostTime), late, record.beatTime, tempo};
    mCycleCount.store(count + 1, std::memory_order_release);
  }

  // The engine's user hands a tempo it sets to the session through the audio side, keeping the
  // beat at the buffer's host time: with peers the per-buffer update only follows the session's
  // tempo.
  void HandTempoToSession(float tempo, int64_t host) {
    TSyncNetworkController* const network = mNetwork.load();
    if (!network)
      return;
    TSyncTimelineState state(network->HostTimelineForAudio(), network->PeerCount() != 0);
    state.SetTempoAt(tempo, host);
    state.Commit(*network);
  }

  OEngine& mEngine;
  OScheduler& mScheduler;
  std::atomic<TSyncNetworkController*> mNetwork{nullptr};
  std::atomic<float> mTempo;
  std::atomic<bool>& mReporting;
  std::atomic<bool> mStop{false};
  std::vector<TCycle> mCycles;
  std::atomic<size_t> mCycleCount{0};
  std::thread mThread;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 6)
    return 2;
  // Every thread made from here on leaves the signal to the one that waits for it.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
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
  engine->SetSampleRateAndBufferSize(48000, KBufferFrames);
  OEngine::SetOutputLatencyGetter(&BufferHostSeconds);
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
    engine->Drive().SetCoupled(true);
    // Room for every buffer of the run twice over: a thread held up catches up on the grid.
    const auto capacity = static_cast<size_t>(offAt / 10ms) * 2 + 1000;
    THost host(*engine, *domain->Scheduler(), tempo, reporting, capacity);
    host.SetSync(&network);
    std::this_thread::sleep_for(100ms);
    const timespec patience{30, 0};
    while (sigtimedwait(&go, nullptr, &patience) < 0 && errno == EINTR) {
    }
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
      PrintSession(network);
      std::this_thread::sleep_for(50ms);
    }
    reporting = false;
    SendSetSyncOn(*engine, false);
    OWaitForThreadMessages(KGui, KAudio);
    Say("off");
    host.PrintCycles();
  }
  engine->Drive().SetCoupled(false);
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
