// The engine root: obtaining it, the per-buffer entry and its cycle, flow control for full
// queues, sample rate and buffer size, latencies, structure updates and offline mode.
#include "engine/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "core/assert.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/platformstartup.h"
#include "core/processhooks.h"
#include "core/threadkind.h"
#include "engine/enginemessages.h"
#include "engine/enginemodules.h"
#include "engine/memory/area.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/audio/audiobufferallocator.h"
#include "engine/messages/enginememory.h"
#include "engine/processing/audiocalcworkers.h"
#include "engine/processing/buffersize.h"
#include "engine/processors/processorregister.h"

namespace kestrix {
namespace {

// The kind bits of the calculation workers.
constexpr int32_t KCalculationWorkerBits = 0x410700;
// The long wait checks the clock from this round on.
constexpr int64_t KLongWaitCheckRound = 5000;

// The installed engine, null when there is none. SInstall is the one place that changes it, and
// the hooks below read it again at each call, so a hook that runs after a release finds null and
// does nothing.
std::atomic<OEngine*> gEngine{nullptr};
// Whether this process made the process-wide engine and holds the GUI side's reference to it (an
// engine made by the other process of a shared area is only worked here).
std::atomic<bool> gEngineMadeHere{false};
// The engine whose pool references this process filled: only there are they this process's pools.
std::atomic<OEngine*> gPoolsFilledFor{nullptr};
// Samples of all buffers passed to ProcessAudio, including silent ones. It is unsigned and wraps
// at 2^32, and ProcessAudio compares it for exact equality with mWrapCount.
std::atomic<uint32_t> gTotalSamples{0};
std::atomic<int32_t> gStatisticsValues[3] = {0, 0, 0};
std::atomic<bool> gLogBufferTimes{false};
std::atomic<OEngine::THook> gBeforeCycle{nullptr};
std::atomic<OEngine::THook> gAfterCycle{nullptr};
std::atomic<OEngine::THook> gStructureChanged{nullptr};
std::atomic<OEngine::TOutputLatencyGetter> gOutputLatency{nullptr};
std::atomic<int32_t> gAudioQueueTimeouts{0};
// Raised by MarkQueueTimedOut and cleared by the read in PollQueueTimedOut, so one timeout is
// reported to one poll.
std::atomic<bool> gQueueTimedOut{false};
// Set at the first timeout seen by a process that does not own the area and not cleared again, so
// SyncWithAudioThread raises the flag above at most once per process.
std::atomic<bool> gQueueTimedOutLatch{false};

// Messages name the engine by address: only the installed one is registered as live, so that a
// message naming a former or foreign engine is dropped.
void NameInMessages(const OEngine* previous, const OEngine* engine) {
  if (previous)
    OLiveObjects::SRemove(OLiveObjects::EKind::KEngine, previous);
  if (engine)
    static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KEngine, engine));
}

int32_t WaitTimeoutMs() {
  // The option is read at the first call and then kept, so a change after that has no effect. The
  // values are milliseconds: 3 seconds normally, about 16.7 minutes with "_NoTimeout".
  static const int32_t timeout = TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : 3000;
  return timeout;
}

int32_t NotRespondingMs() {
  static const int32_t timeout =
      TOptionRegistry::SGetOption("_NoTimeout") ? 1000000 : OEngine::KNotRespondingMs;
  return timeout;
}

// Polls the condition, yielding between polls, until it holds or the engine's wait time passed.
template <class TCondition> bool WaitUntil(TCondition condition, void (*waitHook)() = nullptr) {
  TPerfTicks start;
  start.SetNow();
  // The condition is tested before the clock, so one that already holds succeeds without a wait.
  // The hook, if given, runs once per round between the clock check and the yield.
  while (!condition()) {
    if (start.ElapsedMilliseconds() >= WaitTimeoutMs())
      return false;
    if (waitHook)
      waitHook();
    YieldWhileWaiting();
  }
  return true;
}

// The area belongs to this process: private, or created here.
bool AreaIsOwnedHere() {
  return !OEngineArea::SIsShared() || OEngineArea::SIsCreator();
}

// Makes the calling thread act as `kind` for the scope (nothing when it is that kind already).
class TActAs {
public:
  // mPrevious is declared before mSwitch and so is initialised first; mSwitch depends on it.
  // Scopes can nest: each puts back the kind it found.
  explicit TActAs(int32_t kind) : mPrevious(GetCurrentThreadKind()), mSwitch(mPrevious != kind) {
    if (mSwitch)
      SetCurrentThreadKind(kind);
  }
  ~TActAs() {
    if (mSwitch)
      SetCurrentThreadKind(mPrevious);
  }
  TActAs(const TActAs&) = delete;
  TActAs& operator=(const TActAs&) = delete;

private:
  int32_t mPrevious;
  bool mSwitch;
};

// Handles the messages queued for `kind` on the calling thread, which counts as that kind
// meanwhile. Without a queue pool there is nothing to run.
void RunReceiverAs(int32_t kind) {
  if (OQueuePool* const pool = OQueuePool::SGet()) {
    const TActAs scope(kind);
    pool->RunReceiver(kind);
  }
}

