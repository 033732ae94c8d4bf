// The scheduler: the sample-time limits, its structure (events of its own, domain, count and
// up-to-date flag), reading its time, and its messages. The change procedure, the event lists and
// following a parent are in schedulerchange.cpp, schedulerevents.cpp and schedulerparent.cpp.
#include "engine/time/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/options.h"
#include "core/threadkind.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/time/schedulerrules.h"
#include "engine/time/structurewait.h"

namespace kestrix {
namespace {

using schedulerrules::ClampToInt32;
using schedulerrules::ComputeSamplesPerBeat;
using schedulerrules::KNoTempo;

// Null while no engine is set, so CurrentChunkLength tests what it loads before use.
std::atomic<ISchedulerEngine*> gEngine{nullptr};

// Reading through CurrentTimeInfo applies the pending rendered samples first, so replay distances
// are measured from the up-to-date position.
int64_t CurrentSamplePosition(void* scheduler) {
  return static_cast<OScheduler*>(scheduler)->CurrentTimeInfo().samplePosition;
}

void HandleSetAutoPlay(const OSchedulerSetAutoPlay& message) {
  if (message.scheduler)
    message.scheduler->SetAutoPlay(message.tempo);
}

// A null parent is passed on, since that is how a scheduler leaves its parent (Detach does the
// same).
void HandleSetParentScheduler(const OSchedulerSetParentScheduler& message, bool named) {
  if (named && message.scheduler)
    message.scheduler->SetParentScheduler(message.parent);
}

// On the idle thread of an engine, a message waits for the start of the next structure update.
bool KeepUntilStructureBegins(const OMessageBody& body) {
  return KeptForStructureUpdate(body, OScheduler::SEngine(), &ISchedulerEngine::StructureBeginList);
}

// Initialised for its side effect, the registration of both messages; nothing reads the value.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OSchedulerSetAutoPlay, &HandleSetAutoPlay>();
  ODeclareMessage<OSchedulerSetParentScheduler, &HandleSetParentScheduler,
                  &KeepUntilStructureBegins>();
  return true;
}();

} // namespace

// An n outside 1..399999999 gives the default limits with `scaled` left alone. With n = 4 each
// limit is divided by 4; n = 1 keeps the values but still sets `scaled`.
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

// The option is read on the first call and the result kept, so a later change of the option has no
// effect.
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

OScheduler::OScheduler() : mAutoPlayTempo(KNoTempo) {
  InitTimeInfo(mCurrent);
  InitTimeInfo(mPrevious);
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KScheduler, this));
}

OScheduler::~OScheduler() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KScheduler, this);
  ReleaseOwnEvents();
  // Remove clears the owner and links of each added entry, so an entry that outlives the scheduler
  // does not keep pointing at its list.
  for (TAsyncOneShotList& list : mCallbacks) {
    while (TAsyncOneShotEntry* const entry = list.First())
      list.Remove(entry);
  }
  mListeners.Clear();
}

// --- Structure -------------------------------------------------------------------------------

void OScheduler::Init(bool follow, int32_t sampleRate) {
  const OSampleTimeLimits& limits = SSampleTimeLimits();
  mLoopBraces.Make(this);
  // Half the latest offset, but at least 1: a limit scaled down to 1 would otherwise give a period
  // of 0.
  mEnsure = new OEnsureValidSampleTimeEvent(this, std::max(1, limits.latestEventOffset / 2));
  // A follower gets no replay scheduler here, its in-use pointers are not set and `sampleRate` is
  // not used.
  if (follow) {
    mOwnTimeline = false;
    mParentEvent = new OParentSchedulerEvent(this);
    return;
  }
  mOwnTimeline = true;
  mInUse = &mCurrent;
  mPreviousInUse = &mPrevious;
  mCurrent.sampleRate = sampleRate;
  mReplay = new OEventReplayScheduler(this, {this, &CurrentSamplePosition});
}

void OScheduler::Restart() {
  // The negated test also catches NaN, which `<= 0` would let through.
  if (mInUse && !(mCurrent.samplesPerBeat > 0))
    ComputeSamplesPerBeat(mCurrent);
  // Under a parent only the parent event is parked; the ensure event and the loop braces are
  // queued again just for a scheduler without one.
  if (ParentScheduler()) {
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
  // The new reference is taken before the old one is released, so setting the same domain again
  // cannot drop its last reference.
  if (domain)
    domain->AddDomainReference();
  if (mDomain)
    mDomain->ReleaseDomainReference();
  mDomain = domain;
}

// Copies values and leaves this scheduler's in-use pointers as they are; where the other has no
// info in use, the matching one here is kept.
void OScheduler::CopyTimeInfoFrom(const OScheduler& other) {
  if (other.mInUse)
    mCurrent = *other.mInUse;
  if (other.mPreviousInUse)
    mPrevious = *other.mPreviousInUse;
  mTempoOverride = other.mTempoOverride;
}

void OScheduler::Detach() {
  if (ParentScheduler()) {
    SetParentScheduler(nullptr);
  } else {
    if (ISchedulerDomain* const domain = mDomain) {
      // Cleared before the domain is called, so that a call back into this scheduler finds no
      // domain; the reference is released last, which keeps the domain alive through
      // DropScheduler.
      mDomain = nullptr;
      domain->DropScheduler(this);
      domain->ReleaseDomainReference();
    }
    if (mReplay)
      mReplay->Stop();
  }
  // From here CurrentTimeInfo and PreviousTimeInfo must not be called, as they dereference these
  // pointers untested; CurrentBeatTime copes with null.
  mInUse = nullptr;
  mPreviousInUse = nullptr;
  ReleaseOwnEvents();
}

// Runs from Detach and again from the destructor, so the pointers are nulled after release. Events
// are dequeued first because a scheduler's list holds no reference to them.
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
  mLoopBraces.Release([this](OLoopBraceEvent* brace) { RemoveBeatEvent(brace); });
  mParentEvent = nullptr;
  mEnsure = nullptr;
}

