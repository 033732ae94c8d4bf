// `OEngineDomain` and `OEngineDomainManager`: the parts of the engine's audio graph that render
// on their own, and the transport state that the engine hands to all of them. A domain owns one
// scheduler and renders one cycle at a time up to each due event; its chains, its beat-time
// events and its play selection are parts of their own. The manager keeps the transport, passes
// every change to each domain of the current calc plan and names the reference domain.
//
//   manager->SetCalcPlan(plan, 1);          // node 1's domain becomes the reference domain
//   manager->SetTempo(120, 120);            // every domain's scheduler changes its tempo pair
//   manager->Process(workers, 0, 256, false);
//
// Thread-safety: a domain renders on the calculation worker that took its node; everything else
// runs on the audio thread between cycles. Lifetime: engine objects with reference counts; a
// domain and its scheduler hold each other until OScheduler::Detach.
// Design: engine/processing/design.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/domainbeattimeevents.h"
#include "engine/processing/domainchains.h"
#include "engine/processing/playselection.h"
#include "engine/time/events.h"
#include "engine/time/scheduler.h"
#include "engine/time/timesignature.h"

namespace kestrix {

class OEngineDomain;
class OEngineDomainManager;
struct OMessageBody;
class OThreadMessageList;

// What the domains need of the engine root (installed once by the engine).
class IEngineDomainHost {
public:
  virtual ~IEngineDomainHost() = default;
  // The engine's cycle phase: 1 while a cycle has begun, 2 while the domains calculate, 3 after.
  virtual int32_t CyclePhase() const = 0;
  // The messages kept for the start and for the end of the next structure update.
  virtual OThreadMessageList& StructureBeginList() = 0;
  virtual OThreadMessageList& StructureEndList() = 0;
};

class OEngineDomain : public OObject,
                      public OCalcDomain,
                      public ISchedulerDomain,
                      public IPlaySelectionDomain {
public:
  // The domain's state during a cycle.
  enum EState : int32_t {
    KIdle = 0,
    KBeforeRendering = 1,
    KRendering = 2,
    KRenderingPerSample = 3,
    KRunningBufferChain = 4,
    KAfterRendering = 5,
  };

  // A domain for the scheduler, referenced from it; count 1.
  explicit OEngineDomain(OScheduler* scheduler);
  ~OEngineDomain() override;

  // A new domain in the engine object pool; null when the pool has no room.
  static OEngineDomain* SCreate(OScheduler* scheduler);
  // The domain whose message address this is, when it lives in this process; else null.
  static OEngineDomain* SFindLive(const void* address);
  // The address that names the domain in messages: its OCalcDomain part.
  const void* MessageAddress() const { return static_cast<const OCalcDomain*>(this); }
  static void SSetHost(IEngineDomainHost* host);
  static IEngineDomainHost* SHost();

  // One cycle of n samples.
  void Process(int32_t samples) override;
  // Takes the previous reference domain's time (when given) and restarts the scheduler.
  void Start(OEngineDomain* previous);
  bool IsStarted() const { return mStarted; }
  // The sample position now: samples rendered before this cycle and in it.
  int64_t SamplePosition() const { return mSampleCounter + mRenderedInCycle; }
  OScheduler* Scheduler() const { return mScheduler; }
  OEngineDomainManager* Manager() const { return mManager; }
  void SetManager(OEngineDomainManager* manager) { mManager = manager; }
  int32_t State() const { return mState; }

  // Structure.
  // Makes the jump event (single process or reference domain), the forwarder (reference domain)
  // and the stop event, each replacing the one before.
  void InitInIdle(bool willBeReferenceDomain);
  // The chains, new-tempo call list and incoming event processors of the structure.
  TDomainChains& Chains() { return mChains; }
  // The set-beat-time event and the beat-time forwarder.
  TDomainBeatTimeEvents& BeatTimeEvents() { return mBeatTimeEvents; }
  // Cancels the jump, detaches the forwarder, takes the stop event out and releases the three.
  void ReleaseEvents();

  // Transport pass-throughs (each through the scheduler's change procedure).
  void SetLatencies(const float values[3], int32_t input, int32_t output);
  void SetTempo(float base, float effective);
  void SetTempoFactor(float factor);
  void SetTimeSignature(const OTimeSignatureRecord& signature);
  void SetPlaying(bool playing);
  void SetLoop(bool on, double start, double length) override;
  void SetStartBeatTime(double beat);
  void SetSessionOverdub(uint8_t value);
  void SetArrangementOverdub(uint8_t value);
  float CurrentTempo() const;
  double CurrentBeatTime() const;
  // A jump of the beat time (through the beat-time hook when installed).
  void SetBeatTime(double beat);
  // The same past the beat-time hook.
  void JumpBeatTime(double beat);

  // Direct writes into the scheduler's time info, for a domain that becomes the reference domain.
  void WriteState(const OEngineDomainManager& manager);

  // The play selection.
  TPlaySelection& Selection() { return mSelection; }

  // OCalcDomain.
  void AddPlanReference() override { AddRef(); }
  void ReleasePlanReference() override;

  // ISchedulerDomain.
  void AddDomainReference() override { AddRef(); }
  void ReleaseDomainReference() override;
  void RequestTempo(float base, float effective) override { SetTempo(base, effective); }
  void RequestTimeSignature(const OTimeSignatureRecord& signature) override {
    SetTimeSignature(signature);
  }
  void DropScheduler(OScheduler* scheduler) override;
  bool IsRenderingPerSample() const override { return mState == KRenderingPerSample; }
  bool IsBeforeRendering() const override;
  bool IsAfterRendering() const override;
  int32_t RenderedInCycle() const override { return mRenderedInCycle; }
  int64_t SampleCounter() const override { return mSampleCounter; }

private:
  // The stretches up to each event, without an audio chain.
  void RenderStretches(int32_t samples);
  void RenderPerSample(int32_t samples);
  void RunDueEventsWhileDue();
  void SkipStretch(int32_t& remaining);
  const OTimeInfo& TimeInfo() const;

  // IPlaySelectionDomain.
  OScheduler* SelectionScheduler() const override { return mScheduler; }
  bool IsReferenceDomain() const override { return mManager != nullptr; }
  void NotifyStopped() override;

  bool mStarted = false;
  OScheduler* mScheduler;
  int32_t mUpToDate = 1;
  TDomainChains mChains;
  int32_t mState = KIdle;
  int64_t mSampleCounter = 0;
  int32_t mRenderedInCycle = 0;
  int32_t mSamplesToNextEvent = 0;
  TDomainBeatTimeEvents mBeatTimeEvents;
  TPlaySelection mSelection{*this};
  OEngineDomainManager* mManager = nullptr;
};

class OEngineDomainManager : public OObject {
public:
  static constexpr float KMinTempo = 10;
  static constexpr float KMaxTempo = 999;