// Zeroes `length` samples from `offset` of every used output channel of the adapter's own
// buffers, which hold one contiguous block per channel whatever the host format.
void ClearOwnOutputs(const OInputBlock& block, OHostChannels outputs, int32_t offset,
                     int32_t length) {
  for (int32_t channel = 0; channel < KHostChannels; ++channel) {
    if (block.outputChannels[channel] > 0 && outputs[channel])
      std::memset(outputs[channel] + offset, 0, sizeof(float) * static_cast<size_t>(length));
  }
}

void SyncAudioHook(int32_t sender, int32_t queueIndex, int32_t) {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->SyncWithAudioThread(sender, queueIndex);
}

void SyncIdleHook() {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->SyncWithIdleThread(nullptr);
}

void MidiOverflowHook() {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->Drive().MarkMidiOverflow();
}

} // namespace

// --- Obtaining ---------------------------------------------------------------------------------

OEngine::OEngine(bool adapting)
    : mManager(new OEngineDomainManager), mAdapter(new OBufferSizeAdapter(adapting)),
      mChooser(1, 441, 176400) {
  mTimeMap.Reset();
  const TOptionLookup wrap = TOptionRegistry::SGetOption("_WrapDriveAudio");
  // -1 means off. ProcessAudio sets the same value once the count was reached, so it acts a single
  // time.
  mWrapCount = wrap ? wrap.GetInt(1, -1) : -1;
}

OEngine::~OEngine() {
  OObject::SReleaseByKind(mManager, KGui, true);
  mAudioBuffers.Release();
  // Drops the reference that SetSyncController took with RetainController.
  if (mSyncController)
    mSyncController->ReleaseController();
  mStructure.Release();
  OObject::SReleaseByKind(mAdapter, KGui, true);
}

OEngine* OEngine::SCreate(bool adapting) {
  // The engine lives in a block of the shared memory pool and not on the heap, hence the placement
  // new. Null comes back when there is no pool or no room, and then nothing was installed.
  TSharedMemoryPool* const pool = OObject::SPool();
  void* const block = pool ? pool->Allocate(sizeof(OEngine)) : nullptr;
  if (!block)
    return nullptr;
  auto* const engine = new (block) OEngine(adapting);
  SInstall(engine, true);
  // A private area is worked by this process alone.
  if (!OEngineArea::SIsShared())
    engine->FillPools();
  return engine;
}

// Makes `engine` the process's engine, or none when it is null, and points everything that reaches
// the engine through a static at it. The former engine is released last, when neither the pointer,
// the message registry nor the hooks lead to it any more. Installing the same engine again renews
// the settings and releases nothing.
void OEngine::SInstall(OEngine* engine, bool madeHere) {
  OEngine* const previous = gEngine.exchange(engine);
  const bool previousMadeHere = gEngineMadeHere.exchange(madeHere);
  if (previous != engine)
    NameInMessages(previous, engine);
  OScheduler::SSetEngine(engine);
  OEngineDomain::SSetHost(engine);
  OProcessorHolder::SSetPools(engine);
  SetThreadMessageSync(engine ? &SyncAudioHook : nullptr, engine ? &SyncIdleHook : nullptr);
  SetMidiOverflowHook(engine ? &MidiOverflowHook : nullptr);
  if (!previous || previous == engine)
    return;
  // compare_exchange overwrites its first argument when it fails, so it gets a copy and `previous`
  // stays valid for the release below. The entry is cleared only if the pools were filled for the
  // former engine.
  OEngine* filled = previous;
  gPoolsFilledFor.compare_exchange_strong(filled, nullptr);
  // Only the process that made the engine holds the reference given back here; one installed with
  // madeHere false is just forgotten.
  if (previousMadeHere)
    OObject::SReleaseByKind(previous, KGui, true);
}

// The calling thread's kind picks the role. A KGui thread returns the installed engine or makes
// one; another thread takes the published engine, confirms it and fills the working side. In a
// shared area the two sides meet through two area entries: the GUI side publishes, then waits for
// the confirmation.
OEngine* OEngine::SGetOrCreate() {
  if (GetCurrentThreadKind() != KGui) {
    // The working side: the engine the GUI side published (shared area) or made (private).
    auto* engine = static_cast<OEngine*>(OEngineArea::SGetObject(KAreaEntryEngine));
    if (engine) {
      OEngineArea::SSetObject(KAreaEntryEngineConfirmed, engine);
      // Made by the other process of the area: this process works it without a reference.
      if (!gEngine.load())
        SInstall(engine, false);
    } else {
      // Nothing is published in the area, so the engine installed in this process is used. It may
      // be null, and the caller then gets null.
      engine = gEngine.load();
    }
    if (engine)
      engine->FillWorkingSide();
    return engine;
  }
  if (OEngine* const engine = gEngine.load())
    return engine;
  const bool shared = OEngineArea::SIsShared();
  // A buffer size adapter that adapts is used only with a private area; with a shared one the
  // engine is created with adapting off.
  OEngine* const engine = SCreate(!shared);
  if (!engine)
    return nullptr;
  if (shared) {
    OEngineArea::SSetObject(KAreaEntryEngine, engine);
    // Unconfirmed (the wait logged it), the engine stays published: the working side takes it
    // when it comes.
    if (!OEngineArea::SWaitForObject(KAreaEntryEngineConfirmed, engine))
      LogToInstalledSink("Logging", "Engine: published without the working side's answer");
    return engine;
  }
  // With a private area no other side will come to fill the working half, so this thread does it
  // while acting as the idle thread.
  const TActAs idle(KAudioIdle);
  engine->FillWorkingSide();
  return engine;
}

