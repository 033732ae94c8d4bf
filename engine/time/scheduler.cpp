// The scheduler: time info and the change procedure, event lists, parents and children, auto-play,
// loop braces, listener groups, the sample-time limits and the scheduler's messages.
#include "engine/time/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "core/options.h"
#include "core/threadkind.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"

namespace kestrix {
namespace {

constexpr float KNoTempo = FLT_MAX;
// The loop values of a time info that was never given a loop.
constexpr double KLoopUnset = -3.4028234663852886e38;
// A change that runs no callbacks (a jump to the beat time it is at).
constexpr int32_t KNoCallbacks = -1;

std::atomic<ISchedulerEngine*> gEngine{nullptr};

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Samples per beat and beats per sample, when the rate and tempo give them.
void ComputeSamplesPerBeat(OTimeInfo& info) {
  if (info.sampleRate <= 0 || !(info.effectiveTempo > 0))
    return;
  info.samplesPerBeat = info.sampleRate * 60.0 / info.effectiveTempo;
  info.beatsPerSample = 1 / info.samplesPerBeat;
}

// The rule for a change of tempo, sample rate or playing: a new reference point, then samples per
// beat.
void ApplyTempoDerived(OTimeInfo& info) {
  info.samplePositionAtLastChange = info.samplePosition;
  info.beatTimeAtLastChange = info.playing ? info.songBeatTime : info.runningBeatTime;
  ComputeSamplesPerBeat(info);
}

// The effective tempo of an override: override x factor, limited to 5..999 (NaN gives 5).
float LimitedTempo(float tempo) {
  if (!(tempo >= 5))
    return 5;
  return tempo > 999 ? 999 : tempo;
}

void AddClamped(int32_t& value, int64_t delta) {
  value = ClampToInt32(value + delta);
}

void HandleSetAutoPlay(OMessageBody* body) {
  OSchedulerSetAutoPlay message;
  OReadMessage(*body, message);
  if (message.scheduler)
    message.scheduler->SetAutoPlay(message.tempo);
}

void HandleSetParentScheduler(OMessageBody* body) {
  ISchedulerEngine* const engine = OScheduler::SEngine();
  if (engine && IsCurrentThreadKind(KAudioIdle)) {
    engine->KeepForStructureBegin(*body);
    return;
  }
  OSchedulerSetParentScheduler message;
  if (OReadMessage(*body, message) && message.scheduler)
    message.scheduler->SetParentScheduler(message.parent);
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OSchedulerSetAutoPlay>(&HandleSetAutoPlay);
  ODeclareMessage<OSchedulerSetParentScheduler>(&HandleSetParentScheduler);
  return true;
}();

} // namespace

// Keeps the previous time info meaningful while a change runs: the previous record takes the
// current one, and a change nested in another's callbacks leaves behind only the differences that
// the enclosing change made.
class OScheduler::TChangeScope {
public:
  explicit TChangeScope(OScheduler& scheduler)
      : mScheduler(scheduler), mCurrent(scheduler.mCurrent), mPrevious(scheduler.mPrevious),
        mWasInChange(scheduler.mInChange) {
    scheduler.mInChange = true;
    scheduler.mPrevious = scheduler.mCurrent;
  }
  ~TChangeScope() {
    if (mWasInChange) {
      mScheduler.mPrevious = mScheduler.mCurrent;
      CopyTimeInfoChanges(mPrevious, mCurrent, mScheduler.mPrevious);
    }
    mScheduler.mInChange = mWasInChange;
  }
  TChangeScope(const TChangeScope&) = delete;
  TChangeScope& operator=(const TChangeScope&) = delete;

private:
  OScheduler& mScheduler;
  const OTimeInfo mCurrent;
  const OTimeInfo mPrevious;
  const bool mWasInChange;
};

// One notification pass over a scheduler's events; passes nest (an event's time-changed operation
// may change the time again), and removing an event moves every open pass's cursor on.
struct OScheduler::TNotifyFrame {
  OEvent* cursor = nullptr;
  TNotifyFrame* outer = nullptr;
};

OSampleTimeLimits OSampleTimeLimits::SScaled(int32_t n) {
  OSampleTimeLimits limits;
  if (n <= 0 || n > 399999999)
    return limits;
  limits.overflowThreshold /= n;
  limits.overflowStep /= n;
  limits.latestEventOffset /= n;
  limits.scaled = true;
  return limits;
}

const OSampleTimeLimits& OScheduler::SSampleTimeLimits() {
  static const OSampleTimeLimits limits = [] {
    const TOptionLookup option = TOptionRegistry::SGetOption("SampleTimeOverflowScale");
    return option ? OSampleTimeLimits::SScaled(option.GetInt(1, 1024)) : OSampleTimeLimits();
  }();
  return limits;
}

void OScheduler::SSetEngine(ISchedulerEngine* engine) {
  gEngine.store(engine);
}

ISchedulerEngine* OScheduler::SEngine() {
  return gEngine.load();
}

OScheduler::OScheduler() : mAutoPlayTempo(KNoTempo), mTempoOverride(KNoTempo) {
  InitTimeInfo(mCurrent);
  InitTimeInfo(mPrevious);
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KScheduler, this));
}

