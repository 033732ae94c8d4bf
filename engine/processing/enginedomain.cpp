// Engine domains: the cycle in stretches up to each event, the transport pass-throughs, the play
// selection, the domain manager with its calc-plan swap, and the messages that build them.
#include "engine/processing/enginedomain.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "core/threadkind.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/livepointer.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/messageslot.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/transporthooks.h"
#include "engine/time/structurewait.h"

namespace kestrix {
namespace {

// Runs the domains of a calc plan and keeps their transport in step with one manager. The manager
// holds the transport values and passes changes to the domains of its plan, which hand them to
// their schedulers. The reference domain reports tempo, signature and loop back through the Mirror
// methods, which only store, so no second round starts. Within a cycle a domain advances in
// stretches bounded by mSamplesToNextEvent, a count its scheduler reaches by pointer. Messages
// create domains and swap their chains and the plan.
std::atomic<IEngineDomainHost*> gHost{nullptr};

// A tempo limited to 10..999; NaN gives 10.
float LimitedTempo(float tempo) {
  // The negated comparison also holds for NaN, which a plain `tempo < KMinTempo` would let through
  // to std::min.
  if (!(tempo >= OEngineDomainManager::KMinTempo))
    return OEngineDomainManager::KMinTempo;
  return std::min(tempo, OEngineDomainManager::KMaxTempo);
}

double LimitedLoopStart(double start) {
  return start < 0 ? 0 : start;
}

double LimitedLoopLength(double length) {
  return length < 1 ? 1 : length;
}

// The return address comes from the message: the domain is made and written back only when it
// names a live message slot of this process, so that a message from a damaged or hostile queue
// cannot write into any other memory of the process.
void HandleCreate(const OEngineDomainCreate& message) {
  if (!message.result)
    return;
  OEngineDomain* const domain =
      message.scheduler ? OEngineDomain::SCreate(message.scheduler) : nullptr;
  // The domain's message address, its calc-domain part.
  OCalcDomain* const address = domain;
  // The slot is written even when no domain was made: a null scheduler or a pool without room
  // answers with null.
  message.result->Exchange(address);
}

void HandleInitInIdle(const OEngineDomainInitInIdle& message) {
  if (message.domain)
    message.domain->InitInIdle(message.willBeReference);
}

void HandleUpdateStructure(const OEngineDomainUpdateStructure& message) {
  if (message.domain)
    message.domain->Chains().Set(OHandleObject::SReadLive(message.audioBufferChain),
                                 OHandleObject::SReadLive(message.audioChain),
                                 OHandleObject::SReadLive(message.newTempo),
                                 OHandleObject::SReadLive(message.incomingEventProcessors));
}

void HandleSetCalcPlan(const OEngineDomainManagerSetCalcPlan& message) {
  auto* const plan = dynamic_cast<OCalcPlan*>(OHandleObject::SReadLive(message.plan));
  if (!message.manager)
    return;
  // The handler's own reference lasts only for the call; SetCalcPlan takes the one that the
  // manager keeps. A null plan is passed on and leaves the manager without one.
  if (plan)
    plan->AddRef();
  message.manager->SetCalcPlan(plan, message.referenceIndex);
  if (plan)
    plan->Release();
}

// On the idle thread of an engine, a message waits for the end of the next structure update.
bool KeepUntilStructureEnds(const OMessageBody& body) {
  return KeptForStructureUpdate(body, OEngineDomain::SHost(), &IEngineDomainHost::StructureEndList);
}

// On the idle thread of an engine, a message waits for the start of the next structure update.
bool KeepUntilStructureBegins(const OMessageBody& body) {
  return KeptForStructureUpdate(body, OEngineDomain::SHost(),
                                &IEngineDomainHost::StructureBeginList);
}

// Registers the messages during static initialisation; the variable exists only to run the lambda.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OEngineDomainCreate, &HandleCreate>();
  ODeclareMessage<OEngineDomainInitInIdle, &HandleInitInIdle>();
  ODeclareMessage<OEngineDomainUpdateStructure, &HandleUpdateStructure, &KeepUntilStructureEnds>();
  ODeclareMessage<OEngineDomainManagerSetCalcPlan, &HandleSetCalcPlan, &KeepUntilStructureBegins>();
  ODeclareMessage<ORootUnitNotifyPlaying>();
  OBindMessageHandler<ORootUnitNotifyPlaying>(&OIgnoreMessage);
  return true;
}();

} // namespace