void OEngine::SRelease() {
  if (!gEngine.load())
    return;
  SInstall(nullptr, false);
}

OEngine* OEngine::SCurrent() {
  return gEngine.load();
}

// --- Pools -------------------------------------------------------------------------------------

void OEngine::FillPools() {
  mPools.Set(&OEngineMemory::SRootPool(1), &OEngineMemory::SRootPool(0));
  // Marks the references as valid for this engine in this process. PoolsAreHere tests this mark
  // before each use of mPools.
  gPoolsFilledFor.store(this);
}

void OEngine::FillWorkingSide() {
  FillPools();
  mMaxAudioThreads = OAudioCalcWorkers::SConfiguredWorkerCount();
  mWorkerCount = mMaxAudioThreads;
}

// The engine object may be seen by two processes, but the mark is a variable of this one. Where it
// does not match, allocation gives null, a free or touch does nothing, and the statistics are
// zeros.
bool OEngine::PoolsAreHere() const {
  return gPoolsFilledFor.load() == this;
}

void* OEngine::AllocateFromPool(int32_t selector, size_t bytes) {
  return PoolsAreHere() ? mPools.Allocate(selector, bytes) : nullptr;
}

void OEngine::FreeToPool(int32_t selector, void* block) {
  if (PoolsAreHere())
    mPools.Free(selector, block);
}

TPoolStatistics OEngine::PoolStatistics(int32_t selector) const {
  return PoolsAreHere() ? mPools.Statistics(selector) : TPoolStatistics{0, 0, 0};
}

void OEngine::TouchPools() {
  if (PoolsAreHere())
    mPools.Touch();
}

// --- Modules and the processor register table --------------------------------------------------

void OEngine::SAttachModules() {
  TEngineModules::SAttach(&OProcessorRegister::SMakeTableCurrent);
}

void OEngine::SRegisterModules() {
  TEngineModules::SRegister(&OProcessorRegister::SBuildTable);
}

void OEngine::SDetachModules() {
  TEngineModules::SDetach(&OProcessorRegister::SForgetTable);
}

void OEngine::SUnregisterModules() {
  TEngineModules::SUnregister(&OProcessorRegister::SFreeTable);
  // A controller that is still set is switched off, detached and released here.
  if (OEngine* const engine = SCurrent())
    engine->SetSyncController(nullptr);
}

void OEngine::SRemoveRegistration(const char* name) {
  const bool removed = OProcessorRegister::SRemove(name);
  KESTRIX_ASSERT(removed, "only a registered processor class can be removed");
}

// --- Per-buffer entry and cycle ----------------------------------------------------------------

void OEngine::ProcessAudio(OHostChannels inputs, OHostChannels outputs, int32_t n,
                           const OHostTimeRecord* time) {
  // With the wrap option the buffer that starts exactly at the chosen sample count is processed
  // twice. With a count of 1024 and buffers of 512, the third buffer starts at 1024, runs twice
  // and leaves the total at 2048. A count of 1000 would never match these buffers. The count is
  // set to -1 before the inner call, which would otherwise recurse without end.
  if (mWrapCount >= 0 && static_cast<uint32_t>(mWrapCount) == gTotalSamples.load()) {
    mWrapCount = -1;
    ProcessAudio(inputs, outputs, n, time);
  }
  n = std::max(n, 0);
  if (mOffline.IsOn()) {
    // The first buffer after an offline request answers it, and SetOffline waits for this answer.
    // Until offline mode ends, buffers are only cleared.
    if (!mOffline.IsAcknowledged()) {
      mTimeMap.Reset();
      mOffline.Acknowledge();
    }
    if (outputs)
      ClearHostOutputs(mInputBlock, outputs, 0, n);
  } else if (!mDrive.TryLock()) {
    // Another thread drives the engine inline: this buffer is not calculated, and the host must
    // not play what its buffers held before.
    if (outputs)
      ClearHostOutputs(mInputBlock, outputs, 0, n);
  } else {
    {
      const TActAs audio(KAudio);
      // The adapter either cuts the buffer into chunks itself and calls SChunk for each, or
      // returns false, and then the engine splits the host's buffers by its own buffer size.
      if (!mAdapter->Process(inputs, outputs, n, time, &SChunk, this))
        RunChunks(inputs, outputs, n, time);
    }
    mDrive.Unlock();
  }
  // Counted on each path, also for offline buffers and for those skipped because the drive lock
  // was taken, so the total follows the host's stream and not the calculated audio.
  gTotalSamples.fetch_add(static_cast<uint32_t>(n));
}

void OEngine::SChunk(void* engine, OHostChannels inputs, OHostChannels outputs, bool ownBuffers,
                     int32_t offset, int32_t length, const OHostTimeRecord* time) {
  static_cast<OEngine*>(engine)->ProcessChunk(inputs, outputs, ownBuffers, offset, length, time);
}

void OEngine::RunChunks(OHostChannels inputs, OHostChannels outputs, int32_t n,
                        const OHostTimeRecord* time) {
  ForEachChunk(SplitIntoChunks(n, mBufferSize), [&](int32_t offset, int32_t length) {
    ProcessChunk(inputs, outputs, false, offset, length, time);
  });
}