OScheduler::~OScheduler() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KScheduler, this);
  ReleaseOwnEvents();
  for (TAsyncOneShotList& list : mCallbacks) {
    while (TAsyncOneShotEntry* const entry = list.First())
      list.Remove(entry);
  }
  for (TAsyncOneShotList* list : {&mListeners1, &mListeners2}) {
    while (TAsyncOneShotEntry* const entry = list->First())
      list->Remove(entry);
  }
}

// --- Structure -------------------------------------------------------------------------------

void OScheduler::Init(bool follow, int32_t sampleRate) {
  const OSampleTimeLimits& limits = SSampleTimeLimits();
  mLoopStartBrace = new OLoopBraceEvent(this, true);
  mLoopEndBrace = new OLoopBraceEvent(this, false);
  mEnsure = new OEnsureValidSampleTimeEvent(this, std::max(1, limits.latestEventOffset / 2));
  if (follow) {
    mOwnTimeline = false;
    mParentEvent = new OParentSchedulerEvent(this);
    return;
  }
  mOwnTimeline = true;
  mInUse = &mCurrent;
  mPreviousInUse = &mPrevious;
  mCurrent.sampleRate = sampleRate;
  mReplay = new OEventReplayScheduler(this);
}

void OScheduler::Restart() {
  if (mInUse && !(mCurrent.samplesPerBeat > 0))
    ComputeSamplesPerBeat(mCurrent);
  if (mParent) {
    MoveParentEvent(KNotQueued);
    return;
  }
  if (!mInUse)
    return;
  mEnsure->Dequeue();
  mEnsure->QueueOn(this, mEnsure->Period());
  PlaceLoopBraces();
}

void OScheduler::SetDomain(ISchedulerDomain* domain) {
  if (domain)
    domain->AddDomainReference();
  if (mDomain)
    mDomain->ReleaseDomainReference();
  mDomain = domain;
}

void OScheduler::CopyTimeInfoFrom(const OScheduler& other) {
  if (other.mInUse)
    mCurrent = *other.mInUse;
  if (other.mPreviousInUse)
    mPrevious = *other.mPreviousInUse;
  mTempoFactor = other.mTempoFactor;
  mTempoOverride = other.mTempoOverride;
}

void OScheduler::Detach() {
  if (mParent) {
    SetParentScheduler(nullptr);
  } else {
    if (ISchedulerDomain* const domain = mDomain) {
      mDomain = nullptr;
      domain->DropScheduler(this);
      domain->ReleaseDomainReference();
    }
    if (mReplay)
      mReplay->Stop();
  }
  mInUse = nullptr;
  mPreviousInUse = nullptr;
  ReleaseOwnEvents();
}

void OScheduler::ReleaseOwnEvents() {
  if (mReplay) {
    mReplay->Stop();
    mReplay->Release();
    mReplay = nullptr;
  }
  OSampleEvent* const sampleEvents[] = {mParentEvent, mEnsure};
  for (OSampleEvent* event : sampleEvents) {
    if (event) {
      event->Dequeue();
      event->Release();
    }
  }
  for (OLoopBraceEvent* brace : {mLoopStartBrace, mLoopEndBrace}) {
    if (brace) {
      RemoveBeatEvent(brace);
      brace->Release();
    }
  }
  mParentEvent = nullptr;
  mEnsure = nullptr;
  mLoopStartBrace = nullptr;
  mLoopEndBrace = nullptr;
}

void OScheduler::SetCountTarget(int32_t* count) {
  mCount = count ? count : &mOwnCount;
}

void OScheduler::SetUpToDateFlag(int32_t* flag) {
  ShareUpToDateFlag(flag ? flag : &mOwnUpToDate);
}

void OScheduler::ShareUpToDateFlag(int32_t* flag) {
  mUpToDate = flag;
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling)
    child->ShareUpToDateFlag(flag);
}

void OScheduler::PointFollowers() {
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling) {
    if (child->mOwnTimeline)
      continue;
    child->mInUse = mInUse;
    child->mPreviousInUse = mPreviousInUse;
    child->PointFollowers();
  }
}