// --- Domain ------------------------------------------------------------------------------------

OEngineDomain::OEngineDomain(OScheduler* scheduler) : mScheduler(scheduler) {
  scheduler->AddRef();
  scheduler->SetDomain(this);
  // The scheduler now holds the addresses of two members of this domain, so they must be taken
  // back before the domain goes, which DropScheduler does.
  scheduler->SetCountTarget(&mSamplesToNextEvent);
  scheduler->SetUpToDateFlag(&mUpToDate);
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KEngineDomain, MessageAddress()));
}

OEngineDomain::~OEngineDomain() {
  // Leaves the live set first, so that a lookup by address no longer finds a domain that is being
  // taken apart.
  OLiveObjects::SRemove(OLiveObjects::EKind::KEngineDomain, MessageAddress());
  if (mScheduler)
    DropScheduler(mScheduler);
  ReleaseEvents();
}

// Places the domain in a block of the shared pool and gives null without a pool or a block. The
// scheduler must not be null, since the constructor uses it at once; HandleCreate tests it
// beforehand.
OEngineDomain* OEngineDomain::SCreate(OScheduler* scheduler) {
  TSharedMemoryPool* const pool = OObject::SPool();
  void* const block = pool ? pool->Allocate(sizeof(OEngineDomain)) : nullptr;
  if (!block)
    return nullptr;
  return new (block) OEngineDomain(scheduler);
}

OEngineDomain* OEngineDomain::SFindLive(const void* address) {
  if (!OLiveObjects::SContains(OLiveObjects::EKind::KEngineDomain, address))
    return nullptr;
  // The cast goes through OCalcDomain because the registered address is that base part, which need
  // not be where the whole object starts. It is made only after the live set has confirmed the
  // address.
  return static_cast<OEngineDomain*>(static_cast<OCalcDomain*>(const_cast<void*>(address)));
}

void OEngineDomain::SSetHost(IEngineDomainHost* host) {
  gHost.store(host);
}

IEngineDomainHost* OEngineDomain::SHost() {
  return gHost.load();
}

void OEngineDomain::ReleasePlanReference() {
  OObject::SReleaseByKind(this, KAudioIdle, true);
}

void OEngineDomain::ReleaseDomainReference() {
  OObject::SReleaseByKind(this, KAudio, true);
}

void OEngineDomain::DropScheduler(OScheduler* scheduler) {
  if (scheduler != mScheduler)
    return;
  // The stop event and the transport events leave while mScheduler is still set and its reference
  // still held.
  mSelection.RemoveStopEvent();
  mBeatTimeEvents.Detach();
  // When another domain has taken the scheduler over, the count target and the flag are that
  // domain's and must stay.
  if (scheduler->Domain() == this) {
    scheduler->SetCountTarget(nullptr);
    scheduler->SetUpToDateFlag(nullptr);
  }
  // Cleared before the release, so nothing that runs during it can reach the scheduler through
  // this domain.
  mScheduler = nullptr;
  scheduler->Release();
}

bool OEngineDomain::IsBeforeRendering() const {
  if (mState == KBeforeRendering)
    return true;
  IEngineDomainHost* const host = SHost();
  // An idle domain goes by the host's cycle phase instead of its own state; without a host the
  // answer is no.
  return mState == KIdle && host && host->CyclePhase() == 1;
}

bool OEngineDomain::IsAfterRendering() const {
  if (mState == KAfterRendering)
    return true;
  IEngineDomainHost* const host = SHost();
  return mState == KIdle && host && host->CyclePhase() == 3;
}