void OEngine::ReadReferenceTime(OTimeInfo& info) {
  InitTimeInfo(info);
  if (OScheduler* const scheduler = ReferenceScheduler())
    info = scheduler->CurrentTimeInfo();
  // A stopped transport does not advance in beats, so the time map entry made from this must not
  // extrapolate the beat time.
  if (!info.playing)
    info.beatsPerSample = 0;
}

// One cycle: messages in, clock and tempo, time map, calculation, messages out, statistics.
// Received messages may change the structure, so they are handled before anything is calculated. A
// chunk of length 0 still exchanges messages but calculates and records nothing.
void OEngine::ProcessChunk(OHostChannels inputs, OHostChannels outputs, bool ownBuffers,
                           int32_t offset, int32_t length, const OHostTimeRecord* time) {
  const TFpuStateGuard fpu;
  ArmFpuExceptions();
  // Phase and chunk length are saved and put back at the end, so the caller finds the values it
  // had before the chunk.
  const int32_t savedPhase = mPhase.exchange(KPhaseBegun, std::memory_order_relaxed);
  const int32_t savedChunkLength = mChunkLength;
  mCycleTimer.SetNow();
  mChunkLength = length;
  if (const THook before = gBeforeCycle.load())
    before(*this);
  if (mSyncController) {
    if (const TOutputLatencyGetter getter = gOutputLatency.load()) {
      // Output latency in seconds plus input latency in samples divided by the rate, passed on in
      // microseconds. For example 0.01 s and 441 samples at 44100 Hz give 0.02 s, passed as 20000.
      const double seconds = getter() + static_cast<double>(mLatencies.Input()) / mSampleRate;
      mSyncController->UpdateForBuffer(*this, length, seconds * 1000000.0);
    }
  }
  OQueuePool* const pool = OQueuePool::SGet();
  if (pool)
    pool->RunReceiver(KAudio);
  if (mExternalClock)
    mExternalClock->CycleStarted(*this);
  // Picks up a factor that another thread stored since the last chunk. The clock was called just
  // before, so a factor it sets through SetTempoFactor on this thread is already marked as passed
  // on and is not sent twice.
  const float factor = mTempoFactor.Stored();
  if (factor != mTempoFactor.PassedOn()) {
    mManager->SetTempoFactor(factor);
    mTempoFactor.SetPassedOn(factor);
  }
  OTimeInfo info;
  ReadReferenceTime(info);
  if (int32_t microseconds; mCpuLog.TakeStructureMicroseconds(microseconds))
    SendUpdateStructureStatistics(mId, microseconds, length, mSampleRate,
                                  static_cast<int32_t>(gTotalSamples.load()));
  if (time) {
    if (gLogBufferTimes.load() && offset == 0)
      SendLogAudioBufferTime(time->hostTime, time->outputTime, info.sampleTime);
    mTimeMap.Append(
        {time->outputTime, info.samplePosition, info.songBeatTime, length, info.beatsPerSample, 0});
    // ResetProcessors sets the countdown to 2, so the next two chunks that carry a host time
    // ignore its jump flag; from the third on a jump starts the display countdown.
    if (mJumpCountdown != 0)
      --mJumpCountdown;
    else if (time->jumped)
      mDisplayCountdown = 10;
  }
  if (length >= 1)
    Calculate(inputs, outputs, ownBuffers, offset, length, info.sampleTime);
  mPhase.store(KPhaseCalculated, std::memory_order_relaxed);
  // After the calculation, so that messages written by the workers and by this thread during the
  // cycle go out at its end.
  if (pool)
    pool->RunSenders(KCalculationWorkerBits, KAudio);
  if (const THook after = gAfterCycle.load())
    after(*this);
  // The timer started before the hook at the top of the cycle, so the recorded time includes
  // message handling and both hooks, not just the calculation.
  if (length >= 1)
    RecordCycle(length, mCycleTimer.ElapsedMicroseconds(), info.songBeatTime);
  mChunkLength = savedChunkLength;
  mPhase.store(savedPhase, std::memory_order_relaxed);
}

void OEngine::Calculate(OHostChannels inputs, OHostChannels outputs, bool ownBuffers,
                        int32_t offset, int32_t length, int32_t sampleTime) {
  // UpdateTimeMapFromScheduler passes this flag on, so it must cover the whole calculation and be
  // cleared on each path.
  mInCalculation.store(true, std::memory_order_relaxed);
  mStructure.SetHostBuffers(inputs, outputs, offset, ownBuffers);
  // Without a plan nobody writes the outputs, so they are cleared here. Which clear is right
  // depends on the buffers: the adapter's own hold one block per channel, the host's follow the
  // host format.
  if (mManager->HasCalcPlan()) {
    OAudioBufferAllocator::SSetCurrent(mAudioBuffers.Allocator());
    mPhase.store(KPhaseCalculating, std::memory_order_relaxed);
    mManager->Process(WorkerCount(), sampleTime, length,
                      mStatistics.CpuMode() == KCpuStatisticsAllSlots);
    OAudioBufferAllocator::SSetCurrent(nullptr);
  } else if (outputs && ownBuffers) {
    ClearOwnOutputs(mInputBlock, outputs, offset, length);
  } else if (outputs) {
    ClearHostOutputs(mInputBlock, outputs, offset, length);
  }
  mInCalculation.store(false, std::memory_order_relaxed);
}