void OScheduler::SetParentScheduler(OScheduler* parent) {
  if (parent == mParent)
    return;
  UpdateToCycle();
  int32_t sampleTime = mInUse ? mInUse->sampleTime : 0;
  int32_t eventOffset = KNotQueued;
  if (mParent)
    LeaveParent(eventOffset);
  if (parent)
    JoinParent(parent, sampleTime, eventOffset);
}

void OScheduler::LeaveParent(int32_t& eventOffset) {
  OScheduler* const parent = mParent;
  if (mParentEvent && mParentEvent->QueuedOn() == parent && parent->mInUse)
    eventOffset =
        ClampToInt32(static_cast<int64_t>(mParentEvent->SampleTime()) - parent->mInUse->sampleTime);
  for (int32_t group : {1, 2}) {
    if (mParentEvent)
      parent->ListenerList(group).Remove(&mParentEvent->Bang(group));
    parent->UpdateBang(group);
  }
  if (mParentEvent)
    mParentEvent->Dequeue();
  (mPreviousSibling ? mPreviousSibling->mNextSibling : parent->mFirstChild) = mNextSibling;
  (mNextSibling ? mNextSibling->mPreviousSibling : parent->mLastChild) = mPreviousSibling;
  mNextSibling = nullptr;
  mPreviousSibling = nullptr;
  if (mOwnTimeline)
    --parent->mOwnTimelineChildren;
  mParent = nullptr;
  if (!mOwnTimeline && mInUse) {
    // Without a parent a following scheduler keeps reading the time it last followed.
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
    mInUse = &mCurrent;
    mPreviousInUse = &mPrevious;
    PointFollowers();
  }
  ShareUpToDateFlag(&mOwnUpToDate);
}

void OScheduler::JoinParent(OScheduler* parent, int32_t sampleTime, int32_t eventOffset) {
  mParent = parent;
  mPreviousSibling = parent->mLastChild;
  (parent->mLastChild ? parent->mLastChild->mNextSibling : parent->mFirstChild) = this;
  parent->mLastChild = this;
  ShareUpToDateFlag(parent->mUpToDate);
  if (mOwnTimeline)
    ++parent->mOwnTimelineChildren;
  parent->UpdateToCycle();
  if (!mOwnTimeline) {
    mInUse = parent->mInUse;
    mPreviousInUse = parent->mPreviousInUse;
    PointFollowers();
  }
  if (parent->mInUse && parent->mInUse->sampleTime != sampleTime)
    AddToSampleTimes(static_cast<int64_t>(parent->mInUse->sampleTime) - sampleTime);
  if (eventOffset != KNotQueued)
    MoveParentEvent(eventOffset);
  else
    Rearm();
  UpdateBang(1);
  UpdateBang(2);
}

void OScheduler::SetAutoPlay(float tempo) {
  if (!mInUse || (mInUse->playing && !mAutoPlay))
    return;
  UpdateToCycle();
  if (!mOwnTimeline) {
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
    mInUse = &mCurrent;
    mPreviousInUse = &mPrevious;
    mOwnTimeline = true;
    if (mParent)
      ++mParent->mOwnTimelineChildren;
    PointFollowers();
  }
  mAutoPlayTempo = tempo;
  if (tempo != KNoTempo)
    SetTempoPair(tempo, tempo);
  if (!mAutoPlay)
    SetPlaying(true);
  mAutoPlay = true;
}

void OScheduler::EndAutoPlay() {
  mAutoPlay = false;
  SetPlaying(false);
  if (mParent)
    JumpToBeatTime(mParent->CurrentTimeInfo().songBeatTime);
  if (mAutoPlayTempo != KNoTempo) {
    mAutoPlayTempo = KNoTempo;
    if (mParent) {
      const OTimeInfo& parentInfo = mParent->CurrentTimeInfo();
      SetTempoPair(parentInfo.baseTempo, parentInfo.effectiveTempo);
    }
  }
  if (!mParent)
    return;
  mInUse = mParent->mInUse;
  mPreviousInUse = mParent->mPreviousInUse;
  mOwnTimeline = false;
  --mParent->mOwnTimelineChildren;
  PointFollowers();
}

// --- Reading ---------------------------------------------------------------------------------

void OScheduler::UpdateToCycle() {
  if (*mUpToDate == 1)
    return;
  OScheduler* root = this;
  while (root->mParent) {
    root = root->mParent;
    if (*root->mUpToDate == 1)
      return;
  }
  const int64_t n = root->mSamplesToNextEvent == INT32_MIN
                        ? 0
                        : static_cast<int64_t>(root->mSamplesToNextEvent) - *root->mCount;
  root->mSamplesToNextEvent = *root->mCount;
  if (root->mInUse)
    root->Advance(n);
  *root->mUpToDate = 1;
}