// Needs a scheduler: the transport methods test mScheduler before they call this.
const OTimeInfo& OEngineDomain::TimeInfo() const {
  return mScheduler->CurrentTimeInfo();
}

void OEngineDomain::NotifyStopped() {
  if (mManager)
    mManager->NotifyStopped();
}

// --- Cycle -------------------------------------------------------------------------------------

void OEngineDomain::Process(int32_t samples) {
  if (!mScheduler)
    return;
  // Restored at the end instead of being set to a fixed state, so Process leaves the state as it
  // found it.
  const int32_t savedState = mState;
  mState = KBeforeRendering;
  mScheduler->ResetSerial();
  mScheduler->Listeners().RunListeners1();
  mChains.StartIncomingCycle();
  mState = KRendering;
  if (mChains.AudioChain())
    RenderPerSample(samples);
  else
    RenderStretches(samples);
  mState = KRunningBufferChain;
  if (IDomainBufferChain* const chain = mChains.BufferChain()) {
    // The value 2 holds only while the buffer chain renders; afterwards the flag is back at what
    // the stretches left.
    const int32_t savedUpToDate = mUpToDate;
    mUpToDate = 2;
    chain->Render(samples);
    mUpToDate = savedUpToDate;
  }
  mState = KAfterRendering;
  // During rendering the position is the counter plus mRenderedInCycle. Moving the samples over
  // and zeroing the second keeps that sum for the listeners below: 1000 + 64 becomes 1064 + 0.
  mSampleCounter += samples;
  mRenderedInCycle = 0;
  mScheduler->Listeners().RunListeners2();
  mState = savedState;
}

void OEngineDomain::RunDueEventsWhileDue() {
  // One run can leave another event due on the same sample, hence the loop. It ends only when the
  // scheduler has written a distance other than 0 into the count.
  while (mSamplesToNextEvent == 0)
    mScheduler->RunDueEvents();
}

void OEngineDomain::SkipStretch(int32_t& remaining) {
  // With 64 samples remaining and an event in 20, the first stretch takes 20 and the count reaches
  // 0. If the next event is then 100 away, the second takes 44 and leaves 56 for the next cycle.
  const int32_t m = std::min(mSamplesToNextEvent, remaining);
  mSamplesToNextEvent -= m;
  mRenderedInCycle += m;
  remaining -= m;
}

void OEngineDomain::RenderStretches(int32_t samples) {
  // An event that falls exactly on the end of the cycle is not run here: the loop stops at
  // remaining 0, and the next cycle runs it before its first sample.
  for (int32_t remaining = samples; remaining > 0;) {
    RunDueEventsWhileDue();
    mUpToDate = 0;
    SkipStretch(remaining);
  }
}

void OEngineDomain::RenderPerSample(int32_t samples) {
  for (int32_t remaining = samples; remaining > 0;) {
    RunDueEventsWhileDue();
    mUpToDate = 0;
    // Asked again after each batch of events, since these may switch members on or off. Without an
    // active member the stretch is passed in one step instead of sample by sample.
    if (!mChains.AudioChain()->HasActiveMember()) {
      SkipStretch(remaining);
      continue;
    }
    mState = KRenderingPerSample;
    while (mSamplesToNextEvent > 0 && remaining > 0) {
      // The distance to the event goes down before the step and mRenderedInCycle goes up after it,
      // so a step sees the number of samples finished before its own: 0 for the first.
      --mSamplesToNextEvent;
      mChains.AudioChain()->StepOneSample();
      mUpToDate = 0;
      ++mRenderedInCycle;
      --remaining;
    }
    mState = KRendering;
  }
}

void OEngineDomain::Start(OEngineDomain* previous) {
  if (!mScheduler)
    return;
  // Carries on from the previous domain's time and sample count, so a change of domain does not
  // move the song position. Without a usable predecessor the domain restarts from the time info it
  // already has.
  if (previous && previous != this && previous->mScheduler) {
    mScheduler->CopyTimeInfoFrom(*previous->mScheduler);
    mSampleCounter = previous->mSampleCounter;
  }
  mScheduler->Restart();
  mStarted = true;
  mBeatTimeEvents.AttachForwarder(mScheduler);
}

