// `OEngine`: the single root of the engine's object layer and the meeting point of its threads.
// The GUI thread (KGui) calls its public operations, which become thread messages to the audio
// thread (KAudio) or the audio-idle thread (KAudioIdle); the audio thread hands every host buffer
// to ProcessAudio, which runs one cycle per chunk. Its concerns are parts with headers of their
// own, reached through its accessors (Statistics(), TimeMap(), Transport(), ...).
//
//   OEngine* engine = OEngine::SGetOrCreate();         // GUI thread, engine memory started
//   engine->SetSampleRateAndBufferSize(48000, 256);
//   engine->ProcessAudio(inputs, outputs, 256, &time);  // audio thread, once per host buffer
//   OEngine::SRelease();                                // GUI thread
//
// Thread-safety: as said per operation; the cycle and the inline drive exclude each other through
// the drive lock. Lifetime: one engine object in the engine object pool per process, from
// SGetOrCreate to SRelease; it owns the domain manager and the buffer-size adapter. The cycle,
// the wait on a full queue and the parts: engine/design.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/callback.h"
#include "core/clock.h"
#include "engine/engineaudiobuffers.h"
#include "engine/enginecallbacksets.h"
#include "engine/enginecountdowns.h"
#include "engine/enginecpulog.h"
#include "engine/enginedrive.h"
#include "engine/engineinterfaces.h"
#include "engine/enginelatencies.h"
#include "engine/enginemodules.h"
#include "engine/engineoffline.h"
#include "engine/enginestructure.h"
#include "engine/enginetempofactor.h"
#include "engine/enginetransport.h"
#include "engine/memory/enginepools.h"
#include "engine/memory/maths.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/buffersizeadapter.h"
#include "engine/processing/calculationmode.h"
#include "engine/processing/enginedomain.h"
#include "engine/processing/enginestatistics.h"
#include "engine/processing/hostbuffers.h"
#include "engine/processors/processorholder.h"
#include "engine/processors/processorregister.h"
#include "engine/time/scheduler.h"
#include "engine/time/timemap.h"