void OScheduler::Advance(int64_t n) {
  OTimeInfo& info = mCurrent;
  info.sampleTime = ClampToInt32(info.sampleTime + n);
  info.samplePosition += n;
  const double x = BeatAtSamplePosition(info, info.samplePosition);
  info.runningBeatTime = x;
  if (info.playing) {
    info.songBeatTime = x;
    info.secondSongBeatTime = x;
  }
  if (mOwnTimelineChildren <= 0)
    return;
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling) {
    if (child->mOwnTimeline)
      child->Advance(static_cast<int64_t>(info.sampleTime) - child->mCurrent.sampleTime);
  }
}

const OTimeInfo& OScheduler::CurrentTimeInfo() {
  UpdateToCycle();
  return *mInUse;
}

const OTimeInfo& OScheduler::PreviousTimeInfo() {
  UpdateToCycle();
  return *mPreviousInUse;
}

float OScheduler::CurrentTempo() {
  if (mTempoOverride != KNoTempo)
    return mTempoOverride;
  return CurrentTimeInfo().effectiveTempo;
}

double OScheduler::CurrentBeatTime() const {
  const OScheduler* owner = this;
  while (std::isnan(owner->mBeatTimeStandIn) && !owner->mOwnTimeline && owner->mParent)
    owner = owner->mParent;
  if (!std::isnan(owner->mBeatTimeStandIn))
    return owner->mBeatTimeStandIn;
  if (!owner->mInUse)
    return 0;
  const OTimeInfo& info = *owner->mInUse;
  if (!info.playing)
    return info.songBeatTime;
  const OScheduler* root = owner;
  while (root->mParent)
    root = root->mParent;
  const int64_t pending = root->mSamplesToNextEvent == INT32_MIN || *root->mUpToDate == 1
                              ? 0
                              : static_cast<int64_t>(root->mSamplesToNextEvent) - *root->mCount;
  const int64_t position =
      (owner->mParent && owner->mParent->mInUse ? owner->mParent->mInUse->samplePosition
                                                : info.samplePosition) +
      pending;
  return BeatAtSamplePosition(info, position);
}

int32_t OScheduler::SamplesToNextEvent() const {
  if (!mParent)
    return *mCount;
  if (!mParentEvent || !mParent->mInUse)
    return KNotQueued;
  return ClampToInt32(static_cast<int64_t>(*mParent->mCount) + mParentEvent->SampleTime() -
                      mParent->mInUse->sampleTime - mParent->mSamplesToNextEvent);
}

void OScheduler::SetSamplesToNextEvent(int32_t n) {
  if (mParent) {
    MoveParentEvent(n);
    return;
  }
  *mCount = n;
  mSamplesToNextEvent = n;
}

int32_t OScheduler::RenderedInCycle() const {
  return mDomain ? mDomain->RenderedInCycle() : 0;
}

int64_t OScheduler::DomainSampleCounter() const {
  return mDomain ? mDomain->SampleCounter() : 0;
}

bool OScheduler::IsBeforeRendering() const {
  return mDomain && mDomain->IsBeforeRendering();
}

bool OScheduler::IsAfterRendering() const {
  return mDomain && mDomain->IsAfterRendering();
}

int32_t OScheduler::CurrentChunkLength() const {
  ISchedulerEngine* const engine = SEngine();
  return engine ? engine->CurrentChunkLength() : KInvalidInt32;
}

// --- The change procedure --------------------------------------------------------------------

// Runs steps 5 to 7 of a change of `kind` on this scheduler: its callbacks, its events, then the
// children (own timeline: `ownTimeline` (child); following: the same callbacks and events).
template <class Child>
void OScheduler::FinishChange(int32_t kind, bool rearm, const Child& ownTimeline) {
  if (kind != KNoCallbacks)
    mCallbacks[kind].Run();
  AfterTimeChange(rearm);
  PassToChildren(kind, rearm, ownTimeline);
}

template <class Child>
void OScheduler::PassToChildren(int32_t kind, bool rearm, const Child& ownTimeline) {
  for (OScheduler* child = mFirstChild; child;) {
    OScheduler* const next = child->mNextSibling;
    if (child->mOwnTimeline)
      ownTimeline(*child);
    else
      child->FinishChange(kind, rearm, ownTimeline);
    child = next;
  }
}