void OEngine::RecordCycle(int32_t length, double microseconds, double beatTime) {
  mStatistics.RecordCpu(0, static_cast<float>(microseconds), length);
  mStatistics.RecordWorkerTimes(WorkerCount(), length);
  // The CPU figures above are kept in any case; a message is sent only while the CPU log is on,
  // the engine has an id and the manager is playing.
  if (!mCpuLog.IsOn() || mId == -1 || !mManager->IsPlaying())
    return;
  SendEngineStatistics(mId, length, static_cast<int32_t>(microseconds), beatTime,
                       static_cast<int32_t>(gTotalSamples.load()), mSampleRate,
                       gStatisticsValues[0].load(), gStatisticsValues[1].load(),
                       gStatisticsValues[2].load());
}

// Calculates `n` samples without host buffers, time map or cycle hooks. Messages for the audio
// thread are handled even when `n` is 0.
void OEngine::ProcessOffline(int32_t n, bool allowWorkers) {
  OAudioBufferAllocator::SSetCurrent(mAudioBuffers.Allocator());
  const int32_t savedChunkLength = mChunkLength;
  mChunkLength = n;
  if (OQueuePool* const pool = OQueuePool::SGet()) {
    pool->RunReceiver(KAudio);
    FlushFromFileThread(KAudio);
  }
  if (n > 0) {
    mPhase.store(KPhaseCalculating, std::memory_order_relaxed);
    // 0 workers unless the caller allows them and mChooser currently stands at choice 1. The time
    // of each run is given back to mChooser below, together with its length.
    const int32_t workers = allowWorkers && mChooser.IsChoice1() ? WorkerCount() : 0;
    OScheduler* const scheduler = ReferenceScheduler();
    const int32_t sampleTime = scheduler ? scheduler->CurrentTimeInfo().sampleTime : 0;
    TPerfTicks timer;
    timer.SetNow();
    mManager->Process(workers, sampleTime, n, false);
    mPhase.store(KPhaseCalculated, std::memory_order_relaxed);
    if (OQueuePool* const pool = OQueuePool::SGet())
      pool->RunSenders(KCalculationWorkerBits, KAudio);
    mChooser.Add(timer.ElapsedMilliseconds(), n);
  }
  mChunkLength = savedChunkLength;
  OAudioBufferAllocator::SSetCurrent(nullptr);
}

// --- Flow control ------------------------------------------------------------------------------

bool OEngine::TryDriveInline() {
  if (!mDrive.TryLock())
    return false;
  RunReceiverAs(KAudio);
  mDrive.Unlock();
  return true;
}

// Called when a sender needs the audio queue emptied. The owner of the area drives inline when
// free running, otherwise waits for the audio thread, and after a timeout goes on to the long
// wait. A process that does not own the area cannot drive: it asks for buffers to be filled, or
// waits once and reports the timeout.
void OEngine::SyncWithAudioThread(int32_t sender, int32_t queueIndex) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  const int32_t index = pool->ChooseQueue(sender, KAudio, queueIndex);
  const bool freeRunning = mDrive.IsFreeRunning();
  const auto queueIdle = [&] { return pool->QueueIdle(index); };
  if (AreaIsOwnedHere()) {
    if (freeRunning) {
      if (TryDriveInline())
        return;
    } else if (WaitUntil(queueIdle)) {
      return;
    } else {
      SCountAudioQueueTimeout(sender);
    }
    LongWaitForAudioQueue(index);
    return;
  }
  if (freeRunning) {
    SendFillBuffersForTime();
    return;
  }
  if (WaitUntil(queueIdle))
    return;
  SCountAudioQueueTimeout(sender);
  if (!gQueueTimedOutLatch.exchange(true))
    MarkQueueTimedOut();
}

void OEngine::LongWaitForAudioQueue(int32_t queueIndex) {
  OQueuePool* const pool = OQueuePool::SGet();
  TPerfTicks start;
  start.SetNow();
  // Each round also tries to drive, so the wait ends as soon as the lock is free, even if the
  // audio thread no longer runs. A round sleeps at least 1 ms, so the clock is first looked at
  // after 5 seconds or more, and the error comes only once the not-responding time has passed as
  // well.
  for (int64_t round = 0;; ++round) {
    if (pool->QueueIdle(queueIndex) || TryDriveInline())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (round >= KLongWaitCheckRound && start.ElapsedMilliseconds() >= NotRespondingMs()) {
      static constexpr char16_t KText[] = u"Fatal error: the audio engine is not responding.";
      // The length leaves out the terminating zero that std::size counts.
      FatalOutOfMemory({KText, static_cast<uint32_t>(std::size(KText) - 1)});
    }
  }
}

void OEngine::SCountAudioQueueTimeout(int32_t sender) {
  const int32_t count = gAudioQueueTimeouts.fetch_add(1) + 1;
  if (count > KLoggedTimeouts)
    return;
  // The second byte of the sender is logged: 0x0300 appears as 3. The last timeout within the
  // limit is followed by a line saying that no more will be logged.
  LogToInstalledSinkF("Internal Error", "From %d to Audio queue timeout.", (sender >> 8) & 0xFF);
  if (count == KLoggedTimeouts)
    LogToInstalledSink("Logging", "No more audio queue timeouts will be logged.");
}