// --- Structure ---------------------------------------------------------------------------------

void OEngineDomain::InitInIdle(bool willBeReferenceDomain) {
  mBeatTimeEvents.Make(this, willBeReferenceDomain);
  mSelection.MakeStopEvent();
}

void OEngineDomain::ReleaseEvents() {
  mBeatTimeEvents.Release();
  mSelection.ReleaseStopEvent();
}

// --- Transport ---------------------------------------------------------------------------------

void OEngineDomain::SetLatencies(const float values[3], int32_t input, int32_t output) {
  if (mScheduler)
    mScheduler->SetLatencies(values, input, output);
}

void OEngineDomain::SetTempo(float base, float effective) {
  if (!mScheduler)
    return;
  const OTimeInfo& info = TimeInfo();
  const float oldBase = info.baseTempo;
  const float oldEffective = info.effectiveTempo;
  if (oldBase == base && oldEffective == effective)
    return;
  // Told before the scheduler changes, so the list still finds the old tempo in force.
  if (IDomainNewTempo* const newTempo = mChains.NewTempo())
    newTempo->TempoChanging(oldBase, base, oldEffective, effective);
  // While IsAutoPlay holds, the scheduler's tempo pair is left alone, though the list above and
  // the manager still get the new values.
  if (!mScheduler->IsAutoPlay())
    mScheduler->SetTempoPair(base, effective);
  // SetCalcPlan gives a manager to the reference domain alone, so a change is mirrored once
  // however many domains there are.
  if (mManager)
    mManager->MirrorTempo(base, effective);
}

void OEngineDomain::SetTempoFactor(float factor) {
  if (mScheduler)
    mScheduler->SetTempoFactor(factor);
}

void OEngineDomain::SetTimeSignature(const OTimeSignatureRecord& signature) {
  if (!mScheduler || TimeInfo().signature == signature)
    return;
  mScheduler->SetTimeSignature(signature);
  if (mManager)
    mManager->MirrorTimeSignature(signature);
}

void OEngineDomain::SetPlaying(bool playing) {
  if (!mScheduler || static_cast<bool>(TimeInfo().playing) == playing)
    return;
  // The selection ends while the scheduler still plays; after the line below it would meet a
  // stopped transport.
  if (!playing && mSelection.IsPlaying())
    mSelection.EndPlaying();
  mScheduler->SetPlaying(playing);
  if (!playing) {
    NotifyStopped();
    return;
  }
  mSelection.CheckStart();
}

void OEngineDomain::SetLoop(bool on, double start, double length) {
  if (!mScheduler)
    return;
  // Read before SetLoop changes it. Only switching the loop on or off stops a playing selection;
  // moving its start or length merely checks for a start again.
  const bool wasOn = TimeInfo().loopOn != 0;
  mScheduler->SetLoop(on, start, length);
  if (mManager)
    mManager->MirrorLoop(on, start, length);
  if (wasOn != on && mSelection.IsPlaying()) {
    mSelection.StopSelection(TPlaySelection::KStopLoopSwitched);
    return;
  }
  mSelection.CheckStart();
}

void OEngineDomain::SetStartBeatTime(double beat) {
  if (mScheduler)
    mScheduler->SetStartBeatTime(beat);
}

void OEngineDomain::SetSessionOverdub(uint8_t value) {
  if (mScheduler)
    mScheduler->SetFlag1(value);
}

void OEngineDomain::SetArrangementOverdub(uint8_t value) {
  if (mScheduler)
    mScheduler->SetFlag2(value);
}

float OEngineDomain::CurrentTempo() const {
  return mScheduler ? mScheduler->CurrentTempo() : 0;
}

double OEngineDomain::CurrentBeatTime() const {
  return mScheduler ? mScheduler->CurrentBeatTime() : 0;
}