template <class Call> bool OScheduler::ForwardedToParent(const Call& call) {
  if (mOwnTimeline) {
    UpdateToCycle();
    return false;
  }
  if (mParent)
    call(*mParent);
  return true;
}

void OScheduler::SetSampleRate(int32_t rate) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetSampleRate(rate); }))
    return;
  if (mCurrent.sampleRate == rate)
    return;
  TChangeScope scope(*this);
  mCurrent.sampleRate = rate;
  ApplyTempoDerived(mCurrent);
  const float base = mCurrent.baseTempo;
  const float effective = mCurrent.effectiveTempo;
  FinishChange(KSampleRate, mCurrent.playing, [=](OScheduler& child) {
    if (!child.mAutoPlay)
      child.SetTempoPair(base, effective);
  });
}

void OScheduler::SetLatencies(const float values[3], int32_t input, int32_t output) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetLatencies(values, input, output); }))
    return;
  if (std::equal(values, values + 3, mCurrent.latencies) && mCurrent.inputLatency == input &&
      mCurrent.outputLatency == output)
    return;
  TChangeScope scope(*this);
  std::copy(values, values + 3, mCurrent.latencies);
  mCurrent.inputLatency = input;
  mCurrent.outputLatency = output;
  const float copy[3] = {values[0], values[1], values[2]};
  FinishChange(KLatencies, false,
               [=](OScheduler& child) { child.SetLatencies(copy, input, output); });
}

void OScheduler::SetTempoPair(float base, float effective) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetTempoPair(base, effective); }))
    return;
  if (mCurrent.baseTempo == base && mCurrent.effectiveTempo == effective)
    return;
  TChangeScope scope(*this);
  mCurrent.baseTempo = base;
  mCurrent.effectiveTempo = effective;
  ApplyTempoDerived(mCurrent);
  FinishChange(KTempoPair, mCurrent.playing, [=](OScheduler& child) {
    if (!child.mAutoPlay)
      child.SetTempoPair(base, effective);
  });
}

void OScheduler::SetPlaying(bool playing) {
  if (mAutoPlay) {
    EndAutoPlay();
    return;
  }
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetPlaying(playing); }))
    return;
  if (static_cast<bool>(mCurrent.playing) == playing)
    return;
  TChangeScope scope(*this);
  mCurrent.playing = playing;
  ApplyTempoDerived(mCurrent);
  FinishChange(KPlaying, true, [=](OScheduler& child) { child.SetPlaying(playing); });
}

void OScheduler::SetLoop(bool on, double start, double length) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetLoop(on, start, length); }))
    return;
  if (static_cast<bool>(mCurrent.loopOn) == on && mCurrent.loopStart == start &&
      mCurrent.loopLength == length)
    return;
  TChangeScope scope(*this);
  mCurrent.loopOn = on;
  mCurrent.loopStart = start;
  mCurrent.loopLength = length;
  if (IsRoot())
    PlaceLoopBraces();
  FinishChange(KLoop, false, [=](OScheduler& child) { child.SetLoop(on, start, length); });
}

void OScheduler::SetTimeSignature(const OTimeSignatureRecord& signature) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetTimeSignature(signature); }))
    return;
  if (mCurrent.signature == signature)
    return;
  TChangeScope scope(*this);
  mCurrent.signature = signature;
  FinishChange(KTimeSignature, mCurrent.playing,
               [=](OScheduler& child) { child.SetTimeSignature(signature); });
}

void OScheduler::SetFlag1(uint8_t value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFlag1(value); }))
    return;
  if (mCurrent.sessionOverdub == value)
    return;
  TChangeScope scope(*this);
  mCurrent.sessionOverdub = value;
  FinishChange(KFlag1, false, [=](OScheduler& child) { child.SetFlag1(value); });
}

void OScheduler::SetFlag2(uint8_t value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFlag2(value); }))
    return;
  if (mCurrent.arrangementOverdub == value)
    return;
  TChangeScope scope(*this);
  mCurrent.arrangementOverdub = value;
  FinishChange(KFlag2, false, [=](OScheduler& child) { child.SetFlag2(value); });
}

void OScheduler::SetFloatValue(float value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFloatValue(value); }))
    return;
  if (mCurrent.extraValue == value)
    return;
  TChangeScope scope(*this);
  mCurrent.extraValue = value;
  FinishChange(KFloatValue, false, [=](OScheduler& child) { child.SetFloatValue(value); });
}

void OScheduler::SetStartBeatTime(double beat) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetStartBeatTime(beat); }))
    return;
  if (mCurrent.startBeatTime == beat)
    return;
  TChangeScope scope(*this);
  mCurrent.startBeatTime = beat;
  FinishChange(KStartBeatTime, false, [=](OScheduler& child) { child.SetStartBeatTime(beat); });
}