void OEngine::SResetAudioQueueTimeouts() {
  gAudioQueueTimeouts.store(0);
}

bool OEngine::PollQueueTimedOut() {
  return gQueueTimedOut.exchange(false);
}

void OEngine::MarkQueueTimedOut() {
  gQueueTimedOut.store(true);
}

void OEngine::SyncWithIdleThread(void (*waitHook)()) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool)
    return;
  if (mDrive.IsIdleRunning()) {
    // Returns when the idle thread emptied its receiver. After a timeout only the owner of the
    // area goes on and handles the messages itself; the other process gives up.
    if (WaitUntil([&] { return pool->ReceiverIdle(KAudioIdle); }, waitHook) || !AreaIsOwnedHere())
      return;
  }
  RunReceiverAs(KAudioIdle);
}

void OEngine::SetIdleThreadRunning(bool running) {
  const bool was = mDrive.ExchangeIdleRunning(running);
  // Once the idle thread has stopped nobody else takes its queue, so what it left is handled here.
  // A repeated stop does nothing.
  if (was && !running)
    RunReceiverAs(KAudioIdle);
}

// --- Sample rate and buffer size ---------------------------------------------------------------

int32_t OEngine::SBlockSizeFor(int32_t size, bool shared) {
  // Rounds up to a multiple of 4. Shared: 501 gives 504, 1024 stays, and anything above gives 256
  // (259 / 4 * 4). Private: 2045 gives 2048, and larger sizes stay at 2048.
  if (shared)
    return (size <= 1024 ? size + 3 : 259) / 4 * 4;
  return (size < 2048 ? size + 3 : 2051) / 4 * 4;
}

int32_t OEngine::BufferSize() const {
  return mAdapter->IsAdapting() ? mAdapter->HostSize() : mBufferSize;
}

void OEngine::SetSampleRateAndBufferSize(int32_t rate, int32_t size) {
  const int32_t oldSize = BufferSize();
  if (rate >= 0 && size >= 0 && size == oldSize && rate == mSampleRate)
    return;
  SendDecouple();
  if (size != oldSize)
    mCallbacks.Notify(KGuiBefore, size);
  SendSetSampleRate(rate, size, OEngineArea::SIsShared());
  // Asks for the size again instead of using the requested one, because applying it may round it:
  // without adaptation a request for 441 becomes 444. Listeners hear of the size really in use,
  // and only if it changed.
  if (BufferSize() != oldSize)
    mCallbacks.Notify(KGuiAfter, BufferSize());
  SendEncouple();
}

void OEngine::ApplySampleRateAndBufferSize(int32_t rate, int32_t size) {
  mReconfiguring = true;
  // A rate or size of 0 or below leaves that setting as it is, so one of the two can be changed
  // alone.
  if (rate > 0 && rate != mSampleRate) {
    {
      const TActAs audio(KAudio);
      // The listener is told before mSampleRate changes and gets both the old and the new rate.
      if (ISampleRateListener* const listener = mStructure.SampleRateListener())
        listener->SampleRateChanged(mSampleRate, rate);
      mSampleRate = rate;
    }
    ResetCalculationModeChooser();
  }
  if (size > 0) {
    int32_t effective = size <= 2048 ? (size + 3) / 4 * 4 : KDefaultBufferSize;
    if (mAdapter->IsAdapting())
      effective = mAdapter->SetHostSize(size);
    if (effective != mBufferSize) {
      mBufferSize = effective;
      // The new size is already stored when the first notification goes out. The second follows
      // the call list and the allocator change, so its listeners find these steps done.
      mCallbacks.Notify(KIdleSize, effective);
      if (IEngineCallList* const list = mStructure.MaxBufferSizeCallList()) {
        const TActAs audio(KAudio);
        list->Tell(effective);
      }
      // An allocator still waiting for its install has the old size: a new one replaces it.
      if (mAudioBuffers.Allocator() || mAudioBuffers.Pending())
        KeepNewPendingAllocator(KAudioIdle);
      mCallbacks.Notify(KIdleRebuilt, effective);
    }
  }
  mReconfiguring = false;
}

void OEngine::ResetCalculationModeChooser() {
  // The two lengths stand for 10 ms and 4 seconds. At 44100 Hz they are 441 and 176400, the values
  // the constructor starts with.
  const double perMillisecond = mSampleRate * 0.001;
  mChooser.SetLengths(static_cast<int32_t>(perMillisecond * 10),
                      static_cast<int32_t>(perMillisecond * 4000));
  mChooser.Reset();
}

void OEngine::SetAudioBufferCounts(int32_t floatBuffers, int32_t doubleBuffers) {
  if (!mAudioBuffers.SetCounts(floatBuffers, doubleBuffers))
    KeepNewPendingAllocator(KGui);
}