void OEngineDomain::SetBeatTime(double beat) {
  // An installed hook makes the jump itself, and then only the selection has to be told. Without a
  // scheduler or a hook JumpBeatTime takes over and tells the selection too, so neither path does
  // it twice.
  if (!mScheduler || !OTransportHooks::SGet().beatTimeJump.CallIfInstalled(beat)) {
    JumpBeatTime(beat);
    return;
  }
  mSelection.AfterBeatTimeJump();
}

void OEngineDomain::JumpBeatTime(double beat) {
  if (!mScheduler)
    return;
  mScheduler->JumpToBeatTime(std::max(beat, 0.0));
  mSelection.AfterBeatTimeJump();
}

// Gives the first reference domain the manager's values when there is no earlier domain to copy
// from. Writing the time info directly avoids the setters, which would inform the call list and
// check the selection for each value.
void OEngineDomain::WriteState(const OEngineDomainManager& manager) {
  OTimeInfo* const info = mScheduler ? mScheduler->TimeInfoForDirectWrite() : nullptr;
  if (!info)
    return;
  std::copy(manager.Latencies(), manager.Latencies() + 3, info->latencies);
  info->inputLatency = manager.InputLatency();
  info->outputLatency = manager.OutputLatency();
  info->sessionOverdub = manager.SessionOverdub();
  info->arrangementOverdub = manager.ArrangementOverdub();
  info->signature = manager.GetTimeSignature();
  info->loopOn = manager.IsLoopOn();
  info->loopStart = manager.LoopStart();
  info->loopLength = manager.LoopLength();
  info->songBeatTime = 0;
  info->secondSongBeatTime = 0;
  info->runningBeatTime = 0;
  info->beatTimeAtLastChange = 0;
  // Ties beat 0 to the present sample position, so beats count from here and not from sample 0.
  info->samplePositionAtLastChange = info->samplePosition;
  info->baseTempo = manager.BaseTempo();
  info->effectiveTempo = manager.EffectiveTempo();
  // At 48000 samples a second and tempo 120 a beat takes 48000 * 60 / 120 = 24000 samples. Without
  // a positive rate and tempo the old ratios stay, which avoids a division by 0.
  if (info->sampleRate > 0 && info->effectiveTempo > 0) {
    info->samplesPerBeat = info->sampleRate * 60.0 / info->effectiveTempo;
    info->beatsPerSample = 1 / info->samplesPerBeat;
  }
  info->playing = manager.IsPlaying();
  mScheduler->SetTempoFactor(manager.TempoFactor());
}

// --- Manager -----------------------------------------------------------------------------------

OEngineDomainManager::OEngineDomainManager() {
  mSignature.barCount = 1;
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KDomainManager, this));
}

OEngineDomainManager::~OEngineDomainManager() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KDomainManager, this);
  // The plan keeps the reference domain alive, so its way back to the manager is cut before the
  // plan is released.
  if (mReference)
    mReference->SetManager(nullptr);
  if (mPlan)
    mPlan->Release();
}

// Visits the plan's domain nodes, the last index included, and skips nodes that are not engine
// domains. Without a plan nothing is called: the setters then only store, and WriteState hands the
// values to the first reference domain later.
template <typename F> void OEngineDomainManager::ForEachDomain(F&& function) {
  if (!mPlan)
    return;
  for (int32_t node = OCalcPlan::FirstDomainIndex(); node <= mPlan->LastDomainIndex(); ++node) {
    if (auto* const domain = dynamic_cast<OEngineDomain*>(mPlan->Domain(node)))
      function(*domain);
  }
}

void OEngineDomainManager::Process(int32_t workers, int32_t sampleTime, int32_t length,
                                   bool allSlots) {
  if (!mPlan)
    return;
  // The flag is 0 exactly while the plan runs. It is a plain byte, so the atomic stores go through
  // atomic_ref.
  std::atomic_ref<uint8_t>(mNotCalculating).store(0);
  mPlan->Run(workers, sampleTime, length, allSlots);
  std::atomic_ref<uint8_t>(mNotCalculating).store(1);
}