void OScheduler::JumpToBeatTime(double beat) {
  if (mAutoPlay)
    return;
  if (ForwardedToParent([&](OScheduler& parent) { parent.JumpToBeatTime(beat); }))
    return;
  TChangeScope scope(*this);
  OTimeInfo& info = mCurrent;
  info.songBeatTime = beat;
  info.secondSongBeatTime = beat;
  info.runningBeatTime = beat;
  info.beatTimeAtLastChange = beat;
  info.samplePositionAtLastChange = info.samplePosition;
  ComputeSamplesPerBeat(info);
  ISchedulerEngine* const engine = SEngine();
  if (engine && mDomain && engine->IsFirstDomain(mDomain))
    engine->BeatTimeJumped(this);
  if (IsRoot())
    PlaceLoopBraces();
  int32_t kind = KNoCallbacks;
  if (beat != mPrevious.songBeatTime)
    kind = KBeatTimeJump;
  else if (!info.playing && beat != mPrevious.runningBeatTime)
    kind = KStoppedBeatTime;
  FinishChange(kind, info.playing, [=](OScheduler& child) { child.JumpToBeatTime(beat); });
}

void OScheduler::SetTempo(float tempo) {
  ISchedulerEngine* const engine = SEngine();
  if (engine && engine->IgnoresTempoRequests())
    return;
  if (mNotify) {
    mHeld.HoldTempo(tempo);
    return;
  }
  const bool changed = mTempoOverride != tempo;
  mTempoOverride = tempo;
  const float effective = LimitedTempo(tempo * mTempoFactor);
  if (mDomain)
    mDomain->RequestTempo(effective, effective);
  else
    SetTempoPair(effective, effective);
  if (changed)
    mCallbacks[KTempoOverride].Run();
}

void OScheduler::SetTempoFactor(float factor) {
  mTempoFactor = factor;
  if (mTempoOverride != KNoTempo)
    SetTempo(mTempoOverride);
}

void OScheduler::RequestTimeSignature(const OTimeSignatureRecord& signature) {
  if (mNotify) {
    mHeld.HoldSignature(signature);
    return;
  }
  if (mDomain)
    mDomain->RequestTimeSignature(signature);
  else
    SetTimeSignature(signature);
}

void OScheduler::RequestFloatValue(float value) {
  if (mNotify) {
    mHeld.HoldFloat(value);
    return;
  }
  SetFloatValue(value);
}

void OScheduler::AfterTimeChange(bool rearm) {
  if (rearm)
    Rearm();
  TNotifyFrame frame{nullptr, mNotify};
  mNotify = &frame;
  NotifyList(mSampleEvents);
  NotifyList(mBeatEvents);
  mNotify = frame.outer;
  if (!mNotify)
    ApplyHeldValues();
}

template <class T> void OScheduler::NotifyList(const TTimedEventList<T>& list) {
  for (T* event = list.First(); event;) {
    mNotify->cursor = list.SNextOf(event);
    event->TimeChanged();
    event = static_cast<T*>(mNotify->cursor);
  }
}

void OScheduler::MoveCursorsOff(OEvent* event, OEvent* next) {
  for (TNotifyFrame* frame = mNotify; frame; frame = frame->outer) {
    if (frame->cursor == event)
      frame->cursor = next;
  }
}

void OScheduler::ApplyHeldValues() {
  float tempo;
  if (mHeld.TakeTempo(tempo))
    SetTempo(tempo);
  OTimeSignatureRecord signature;
  if (mHeld.TakeSignature(signature))
    RequestTimeSignature(signature);
  float value;
  if (mHeld.TakeFloat(value))
    RequestFloatValue(value);
}

// --- Events ----------------------------------------------------------------------------------

int64_t OScheduler::BeatEventPosition(const OBeatEvent* event) const {
  const OTimeInfo& info = *mInUse;
  const double position =
      std::ceil((event->BeatTime() - info.beatTimeAtLastChange) * info.samplesPerBeat +
                static_cast<double>(info.samplePositionAtLastChange));
  if (std::isnan(position) || position < -9223372036854775808.0)
    return INT64_MIN;
  if (position >= 9223372036854775808.0)
    return INT64_MAX;
  return static_cast<int64_t>(position);
}

void OScheduler::AddBeatEvent(OBeatEvent* event) {
  if (event->mQueuedOn)
    event->mQueuedOn->RemoveBeatEvent(event);
  mBeatEvents.Insert(event);
  event->mQueuedOn = this;
  if (mBeatEvents.First() == event && mInUse && mInUse->playing)
    Rearm();
}