  OEngineDomainManager();
  ~OEngineDomainManager() override;

  // Runs the calc plan over the workers (nothing without one).
  void Process(int32_t workers, int32_t sampleTime, int32_t length, bool allSlots);
  bool IsCalculating() const { return mNotCalculating == 0; }

  void SetLatencies(const float values[3], int32_t input, int32_t output);
  void SetTempo(float base, float effective);
  void SetTempoFactor(float factor);
  float CurrentTempo() const;
  OTimeSignatureRecord GetTimeSignature() const { return mSignature; }
  void SetTimeSignature(const OTimeSignatureRecord& signature);
  bool IsPlaying() const { return mPlaying; }
  void SetPlaying(bool playing);
  // The reference domain stopped by itself.
  void NotifyStopped();
  double CurrentBeatTime() const;
  void SetBeatTime(double beat);
  // Every domain jumps past the beat-time hook.
  void SetBeatTimeDirect(double beat);
  void ScheduleBeatTimeJump(double eventBeat, double targetBeat, double followOffset);
  void CancelBeatTimeJump();
  void StopScheduledJumps();
  void SetStartBeatTime(double beat);
  void SetLoopOn(bool on);
  void SetLoopStart(double start);
  void SetLoopLength(double length);
  void SetLoopStartAndLength(double start, double length);
  void SetPlaySelection(double start, double end);
  void SetSessionOverdub(uint8_t value);
  void SetArrangementOverdub(uint8_t value);
  // Every playing selection stops (external sync switched).
  void StopSelections();
  // Takes the plan (referenced) and names its domain at the index the reference domain.
  void SetCalcPlan(OCalcPlan* plan, int32_t referenceIndex);
  OCalcPlan* CalcPlan() const { return mPlan; }
  bool HasCalcPlan() const { return mPlan != nullptr; }
  OEngineDomain* ReferenceDomain() const { return mReference; }
  int32_t EngineId() const { return mEngineId; }
  void SetEngineId(int32_t id) { mEngineId = id; }

  // The stored transport.
  float BaseTempo() const { return mBaseTempo; }
  float EffectiveTempo() const { return mEffectiveTempo; }
  float TempoFactor() const { return mTempoFactor; }
  bool IsLoopOn() const { return mLoopOn; }
  double LoopStart() const { return mLoopStart; }
  double LoopLength() const { return mLoopLength; }
  const float* Latencies() const { return mLatencies; }
  int32_t InputLatency() const { return mInputLatency; }
  int32_t OutputLatency() const { return mOutputLatency; }
  uint8_t SessionOverdub() const { return mSessionOverdub; }
  uint8_t ArrangementOverdub() const { return mArrangementOverdub; }