void OEngineDomainManager::SetLatencies(const float values[3], int32_t input, int32_t output) {
  if (std::equal(values, values + 3, mLatencies) && input == mInputLatency &&
      output == mOutputLatency)
    return;
  std::copy(values, values + 3, mLatencies);
  mInputLatency = input;
  mOutputLatency = output;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetLatencies(values, input, output); });
}

void OEngineDomainManager::SetTempo(float base, float effective) {
  // Limited before the comparison, so a repeated value out of range counts as no change: 5000 is
  // stored as 999, and a second 5000 is dropped.
  base = LimitedTempo(base);
  effective = LimitedTempo(effective);
  if (base == mBaseTempo && effective == mEffectiveTempo)
    return;
  mBaseTempo = base;
  mEffectiveTempo = effective;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetTempo(base, effective); });
}

void OEngineDomainManager::SetTempoFactor(float factor) {
  if (factor == mTempoFactor)
    return;
  mTempoFactor = factor;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetTempoFactor(factor); });
}

float OEngineDomainManager::CurrentTempo() const {
  // The reference domain's scheduler knows the tempo now in force; the stored value serves only
  // when there is none.
  return mReference && mReference->Scheduler() ? mReference->CurrentTempo() : mEffectiveTempo;
}

void OEngineDomainManager::SetTimeSignature(const OTimeSignatureRecord& signature) {
  if (signature == mSignature)
    return;
  mSignature = signature;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetTimeSignature(signature); });
}

void OEngineDomainManager::SendNotifyPlaying(bool playing, bool wait) {
  if (mEngineId == -1)
    return;
  const ORootUnitNotifyPlaying message{.engineId = mEngineId, .playing = playing};
  // A note that finds the queue to the GUI thread full is dropped (the pool reported the
  // overflow): the GUI thread learns the state from the next one.
  if (wait) {
    static_cast<void>(OSendMessageSync(message, GetCurrentThreadKind(), KGui, 0));
    return;
  }
  static_cast<void>(OSendMessage(message, KAudio, KGui, 0));
}

void OEngineDomainManager::SetPlaying(bool playing) {
  if (playing == mPlaying)
    return;
  SendNotifyPlaying(playing, false);
  // Set before the domains hear of it: on a stop the reference domain calls NotifyStopped, which
  // finds mPlaying false and sends no second note.
  mPlaying = playing;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetPlaying(playing); });
}

void OEngineDomainManager::NotifyStopped() {
  // A stop the manager passed on itself is known already: only news is sent.
  if (!mPlaying)
    return;
  mPlaying = false;
  SendNotifyPlaying(false, true);
}

double OEngineDomainManager::CurrentBeatTime() const {
  return mReference && mReference->Scheduler() ? mReference->CurrentBeatTime() : 0;
}

void OEngineDomainManager::SetBeatTime(double beat) {
  beat = beat < 0 ? 0 : beat;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetBeatTime(beat); });
}

void OEngineDomainManager::SetBeatTimeDirect(double beat) {
  beat = beat < 0 ? 0 : beat;
  // Goes past the beat-time hook that SetBeatTime tries first.
  ForEachDomain([&](OEngineDomain& domain) { domain.JumpBeatTime(beat); });
}

void OEngineDomainManager::ScheduleBeatTimeJump(double eventBeat, double targetBeat,
                                                double followOffset) {
  ForEachDomain([&](OEngineDomain& domain) {
    domain.BeatTimeEvents().ScheduleBeatTimeJump(domain.Scheduler(), eventBeat, targetBeat,
                                                 followOffset);
  });
}

void OEngineDomainManager::CancelBeatTimeJump() {
  ForEachDomain([](OEngineDomain& domain) { domain.BeatTimeEvents().CancelBeatTimeJump(); });
}

void OEngineDomainManager::StopScheduledJumps() {
  ForEachDomain([](OEngineDomain& domain) { domain.BeatTimeEvents().StopScheduledJump(); });
}

void OEngineDomainManager::SetStartBeatTime(double beat) {
  ForEachDomain([&](OEngineDomain& domain) { domain.SetStartBeatTime(beat); });
}