void OScheduler::AddBeatEventRelative(OBeatEvent* event) {
  event->SetBeatTime(event->BeatTime() + CurrentBeatTime());
  AddBeatEvent(event);
}

void OScheduler::RemoveBeatEvent(OBeatEvent* event) {
  if (event->mQueuedOn != this)
    return;
  const bool head = mBeatEvents.First() == event;
  MoveCursorsOff(event, mBeatEvents.SNextOf(event));
  mBeatEvents.Remove(event);
  event->mQueuedOn = nullptr;
  if (head && mInUse)
    Rearm();
}

void OScheduler::AddSampleEvent(OSampleEvent* event) {
  if (event->mQueuedOn)
    event->mQueuedOn->RemoveSampleEvent(event);
  if (!mInUse)
    return;
  UpdateToCycle();
  const OSampleTimeLimits& limits = SSampleTimeLimits();
  int64_t offset = std::min(event->mSampleTime, limits.latestEventOffset);
  if (mDomain && mDomain->IsRenderingPerSample())
    --offset;
  event->mSampleTime = ClampToInt32(offset + mInUse->sampleTime);
  mSampleEvents.Insert(event);
  event->mQueuedOn = this;
  if (IsRoot() && mInUse->sampleTime > limits.overflowThreshold)
    AddToSampleTimes(-static_cast<int64_t>(limits.overflowStep));
  if (mSampleEvents.First() == event)
    Rearm();
}

void OScheduler::RemoveSampleEvent(OSampleEvent* event) {
  if (event->mQueuedOn != this)
    return;
  const bool head = mSampleEvents.First() == event;
  MoveCursorsOff(event, mSampleEvents.SNextOf(event));
  mSampleEvents.Remove(event);
  event->mQueuedOn = nullptr;
  if (head && mInUse)
    Rearm();
}

void OScheduler::AddToSampleTimes(int64_t delta) {
  if (mOwnTimeline) {
    AddClamped(mCurrent.sampleTime, delta);
    AddClamped(mPrevious.sampleTime, delta);
  }
  for (OSampleEvent* event = mSampleEvents.First(); event; event = mSampleEvents.SNextOf(event))
    AddClamped(event->mSampleTime, delta);
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling)
    child->AddToSampleTimes(delta);
}

void OScheduler::Rearm() {
  if (mRunningEvents || !mInUse)
    return;
  if (mParent) {
    MoveParentEvent(SamplesToOwnNextEvent());
    return;
  }
  UpdateToCycle();
  mSamplesToNextEvent = 0;
  *mCount = 0;
}

int32_t OScheduler::SamplesToOwnNextEvent() {
  const OTimeInfo& info = *mInUse;
  const OSampleEvent* const sample = mSampleEvents.First();
  int64_t n = sample ? static_cast<int64_t>(sample->SampleTime()) - info.sampleTime : KNotQueued;
  if (info.playing && mBeatEvents.First()) {
    const int64_t d =
        std::max<int64_t>(0, BeatEventPosition(mBeatEvents.First()) - info.samplePosition);
    n = sample ? std::min(n, d) : std::min<int64_t>(d, SSampleTimeLimits().latestEventOffset);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(n, 0, KNotQueued));
}

void OScheduler::MoveParentEvent(int32_t offset) {
  if (!mParent || !mParentEvent)
    return;
  if (offset == KNotQueued) {
    mParentEvent->Dequeue();
    mParentEvent->SetOffset(KNotQueued);
    return;
  }
  mParentEvent->QueueOn(mParent, offset);
}

void OScheduler::RunDueEvents() {
  const bool wasRunning = mRunningEvents;
  mRunningEvents = true;
  if (mOwnTimeline) {
    UpdateToCycle();
    mSamplesToNextEvent = 0;
  }
  if (mInUse) {
    RunDueBeatEvents();
    while (OSampleEvent* const event = mSampleEvents.First()) {
      if (mInUse->sampleTime < event->SampleTime())
        break;
      RemoveSampleEvent(event);
      event->Run();
    }
  }
  mRunningEvents = wasRunning;
  if (!mInUse)
    return;
  const int32_t n = SamplesToOwnNextEvent();
  if (mParent) {
    MoveParentEvent(n);
    return;
  }
  mSamplesToNextEvent = n;
  *mCount = n;
}