void OEngine::KeepNewPendingAllocator(int32_t sender) {
  // The engine holds the new allocator until the message installs it; the message that names an
  // allocator it replaces finds that one's cell gone.
  OAudioBufferAllocator* const allocator = mAudioBuffers.NewPendingAllocator(mBufferSize);
  const int32_t held = mAudioBuffers.HeldFrames();
  // The allocator in use is for another buffer size (which no structure update needs to wait
  // for), and the audio thread may be in a cycle with it: that thread installs the new one before
  // its next cycle and gives the old one back there. Without an audio thread the install runs
  // here, under the drive lock, as a full queue's would.
  if (held == 0 || held == mBufferSize ||
      !SendSetAudioBufferAllocator(*this, allocator->Cell(), sender)) {
    // Deferred: the entry goes on mStructureBegin, which BeginUpdateStructure runs.
    KeepSetAudioBufferAllocator(*this, allocator->Cell(), mStructureBegin);
    return;
  }
  if (AreaIsOwnedHere() && mDrive.IsFreeRunning())
    static_cast<void>(TryDriveInline());
}

// --- Latencies and structure -------------------------------------------------------------------

void OEngine::SetLatencies(float first, float second, float third) {
  SendSetLatencies(first, second, third);
}

void OEngine::ApplyLatencies(const float values[3]) {
  if (mLatencies.SetValues(values))
    mLatencies.PassTo(*mManager);
}

void OEngine::UpdateLatencies(int32_t input, int32_t output) {
  SendUpdateLatencies(*this, input, output);
}

void OEngine::ApplyUpdateLatencies(int32_t input, int32_t output) {
  const bool inputChanged = mLatencies.SetHostLatencies(input, output);
  mLatencies.PassTo(*mManager);
  // The list runs after the new latencies reached the manager and is then cleared, so each entry
  // runs for one update.
  mLatencyList.Run();
  mLatencyList.Clear();
  if (inputChanged)
    RunStructureChangedHook();
}

void OEngine::RunStructureChangedHook() {
  if (const THook hook = gStructureChanged.load())
    hook(*this);
}

void OEngine::BeginUpdateStructure(const TStructure& structure) {
  if (structure.song)
    SendSongBeginUpdateStructure(structure.song);
  if (mId != -1)
    mCpuLog.StartStructureTimer();
  mManager->SetEngineId(mId);
  // Only remembered here. The hook runs at the very end, when the new structure is in place.
  const bool inputChanged =
      mLatencies.SetHostLatencies(structure.inputLatency, structure.outputLatency);
  mLatencies.PassTo(*mManager);
  // These entries belong to the coming update and must run before its call lists and before
  // mStructure takes it over.
  mStructureBegin.Run();
  mStructureBegin.Clear();
  if (mSyncController)
    mSyncController->AttachTo(ReferenceScheduler());
  for (int32_t i = 0; i < 3; ++i) {
    OHandleObject* const object = structure.callLists[i];
    if (IEngineCallList* const list = TEngineStructure::SCallListOf(object)) {
      if (i == 0)
        list->RunWithValues();
      else
        list->Run();
    }
    // The update carries a reference to each list, given up here once it has run, also when the
    // object is not an engine call list.
    if (object)
      object->Release();
  }
  mStructure.Take(structure);
  mStructure.ConfigureProcessors(mInputBlock);
  mStructure.TakeValues(structure);
  mStructureEnd.Run();
  mStructureEnd.Clear();
  mLatencyList.Run();
  mLatencyList.Clear();
  if (inputChanged)
    RunStructureChangedHook();
}

void OEngine::EndUpdateStructure() {
  // BeginUpdateStructure already ran and cleared this list, so only entries added since then are
  // called.
  mStructureEnd.Run();
  mStructureEnd.Clear();
}

void OEngine::ResetProcessors() {
  // The GUI thread does not touch the processors; it sends a message, and the work below is done
  // by the thread that handles it.
  if (GetCurrentThreadKind() == KGui) {
    SendResetProcessors();
    return;
  }
  if (IEngineCallList* const list = mStructure.ResetCallList())
    list->Run();
  mJumpCountdown = 2;
}

void OEngine::RunResetCallList() {
  if (IEngineCallList* const list = mStructure.ResetCallList())
    list->Run();
}

void OEngine::SetInputBlock(const OInputBlock& block) {
  mInputBlock = block;
  mAdapter->SetInputBlock(block);
  // While offline mode is acknowledged the processors keep the block set for it. The new one is
  // stored above, and SetOffline(false) configures them with it.
  if (!mOffline.IsAcknowledged())
    mStructure.ConfigureProcessors(block);
}

// --- Offline mode ------------------------------------------------------------------------------

void OEngine::SetOffline(bool on, const OInputBlock* block) {
  if (!on) {
    {
      const TActAs idle(KAudioIdle);
      // Messages that waited during offline mode are handled before the processors go back to the
      // live input block. Offline mode ends last, so ProcessAudio delivers silence until all this
      // is done.
      RunReceiverAs(KAudio);
      mStructure.ConfigureProcessors(mInputBlock);
      if (mExternalClock)
        mExternalClock->OfflineEnded();
    }
    mOffline.End();
    return;
  }
  mOffline.Request();
  mChooser.Reset();
  // A running audio thread answers in its next ProcessAudio; if it does not within the wait time,
  // the request is acknowledged here. When free running no thread would answer, so its two steps
  // are done directly.
  if (!mDrive.IsFreeRunning()) {
    if (!WaitUntil([&] { return mOffline.IsAcknowledged(); }))
      mOffline.Acknowledge();
  } else {
    mTimeMap.Reset();
    mOffline.Acknowledge();
  }
  const TActAs idle(KAudioIdle);
  if (block)
    mStructure.ConfigureProcessors(*block);
  if (mExternalClock || (mSyncController && mSyncController->IsOn())) {
    // Stored and passed-on factor are both set to 1, so the next chunk sees no difference and does
    // not pass it to the manager again.
    mTempoFactor.Store(1);
    mTempoFactor.SetPassedOn(1);
    mManager->SetTempoFactor(1);
  }
}