// The loop setters meet here, each limiting its own part and passing the stored values for the
// rest. SetLoopStartAndLength(-2, 0.5) arrives as start 0 and length 1; if that is already the
// loop, no domain is called.
void OEngineDomainManager::ApplyLoop(bool on, double start, double length) {
  if (on == mLoopOn && start == mLoopStart && length == mLoopLength)
    return;
  mLoopOn = on;
  mLoopStart = start;
  mLoopLength = length;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetLoop(on, start, length); });
}

void OEngineDomainManager::SetLoopOn(bool on) {
  ApplyLoop(on, mLoopStart, mLoopLength);
}

void OEngineDomainManager::SetLoopStart(double start) {
  ApplyLoop(mLoopOn, LimitedLoopStart(start), mLoopLength);
}

void OEngineDomainManager::SetLoopLength(double length) {
  ApplyLoop(mLoopOn, mLoopStart, LimitedLoopLength(length));
}

void OEngineDomainManager::SetLoopStartAndLength(double start, double length) {
  ApplyLoop(mLoopOn, LimitedLoopStart(start), LimitedLoopLength(length));
}

void OEngineDomainManager::SetPlaySelection(double start, double end) {
  ForEachDomain([&](OEngineDomain& domain) { domain.Selection().SetPlaySelection(start, end); });
}

void OEngineDomainManager::SetSessionOverdub(uint8_t value) {
  if (value == mSessionOverdub)
    return;
  mSessionOverdub = value;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetSessionOverdub(value); });
}

void OEngineDomainManager::SetArrangementOverdub(uint8_t value) {
  if (value == mArrangementOverdub)
    return;
  mArrangementOverdub = value;
  ForEachDomain([&](OEngineDomain& domain) { domain.SetArrangementOverdub(value); });
}

void OEngineDomainManager::StopSelections() {
  ForEachDomain([](OEngineDomain& domain) {
    if (domain.Selection().IsPlaying())
      domain.Selection().StopSelection(TPlaySelection::KStopSyncSwitched);
  });
}

void OEngineDomainManager::SetCalcPlan(OCalcPlan* plan, int32_t referenceIndex) {
  // The old plan goes last: its reference keeps the old reference domain alive while the new
  // one starts from it.
  OCalcPlan* const oldPlan = mPlan;
  // Taken before the old plan is released, so setting the same plan again cannot drop its last
  // reference in between.
  if (plan)
    plan->AddRef();
  mPlan = plan;
  OEngineDomain* const previous = mReference;
  mReference = plan ? dynamic_cast<OEngineDomain*>(plan->Domain(referenceIndex)) : nullptr;
  // Cut off first, so the old reference domain can no longer change the manager's values or report
  // a stop.
  if (previous)
    previous->SetManager(nullptr);
  if (plan) {
    // A reference domain that stays the same runs on without a restart. A new one copies its time
    // from the one before, or takes the manager's values when there was none.
    if (mReference && mReference != previous) {
      if (!previous)
        mReference->WriteState(*this);
      mReference->Start(previous);
    }
    // The reference domain has started by now, so new domains can copy its time. Domains already
    // started are left alone and keep their position.
    ForEachDomain([&](OEngineDomain& domain) {
      if (!domain.IsStarted())
        domain.Start(mReference);
    });
    // Linked last, so nothing the domains do while starting is mirrored into the manager.
    if (mReference)
      mReference->SetManager(this);
  }
  if (oldPlan)
    oldPlan->Release();
}

// Stores without calling ForEachDomain, since the reference domain calls this from its own
// SetTempo and would otherwise be called again. A change the manager passed on itself writes back
// the same values.
void OEngineDomainManager::MirrorTempo(float base, float effective) {
  mBaseTempo = base;
  mEffectiveTempo = effective;
}

void OEngineDomainManager::MirrorTimeSignature(const OTimeSignatureRecord& signature) {
  mSignature = signature;
}

void OEngineDomainManager::MirrorLoop(bool on, double start, double length) {
  mLoopOn = on;
  mLoopStart = start;
  mLoopLength = length;
}

} // namespace kestrix