namespace kestrix {

class OEngine : public OObject,
                public ISchedulerEngine,
                public IEngineDomainHost,
                public IProcessorPools {
public:
  static constexpr int32_t KDefaultBufferSize = 256;
  static constexpr int32_t KDefaultSampleRate = 44100;
  // Cycle phases.
  static constexpr int32_t KPhaseNone = 0;
  static constexpr int32_t KPhaseBegun = 1;
  static constexpr int32_t KPhaseCalculating = 2;
  static constexpr int32_t KPhaseCalculated = 3;
  // The audio-queue time-outs that are logged.
  static constexpr int32_t KLoggedTimeouts = 1200;
  // The long wait for a full audio queue gives up after this many milliseconds.
  static constexpr int32_t KNotRespondingMs = 15000;
  static constexpr int32_t KCallbackSetCapacity = TEngineCallbackSets::KCapacity;
  static constexpr int32_t KCountdowns = TEngineCountdowns::KCountdowns;
  static constexpr int32_t KTimeMapSlot = 0;

  // Which thread a callback set belongs to.
  enum ECallbackSet : int32_t { KGuiBefore = 0, KGuiAfter = 1, KIdleSize = 2, KIdleRebuilt = 3 };
  static_assert(KIdleRebuilt < TEngineCallbackSets::KSets);

  using THook = void (*)(OEngine& engine);
  using TOutputLatencyGetter = double (*)();

  // Obtaining and releasing (see the header comment).
  static OEngine* SGetOrCreate();
  // A new process-wide engine; `adapting` turns the buffer-size adaptation on.
  static OEngine* SCreate(bool adapting);
  static void SRelease();
  static OEngine* SCurrent();

  // Per-buffer entry (audio thread); `time` may be null.
  void ProcessAudio(OHostChannels inputs, OHostChannels outputs, int32_t n,
                    const OHostTimeRecord* time);
  // One cycle of a chunk (under the drive lock).
  void ProcessChunk(OHostChannels inputs, OHostChannels outputs, bool ownBuffers, int32_t offset,
                    int32_t length, const OHostTimeRecord* time);
  // One cycle without host buffers (offline rendering).
  void ProcessOffline(int32_t n, bool allowWorkers);

  // Flow control.
  void SyncWithAudioThread(int32_t sender, int32_t queueIndex);
  void SyncWithIdleThread(void (*waitHook)());
  // Runs the audio thread's messages on the calling thread when the drive lock is free.
  bool TryDriveInline();
  static bool PollQueueTimedOut();
  static void MarkQueueTimedOut();
  // Counts a failed short wait of a sender towards the audio thread and logs it while the count
  // is within the logged ones.
  static void SCountAudioQueueTimeout(int32_t sender);
  static void SResetAudioQueueTimeouts();

  // Sample rate and buffer size.
  void SetSampleRateAndBufferSize(int32_t rate, int32_t size);
  // The idle side of "OEngine.OSetSampleRate".
  void ApplySampleRateAndBufferSize(int32_t rate, int32_t size);
  // The engine's own rule for a requested size, in a shared (owned or attached) area or not.
  static int32_t SBlockSizeFor(int32_t size, bool shared);
  int32_t SampleRate() const { return mSampleRate; }
  // The adapter's host size while it adapts, else the engine's buffer size.
  int32_t BufferSize() const;
  void SetAudioBufferCounts(int32_t floatBuffers, int32_t doubleBuffers);
  // The audio-buffer allocator in use and the one a kept message installs.
  TEngineAudioBuffers& AudioBuffers() { return mAudioBuffers; }

  // Latencies.
  void SetLatencies(float first, float second, float third);
  void ApplyLatencies(const float values[3]);
  void UpdateLatencies(int32_t input, int32_t output);
  void ApplyUpdateLatencies(int32_t input, int32_t output);
  // The host latencies and the three latency values.
  const TEngineLatencies& Latencies() const { return mLatencies; }

  // Structure updates (the audio side of "OUpdateStructureBegin" and "OUpdateStructureEnd").
  using TStructure = TEngineStructureUpdate;
  void BeginUpdateStructure(const TStructure& structure);
  void EndUpdateStructure();
  // From the GUI thread: "OEngine.ResetProcessors"; elsewhere the reset call list runs at once.
  void ResetProcessors();
  void RunResetCallList();
  // The messages kept for the start and the end of the next structure update (ISchedulerEngine,
  // IEngineDomainHost), for after new latencies, and the deferred ones.
  OThreadMessageList& StructureBeginList() override { return mStructureBegin; }
  OThreadMessageList& StructureEndList() override { return mStructureEnd; }
  OThreadMessageList& DeferredList() { return mDeferred; }
  OThreadMessageList& LatencyList() { return mLatencyList; }

  // Offline mode.
  void SetOffline(bool on, const OInputBlock* block);
  // Whether offline mode is asked for and whether the audio side acknowledged it.
  const TEngineOffline& Offline() const { return mOffline; }
  // Coupled (an audio thread drives the engine) and not in acknowledged offline mode.
  bool IsCoupledAndOnline() const { return mDrive.IsCoupled() && !mOffline.IsAcknowledged(); }
  // The drive lock, the coupling, the drive-inline and idle-thread-running flags and the MIDI
  // overflow mark.
  TEngineDrive& Drive() { return mDrive; }
  const TEngineDrive& Drive() const { return mDrive; }
  // Setting it false while it was true runs the idle thread's messages on the caller's thread.
  void SetIdleThreadRunning(bool running);

  // The input block (copied; also given to the adapter and, online, to the processors).
  void SetInputBlock(const OInputBlock& block);
  const OInputBlock& InputBlock() const { return mInputBlock; }

  // Identity and state.
  int32_t Id() const { return mId; }
  void SetId(int32_t id) { mId = id; }
  int32_t CyclePhase() const override { return mPhase.load(std::memory_order_relaxed); }
  bool HasCycleFinished() const { return CyclePhase() == KPhaseCalculated; }
  int32_t CurrentChunkLength() const override { return mChunkLength; }
  OEngineDomainManager& DomainManager() const { return *mManager; }
  OBufferSizeAdapter& Adapter() const { return *mAdapter; }
  OScheduler* ReferenceScheduler() const;
  int32_t WorkerCount() const;
  void SetWorkerCount(int32_t count) { mWorkerCount = count; }
  int32_t MaxAudioThreads() const { return mMaxAudioThreads; }
  // What the engine keeps of the current structure (its call lists, listener and user value).
  const TEngineStructure& Structure() const { return mStructure; }

  // Hooks (plain stores; null removes).
  static void SetCycleHooks(THook before, THook after);
  static void SetStructureChangedHook(THook hook);
  static void SetOutputLatencyGetter(TOutputLatencyGetter getter);
  static void SetLogAudioBufferTimes(bool on);
  static void SetStatisticsValues(int32_t first, int32_t second, int32_t third);
  // The samples processed since start (all engines).
  static uint32_t STotalSamples();

  // Engine modules (any thread, before the engine runs), added to the list with
  // TEngineModules::SAdd. Attaching makes the published processor register table current;
  // registering builds it (the registering flag restored also when a register function throws);
  // detaching forgets it; unregistering frees it and releases the engine's tempo-sync controller.
  static void SAttachModules();
  static void SRegisterModules();
  static void SDetachModules();
  static void SUnregisterModules();
  // Removes a processor class that OProcessorRegister::SAdd registered. Removing a name that is
  // not registered is a programmer error (asserted) and changes nothing.
  static void SRemoveRegistration(const char* name);

  // Sync controller, external clock, launch-quantisation source, external sync.
  void SetSyncController(IEngineSyncController* controller);
  IEngineSyncController* SyncController() const { return mSyncController; }
  void SetExternalClock(IEngineExternalClock* clock);
  void SetLaunchQuantisationSource(ILaunchQuantisationSource* source) { mQuantisation = source; }
  void SetExternSyncOn(bool on);
  bool IsExternSyncOn() const { return mExternSync; }
  TAsyncOneShotList& SyncListeners() { return mSyncListeners; }
  void SetTempoFactor(float factor);
  // The tempo factor stored and the one passed on to the domains.
  const TEngineTempoFactor& TempoFactor() const { return mTempoFactor; }

  // The transport (TEngineTransport): its audio-side operations, which the handlers of the
  // transport messages (transport.h) call on the audio thread, and its process-wide hooks and
  // stop callbacks.
  TEngineTransport& Transport() { return mTransport; }
  const TEngineTransport& Transport() const { return mTransport; }

  // Callback sets (indexed by ECallbackSet): adding creates a set on first use; removing the last
  // entry deletes it.
  TEngineCallbackSets& Callbacks() { return mCallbacks; }

  // Countdowns: arming sets a countdown; consuming one is true while it is 0 or more, counting it
  // down. The flag word is or-ed with bits; reading returns them while its countdown lasts.
  TEngineCountdowns& Countdowns() { return mCountdowns; }

  // The CPU statistics and the value list (see TEngineStatistics for the threads). Each cycle
  // records slot 0 and, in mode 2, the calculation workers' times of its run with WorkerCount();
  // a reader reads the loads at SampleRate().
  TEngineStatistics& Statistics() { return mStatistics; }
  // The time map (its queries any thread; its conversion hooks process-wide, see TEngineTimeMap).
  TEngineTimeMap& TimeMap() { return mTimeMap; }
  const TEngineTimeMap& TimeMap() const { return mTimeMap; }
  void UpdateTimeMapFromScheduler(OScheduler* scheduler);

  // The engine's two pools: the first for a non-zero selector, the second for 0. Their
  // references are filled by the process that works the engine (the working side of a shared
  // area, the GUI side itself in a private one) with its own process-local pools; in any other
  // process they are not this process's memory, and there allocating gives null, freeing does
  // nothing and the statistics are zeros.
  [[nodiscard]] void* AllocateFromPool(int32_t selector, size_t bytes) override;
  void FreeToPool(int32_t selector, void* block) override;
  TPoolStatistics PoolStatistics(int32_t selector) const;
  // Touches the next region of each pool.
  void TouchPools();

  // ISchedulerEngine.
  bool IgnoresTempoRequests() const override;
  bool IsFirstDomain(const ISchedulerDomain* domain) const override;
  void BeatTimeJumped(OScheduler* scheduler) override;

private:
  explicit OEngine(bool adapting);
  ~OEngine() override;

  static void SChunk(void* engine, OHostChannels inputs, OHostChannels outputs, bool ownBuffers,
                     int32_t offset, int32_t length, const OHostTimeRecord* time);
  void RunChunks(OHostChannels inputs, OHostChannels outputs, int32_t n,
                 const OHostTimeRecord* time);
  void Calculate(OHostChannels inputs, OHostChannels outputs, bool ownBuffers, int32_t offset,
                 int32_t length, int32_t sampleTime);
  void RecordCycle(int32_t length, double microseconds, double beatTime);
  void ReadReferenceTime(OTimeInfo& info);
  void LongWaitForAudioQueue(int32_t queueIndex);
  void ResetCalculationModeChooser();
  // Makes a new allocator of the counts for the current buffer size pending, and keeps the message
  // that installs it with the next structure update; when the allocator in use is for another
  // buffer size, `sender` (the calling thread's kind) sends that message to the audio thread
  // instead, which runs it before its next cycle (at once, here, when no audio thread drives the
  // engine).
  void KeepNewPendingAllocator(int32_t sender);
  void RunStructureChangedHook();
  // Makes the engine this process's engine and installs its hooks; `madeHere` when this process
  // made it and holds the GUI side's reference.
  static void SInstall(OEngine* engine, bool madeHere);
  // Fills the pool references with this process's pools.
  void FillPools();
  // FillPools, and the maximum audio threads and the worker count.
  void FillWorkingSide();
  // Whether the pool references are this process's pools.
  bool PoolsAreHere() const;
  // Whether a sync controller that is on and has a timeline is installed in the engine.
  static bool SHasSyncTimeline(const OEngine& engine);

  int32_t mId = -1;
  TEngineDrive mDrive;
  TEnginePools mPools;
  TEngineAudioBuffers mAudioBuffers;
  OEngineDomainManager* mManager;
  OThreadMessageList mStructureBegin;
  OThreadMessageList mStructureEnd;
  OThreadMessageList mDeferred;
  OThreadMessageList mLatencyList;
  TEngineCpuLog mCpuLog;
  TEngineLatencies mLatencies;
  TEngineStructure mStructure;
  int32_t mWorkerCount = -1;
  int32_t mMaxAudioThreads = -1;
  int32_t mBufferSize = KDefaultBufferSize;
  TEngineCallbackSets mCallbacks;
  int32_t mSampleRate = KDefaultSampleRate;
  OInputBlock mInputBlock{};
  OBufferSizeAdapter* mAdapter;
  bool mReconfiguring = false;
  std::atomic<int32_t> mPhase{KPhaseNone};
  TPerfTicks mCycleTimer;
  TEngineOffline mOffline;
  int32_t mChunkLength = KInvalidInt32;
  bool mExternSync = false;
  TAsyncOneShotList mSyncListeners;
  IEngineSyncController* mSyncController = nullptr;
  TEngineTempoFactor mTempoFactor;
  ILaunchQuantisationSource* mQuantisation = nullptr;
  IEngineExternalClock* mExternalClock = nullptr;
  TEngineTransport mTransport{
      {*this, *mManager, mOffline, mQuantisation, mSyncController, &SHasSyncTimeline}};
  TEngineCountdowns mCountdowns;
  TEngineStatistics mStatistics;
  TEngineTimeMap mTimeMap;
  int32_t mJumpCountdown = 0;
  int32_t mDisplayCountdown = 0;
  std::atomic<bool> mInCalculation{false};
  TCalculationModeChooser mChooser;
  int32_t mWrapCount = -1;
};

} // namespace kestrix