  // Mirrors of changes the reference domain made itself.
  void MirrorTempo(float base, float effective);
  void MirrorTimeSignature(const OTimeSignatureRecord& signature);
  void MirrorLoop(bool on, double start, double length);

private:
  template <typename F> void ForEachDomain(F&& function);
  void SendNotifyPlaying(bool playing, bool wait);
  void ApplyLoop(bool on, double start, double length);

  int32_t mEngineId = -1;
  OCalcPlan* mPlan = nullptr;
  OEngineDomain* mReference = nullptr;
  uint8_t mNotCalculating = 1;
  float mLatencies[3] = {0, 0, 0};
  int32_t mInputLatency = 0;
  int32_t mOutputLatency = 0;
  float mBaseTempo = 130;
  float mEffectiveTempo = 130;
  float mTempoFactor = 1;
  OTimeSignatureRecord mSignature;
  bool mPlaying = false;
  bool mLoopOn = false;
  double mLoopStart = 16;
  double mLoopLength = 16;
  uint8_t mSessionOverdub = 0;
  uint8_t mArrangementOverdub = 0;
};

// --- Messages ------------------------------------------------------------------------------------

class OMessageSlot;

// A domain's field: the domain by its calc-domain part.
using OLiveDomain = OLive<OEngineDomain, OLiveObjects::EKind::KEngineDomain, OCalcDomain>;

// Makes a domain for the scheduler and puts it (its calc-domain part), or null, into the slot.
struct OEngineDomainCreate {
  static constexpr const char* KName = "OEngineDomain.Create";
  OLive<OScheduler, OLiveObjects::EKind::KScheduler> scheduler{};
  OLive<OMessageSlot, OLiveObjects::EKind::KMessageSlot> result{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("SchedulerPtr", &OEngineDomainCreate::scheduler),
                      OMessageMember("ReturnAddress", &OEngineDomainCreate::result));
  }
};

// Makes the domain's events (OEngineDomain::InitInIdle).
struct OEngineDomainInitInIdle {
  static constexpr const char* KName = "OEngineDomain.InitInIdle";
  OLiveDomain domain{};
  bool willBeReference = false;
  static constexpr auto SFields() {
    return std::tuple(
        OMessageMember("DomainPtr", &OEngineDomainInitInIdle::domain),
        OMessageMember("WillBeReferenceDomain", &OEngineDomainInitInIdle::willBeReference));
  }
};

// Gives the domain its chains, new-tempo call list and incoming event processors (handles, each
// may be null); kept for the structure's end when it arrives on the idle thread. The maximum
// rate is carried and not used.
struct OEngineDomainUpdateStructure {
  static constexpr const char* KName = "OEngineDomain.UpdateStructure";
  OLiveDomain domain{};
  int32_t maxRate = 0;
  OHandle* audioBufferChain = nullptr;
  OHandle* audioChain = nullptr;
  OHandle* newTempo = nullptr;
  OHandle* incomingEventProcessors = nullptr;
  static constexpr auto SFields() {
    using M = OEngineDomainUpdateStructure;
    return std::tuple(OMessageMember("DomainPtr", &M::domain),
                      OMessageMember("MaxRate", &M::maxRate),
                      OMessageMember("AudioBufferChainHandle", &M::audioBufferChain),
                      OMessageMember("AudioChainHandle", &M::audioChain),
                      OMessageMember("NewTempoHandle", &M::newTempo),
                      OMessageMember("IncomingEventProcessorsHandle", &M::incomingEventProcessors));
  }
};

// Swaps the manager's calc plan (OEngineDomainManager::SetCalcPlan); kept for the structure's
// beginning when it arrives on the idle thread.
struct OEngineDomainManagerSetCalcPlan {
  static constexpr const char* KName = "OEngineDomainManager.SetCalcPlan";
  OLive<OEngineDomainManager, OLiveObjects::EKind::KDomainManager> manager{};
  OHandle* plan = nullptr;
  int32_t referenceIndex = 0;
  static constexpr auto SFields() {
    using M = OEngineDomainManagerSetCalcPlan;
    return std::tuple(OMessageMember("DomainManagerPtr", &M::manager),
                      OMessageMember("CalcPlanHandle", &M::plan),
                      OMessageMember("ReferenceDomainIndex", &M::referenceIndex));
  }
};

// Tells the GUI thread that the transport started or stopped.
struct ORootUnitNotifyPlaying {
  static constexpr const char* KName = "RootUnit.NotifyPlaying";
  int32_t engineId = 0;
  bool playing = false;
  static constexpr auto SFields() {
    return std::tuple(
        OMessageMember("EngineId", &ORootUnitNotifyPlaying::engineId),
        OMessageMember<OMessageRegistry::KInt8>("Playing", &ORootUnitNotifyPlaying::playing));
  }
};

} // namespace kestrix