void OScheduler::RunDueBeatEvents() {
  if (!mInUse->playing)
    return;
  double current = mInUse->songBeatTime;
  while (mInUse->playing) {
    OBeatEvent* const event = mBeatEvents.First();
    if (!event || mInUse->samplePosition < BeatEventPosition(event))
      break;
    const double beat = event->BeatTime();
    mInUse->songBeatTime = beat;
    RemoveBeatEvent(event);
    event->Run();
    if (mInUse->songBeatTime != beat)
      current = mInUse->songBeatTime;
  }
  mInUse->songBeatTime = current;
}

// --- Loop braces -----------------------------------------------------------------------------

void OScheduler::PlaceLoopBraces() {
  if (!mInUse || !mLoopStartBrace || mInUse->loopStart == KLoopUnset ||
      mInUse->loopLength == KLoopUnset)
    return;
  PlaceBrace(mLoopStartBrace, mInUse->loopStart);
  PlaceBrace(mLoopEndBrace, mInUse->loopStart + mInUse->loopLength);
}

void OScheduler::PlaceBrace(OLoopBraceEvent* brace, double beat) {
  RemoveBeatEvent(brace);
  UpdateToCycle();
  const double song = mInUse->songBeatTime;
  if (beat > song || (brace->IsStart() && beat == song)) {
    brace->SetBeatTime(beat);
    AddBeatEvent(brace);
  }
}

void OScheduler::LoopStartReached() {
  mCallbacks[KLoopStartReached].Run();
  for (OScheduler* child = mFirstChild; child;) {
    OScheduler* const next = child->mNextSibling;
    child->LoopStartReached();
    child = next;
  }
}

void OScheduler::LoopEndReached() {
  if (mInUse && mInUse->loopOn) {
    const bool wasWrapping = mLoopWrapGuard;
    mLoopWrapGuard = true;
    JumpToBeatTime(mInUse->loopStart);
    mLoopWrapGuard = wasWrapping;
    return;
  }
  mCallbacks[KLoopEndReached].Run();
  for (OScheduler* child = mFirstChild; child;) {
    OScheduler* const next = child->mNextSibling;
    child->LoopEndReached();
    child = next;
  }
}

// --- Listeners -------------------------------------------------------------------------------

void OScheduler::AddListener1(TAsyncOneShotEntry* node) {
  mListeners1.Add(node);
  UpdateBang(1);
}

void OScheduler::UnlinkListener1(TAsyncOneShotEntry* node) {
  mListeners1.Remove(node);
  UpdateBang(1);
}

void OScheduler::AddListener2(TAsyncOneShotEntry* node) {
  mListeners2.Add(node);
  UpdateBang(2);
}

void OScheduler::UnlinkListener2(TAsyncOneShotEntry* node) {
  mListeners2.Remove(node);
  UpdateBang(2);
}

bool OScheduler::UnpostListener1(TAsyncOneShotEntry* node) {
  if (!node->posted || !mListeners1.Holds(node))
    return false;
  mListeners1.Remove(node);
  return true;
}

// A child's bang sits in its parent's list of a group exactly while the child's own list of that
// group is not empty; a change travels up to the top scheduler.
void OScheduler::UpdateBang(int32_t group) {
  if (!mParent || !mParentEvent)
    return;
  TAsyncOneShotEntry& bang = mParentEvent->Bang(group);
  TAsyncOneShotList& parentList = mParent->ListenerList(group);
  const bool wanted = ListenerList(group).First() != nullptr;
  if (wanted == (bang.owner == &parentList))
    return;
  if (wanted)
    parentList.Add(&bang);
  else
    parentList.Remove(&bang);
  mParent->UpdateBang(group);
}

// --- Nested events ---------------------------------------------------------------------------

OScheduler::OParentSchedulerEvent::OParentSchedulerEvent(OScheduler* child) : mChild(child) {
  SetOffset(KNotQueued);
  mBang1.callback = {child, &SRunListeners1};
  mBang2.callback = {child, &SRunListeners2};
}

void OScheduler::OParentSchedulerEvent::Fire() {
  SetOffset(KNotQueued);
  mChild->RunDueEvents();
}

void OScheduler::OParentSchedulerEvent::SRunListeners1(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->RunListeners1();
}

void OScheduler::OParentSchedulerEvent::SRunListeners2(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->RunListeners2();
}

OScheduler::OLoopBraceEvent::OLoopBraceEvent(OScheduler* scheduler, bool start)
    : OBeatEvent(start ? KLoopStartPriority : KLoopEndPriority), mScheduler(scheduler) {}

void OScheduler::OLoopBraceEvent::Fire() {
  if (IsStart())
    mScheduler->LoopStartReached();
  else
    mScheduler->LoopEndReached();
}

} // namespace kestrix