// --- Getters, hooks and small state ------------------------------------------------------------

OScheduler* OEngine::ReferenceScheduler() const {
  OEngineDomain* const domain = mManager->ReferenceDomain();
  return domain ? domain->Scheduler() : nullptr;
}

int32_t OEngine::WorkerCount() const {
  // A negative mWorkerCount means not set; the configured maximum then counts, with 0 as the
  // lowest result.
  if (mWorkerCount >= 0)
    return mWorkerCount;
  return std::max(mMaxAudioThreads, 0);
}

void OEngine::SetCycleHooks(THook before, THook after) {
  // Null removes a hook. The cycle loads each pointer once into a local and calls it only when it
  // is not null.
  gBeforeCycle.store(before);
  gAfterCycle.store(after);
}

void OEngine::SetStructureChangedHook(THook hook) {
  gStructureChanged.store(hook);
}

void OEngine::SetOutputLatencyGetter(TOutputLatencyGetter getter) {
  gOutputLatency.store(getter);
}

void OEngine::SetLogAudioBufferTimes(bool on) {
  gLogBufferTimes.store(on);
}

void OEngine::SetStatisticsValues(int32_t first, int32_t second, int32_t third) {
  gStatisticsValues[0].store(first);
  gStatisticsValues[1].store(second);
  gStatisticsValues[2].store(third);
}

uint32_t OEngine::STotalSamples() {
  return gTotalSamples.load();
}

void OEngine::SetSyncController(IEngineSyncController* controller) {
  // Setting the same controller again must not retain it twice. Otherwise the old one is switched
  // off, detached and released before the new one is retained, attached and switched on.
  if (controller == mSyncController)
    return;
  if (mSyncController) {
    mSyncController->SetOn(*this, false);
    mSyncController->AttachTo(nullptr);
    mSyncController->ReleaseController();
  }
  mSyncController = controller;
  if (!controller)
    return;
  controller->RetainController();
  controller->AttachTo(ReferenceScheduler());
  controller->SetOn(*this, true);
}

bool OEngine::SHasSyncTimeline(const OEngine& engine) {
  const IEngineSyncController* const controller = engine.SyncController();
  return controller && controller->IsOn() && controller->HasTimeline();
}

void OEngine::SetExternalClock(IEngineExternalClock* clock) {
  // Unlike the sync controller, the clock is not retained, so it must stay alive until it is
  // replaced here. Removing it brings the tempo factor back to 1.
  mExternalClock = clock;
  if (!clock)
    SetTempoFactor(1);
}

void OEngine::SetExternSyncOn(bool on) {
  if (on == mExternSync)
    return;
  mExternSync = on;
  if (on) {
    if (mQuantisation)
      mQuantisation->NotifyTransportChange(true, false, false);
  } else {
    // When external sync ends, the tempo that was running is set as the tempo, so playback goes on
    // at the same speed.
    const float tempo = mManager->CurrentTempo();
    mManager->SetTempo(tempo, tempo);
  }
  mManager->StopSelections();
  mSyncListeners.Run();
}

void OEngine::SetTempoFactor(float factor) {
  // Any thread may store a factor. Only the audio thread passes it to the manager at once; from
  // other threads it takes effect in the next ProcessChunk.
  mTempoFactor.Store(factor);
  if (GetCurrentThreadKind() != KAudio || factor == mTempoFactor.PassedOn())
    return;
  mManager->SetTempoFactor(factor);
  mTempoFactor.SetPassedOn(factor);
}

void OEngine::UpdateTimeMapFromScheduler(OScheduler* scheduler) {
  mTimeMap.UpdateFromScheduler(scheduler, mInCalculation.load(std::memory_order_relaxed));
}

bool OEngine::IgnoresTempoRequests() const {
  return mExternSync || OEngineArea::SIsShared();
}

bool OEngine::IsFirstDomain(const ISchedulerDomain* domain) const {
  const OCalcPlan* const plan = mManager->CalcPlan();
  if (!plan || !domain)
    return false;
  const auto* const first =
      dynamic_cast<const OEngineDomain*>(plan->Domain(OCalcPlan::FirstDomainIndex()));
  // The domain is compared as ISchedulerDomain because a base part can have another address than
  // the whole object. The cast above yields null for an absent domain, and the result is then
  // false.
  return first && static_cast<const ISchedulerDomain*>(first) == domain;
}

void OEngine::BeatTimeJumped(OScheduler* scheduler) {
  // The clock hears of the jump before the time map is updated from the scheduler.
  if (mExternalClock)
    mExternalClock->FirstDomainJumped(*this);
  UpdateTimeMapFromScheduler(scheduler);
}

} // namespace kestrix