void OScheduler::SetCountTarget(int32_t* count) {
  mCycleCount.SetCountTarget(count);
}

void OScheduler::SetUpToDateFlag(int32_t* flag) {
  mCycleCount.PointUpToDateFlag(flag);
  // The flag handed down is the one read back from the cycle count, not the argument; the
  // recursion carries it to the children's children too.
  int32_t* const shared = mCycleCount.UpToDateFlag();
  mLinks.ForEachChild([&](OScheduler* child) { child->SetUpToDateFlag(shared); });
}

// --- Reading ---------------------------------------------------------------------------------

void OScheduler::UpdateToCycle() {
  if (mCycleCount.IsUpToDate())
    return;
  // Only the root takes the rendered count, and Advance carries it down. An ancestor that is
  // already up to date ends the climb, so the same samples are not applied twice.
  OScheduler* root = this;
  while (root->ParentScheduler()) {
    root = root->ParentScheduler();
    if (root->mCycleCount.IsUpToDate())
      return;
  }
  const int64_t n = root->mCycleCount.TakeRendered();
  if (root->mInUse)
    root->Advance(n);
  root->mCycleCount.MarkUpToDate();
}

void OScheduler::Advance(int64_t n) {
  OTimeInfo& info = mCurrent;
  // The sample time stops at the int32 limits while the 64-bit position goes on. The beat is
  // computed from that position rather than summed up, so rounding errors do not build up over
  // cycles.
  info.sampleTime = ClampToInt32(info.sampleTime + n);
  info.samplePosition += n;
  const double x = BeatAtSamplePosition(info, info.samplePosition);
  info.runningBeatTime = x;
  if (info.playing) {
    info.songBeatTime = x;
    info.secondSongBeatTime = x;
  }
  if (mLinks.OwnTimelineChildren() <= 0)
    return;
  mLinks.ForEachChild([&](OScheduler* child) {
    if (child->mOwnTimeline)
      child->Advance(static_cast<int64_t>(info.sampleTime) - child->mCurrent.sampleTime);
  });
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
  // With an override set, the time info is neither read nor brought up to date.
  if (mTempoOverride.IsSet())
    return mTempoOverride.Override();
  return CurrentTimeInfo().effectiveTempo;
}

double OScheduler::CurrentBeatTime() const {
  const OScheduler* owner = this;
  while (std::isnan(owner->mBeatTimeStandIn) && !owner->mOwnTimeline && owner->ParentScheduler())
    owner = owner->ParentScheduler();
  if (!std::isnan(owner->mBeatTimeStandIn))
    return owner->mBeatTimeStandIn;
  if (!owner->mInUse)
    return 0;
  const OTimeInfo& info = *owner->mInUse;
  // While stopped the song beat time does not move, so pending samples are left out.
  if (!info.playing)
    return info.songBeatTime;
  const OScheduler* root = owner;
  while (root->ParentScheduler())
    root = root->ParentScheduler();
  // Being const, this cannot advance the time, so it adds the samples not yet applied: position
  // 48000 with 128 pending gives the beat at 48128.
  const int64_t pending = root->mCycleCount.Rendered();
  const OScheduler* const parent = owner->ParentScheduler();
  const int64_t position =
      (parent && parent->mInUse ? parent->mInUse->samplePosition : info.samplePosition) + pending;
  return BeatAtSamplePosition(info, position);
}

int32_t OScheduler::SamplesToNextEvent() const {
  const OScheduler* const parent = ParentScheduler();
  if (!parent)
    return mCycleCount.Count();
  if (!mParentEvent || !parent->mInUse)
    return KNotQueued;
  // The parent event's distance, less what the parent has already counted off. With count 40,
  // event at 1500, parent time 1000 and 100 samples to its next event: 40 + 1500 - 1000 - 100 =
  // 440. The cast keeps the sum in 64 bits until it is clamped.
  return ClampToInt32(static_cast<int64_t>(parent->mCycleCount.Count()) +
                      mParentEvent->SampleTime() - parent->mInUse->sampleTime -
                      parent->mCycleCount.SamplesToNextEvent());
}

void OScheduler::SetSamplesToNextEvent(int32_t n) {
  // A follower has its parent event moved instead of its own count set, matching where
  // SamplesToNextEvent reads from.
  if (ParentScheduler()) {
    MoveParentEvent(n);
    return;
  }
  mCycleCount.Set(n);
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
  // Without an engine the answer is KInvalidInt32, which callers must tell apart from a length.
  return engine ? engine->CurrentChunkLength() : KInvalidInt32;
}

} // namespace kestrix
