// The scheduler's change procedure: every change of a time value keeps the previous time info,
// stores the value with what depends on it, runs the callbacks of its kind, tells the queued
// events and passes the change to the children; the tempo, signature and float value asked during
// a pass are held until it ends.
#include <algorithm>
#include <cmath>

#include "engine/time/scheduler.h"
#include "engine/time/schedulerrules.h"

namespace kestrix {
namespace {

using schedulerrules::ComputeSamplesPerBeat;

// A change that runs no callbacks (a jump to the beat time it is at).
constexpr int32_t KNoCallbacks = -1;

// The rule for a change of tempo, sample rate or playing: a new reference point, then samples per
// beat.
void ApplyTempoDerived(OTimeInfo& info) {
  // The tempo setters, SetSampleRate and SetPlaying store the new value before they come here, so
  // on a start the reference beat is the song beat and on a stop the running beat.
  info.samplePositionAtLastChange = info.samplePosition;
  info.beatTimeAtLastChange = info.playing ? info.songBeatTime : info.runningBeatTime;
  ComputeSamplesPerBeat(info);
}

// Keeps the previous time info meaningful while a change runs: the previous record takes the
// current one, and a change nested in another's callbacks leaves behind only the differences that
// the enclosing change made.
class TChangeScope {
public:
  // The scheduler's current and previous time info and its in-change flag.
  TChangeScope(const OTimeInfo& current, OTimeInfo& previous, bool& inChange)
      : mSchedulerCurrent(current), mSchedulerPrevious(previous), mInChange(inChange),
        mCurrent(current), mPrevious(previous), mWasInChange(inChange) {
    // The member initialisers have already copied both records and the flag, so overwriting them
    // here loses nothing that the destructor needs.
    inChange = true;
    previous = current;
  }
  ~TChangeScope() {
    // Example: an outer change takes the tempo from 120 to 140 and a callback then moves the loop
    // start from 0 to 4. When the inner scope ends, the previous record first becomes tempo 140
    // and loop start 4, then gets tempo 120 back, so the outer change still shows as a tempo
    // change alone. An outermost scope leaves the record as it was before the change.
    if (mWasInChange) {
      mSchedulerPrevious = mSchedulerCurrent;
      CopyTimeInfoChanges(mPrevious, mCurrent, mSchedulerPrevious);
    }
    // Restores the flag found on entry instead of clearing it, since the enclosing change is still
    // running when a nested one ends.
    mInChange = mWasInChange;
  }
  TChangeScope(const TChangeScope&) = delete;
  TChangeScope& operator=(const TChangeScope&) = delete;

private:
  const OTimeInfo& mSchedulerCurrent;
  OTimeInfo& mSchedulerPrevious;
  bool& mInChange;
  // Copies, not references: both hold the records as they stood on entry, which the destructor
  // compares after the live ones have moved on.
  const OTimeInfo mCurrent;
  const OTimeInfo mPrevious;
  const bool mWasInChange;
};

} // namespace

// Runs steps 5 to 7 of a change of `kind` on this scheduler: its callbacks, its events, then the
// children (own timeline: `ownTimeline` (child); following: the same callbacks and events).
template <class Child>
void OScheduler::FinishChange(int32_t kind, bool rearm, const Child& ownTimeline) {
  // KNoCallbacks is -1 and would index before the array. The events are still told and the
  // children still visited.
  if (kind != KNoCallbacks)
    mCallbacks[kind].Run();
  AfterTimeChange(rearm);
  PassToChildren(kind, rearm, ownTimeline);
}

// A child with its own timeline has its own record to change, so it goes through a setter. A
// following child's setter would only forward to the parent again, so its callbacks and events are
// run directly, and its own children are reached by recursion.
template <class Child>
void OScheduler::PassToChildren(int32_t kind, bool rearm, const Child& ownTimeline) {
  mLinks.ForEachChild([&](OScheduler* child) {
    if (child->mOwnTimeline)
      ownTimeline(*child);
    else
      child->FinishChange(kind, rearm, ownTimeline);
  });
}

template <class Call> bool OScheduler::ForwardedToParent(const Call& call) {
  if (mOwnTimeline) {
    // The samples rendered so far must be counted under the old values before a setter replaces
    // them.
    UpdateToCycle();
    return false;
  }
  if (ParentScheduler())
    call(*ParentScheduler());
  // A following scheduler without a parent also returns true, so the change is dropped.
  return true;
}

void OScheduler::SetSampleRate(int32_t rate) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetSampleRate(rate); }))
    return;
  if (mCurrent.sampleRate == rate)
    return;
  // The scope opens after the test for no change and before the first store, because it copies the
  // current record as the previous one.
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.sampleRate = rate;
  ApplyTempoDerived(mCurrent);
  const float base = mCurrent.baseTempo;
  const float effective = mCurrent.effectiveTempo;
  // Queued beats lie at a new distance in samples only while playing. At 48000, two beats are
  // 48000 samples at tempo 120 and 96000 at tempo 60.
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
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  std::copy(values, values + 3, mCurrent.latencies);
  mCurrent.inputLatency = input;
  mCurrent.outputLatency = output;
  // Capturing the pointer would copy only an address; a captured array carries its three elements.
  const float copy[3] = {values[0], values[1], values[2]};
  FinishChange(KLatencies, false,
               [=](OScheduler& child) { child.SetLatencies(copy, input, output); });
}

void OScheduler::SetTempoPair(float base, float effective) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetTempoPair(base, effective); }))
    return;
  if (mCurrent.baseTempo == base && mCurrent.effectiveTempo == effective)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.baseTempo = base;
  mCurrent.effectiveTempo = effective;
  ApplyTempoDerived(mCurrent);
  // A child in auto-play keeps its own tempo.
  FinishChange(KTempoPair, mCurrent.playing, [=](OScheduler& child) {
    if (!child.mAutoPlay)
      child.SetTempoPair(base, effective);
  });
}

void OScheduler::SetPlaying(bool playing) {
  // Any call ends auto-play, whatever value it carries, including one passed down by the parent.
  if (mAutoPlay) {
    EndAutoPlay();
    return;
  }
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetPlaying(playing); }))
    return;
  if (static_cast<bool>(mCurrent.playing) == playing)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.playing = playing;
  ApplyTempoDerived(mCurrent);
  // Rearms for a start and a stop alike, unlike the changes that rearm only while playing.
  FinishChange(KPlaying, true, [=](OScheduler& child) { child.SetPlaying(playing); });
}

void OScheduler::SetLoop(bool on, double start, double length) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetLoop(on, start, length); }))
    return;
  if (static_cast<bool>(mCurrent.loopOn) == on && mCurrent.loopStart == start &&
      mCurrent.loopLength == length)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.loopOn = on;
  mCurrent.loopStart = start;
  mCurrent.loopLength = length;
  // Only a scheduler without a parent places braces, even if a child keeps its own timeline. They
  // are in place before the callbacks and events run.
  if (IsRoot())
    PlaceLoopBraces();
  FinishChange(KLoop, false, [=](OScheduler& child) { child.SetLoop(on, start, length); });
}

void OScheduler::SetTimeSignature(const OTimeSignatureRecord& signature) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetTimeSignature(signature); }))
    return;
  if (mCurrent.signature == signature)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.signature = signature;
  FinishChange(KTimeSignature, mCurrent.playing,
               [=](OScheduler& child) { child.SetTimeSignature(signature); });
}

void OScheduler::SetFlag1(uint8_t value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFlag1(value); }))
    return;
  if (mCurrent.sessionOverdub == value)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.sessionOverdub = value;
  FinishChange(KFlag1, false, [=](OScheduler& child) { child.SetFlag1(value); });
}

void OScheduler::SetFlag2(uint8_t value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFlag2(value); }))
    return;
  if (mCurrent.arrangementOverdub == value)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.arrangementOverdub = value;
  FinishChange(KFlag2, false, [=](OScheduler& child) { child.SetFlag2(value); });
}

void OScheduler::SetFloatValue(float value) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetFloatValue(value); }))
    return;
  if (mCurrent.extraValue == value)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.extraValue = value;
  FinishChange(KFloatValue, false, [=](OScheduler& child) { child.SetFloatValue(value); });
}

void OScheduler::SetStartBeatTime(double beat) {
  if (ForwardedToParent([&](OScheduler& parent) { parent.SetStartBeatTime(beat); }))
    return;
  if (mCurrent.startBeatTime == beat)
    return;
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  mCurrent.startBeatTime = beat;
  FinishChange(KStartBeatTime, false, [=](OScheduler& child) { child.SetStartBeatTime(beat); });
}

void OScheduler::JumpToBeatTime(double beat) {
  // Also shields a child in auto-play from its parent's jumps.
  if (mAutoPlay)
    return;
  if (ForwardedToParent([&](OScheduler& parent) { parent.JumpToBeatTime(beat); }))
    return;
  // There is no early return for an equal beat: such a jump still takes a new reference point and
  // tells the events.
  const TChangeScope scope(mCurrent, mPrevious, mInChange);
  OTimeInfo& info = mCurrent;
  info.songBeatTime = beat;
  info.secondSongBeatTime = beat;
  info.runningBeatTime = beat;
  info.beatTimeAtLastChange = beat;
  // Only the beat times jump; the sample position runs on and becomes the new reference.
  info.samplePositionAtLastChange = info.samplePosition;
  ComputeSamplesPerBeat(info);
  ISchedulerEngine* const engine = SEngine();
  if (engine && mDomain && engine->IsFirstDomain(mDomain))
    engine->BeatTimeJumped(this);
  if (IsRoot())
    PlaceLoopBraces();
  // The previous record holds the beats from before the jump. Stopped with song beat 4 and running
  // beat 6, a jump to 4 gives KStoppedBeatTime and a jump to 8 gives KBeatTimeJump. While playing
  // at song beat 4, a jump to 4 runs no callbacks.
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
  // An event's TimeChanged may ask for a tempo; it waits here until AfterTimeChange finds the
  // outermost pass ended.
  if (mEvents.IsTelling()) {
    mHeld.HoldTempo(tempo);
    return;
  }
  // The request goes out whatever Set returns, because SetTempoFactor comes here with the same
  // override and a new factor: 120 at factor 1.5 asks for 180. With factor 2, a tempo of 600 is
  // limited to 999.
  const bool changed = mTempoOverride.Set(tempo);
  const float effective = mTempoOverride.Effective();
  if (mDomain)
    mDomain->RequestTempo(effective, effective);
  else
    SetTempoPair(effective, effective);
  // These callbacks run on this scheduler alone, outside FinishChange, so the children do not get
  // this kind.
  if (changed)
    mCallbacks[KTempoOverride].Run();
}

void OScheduler::SetTempoFactor(float factor) {
  mTempoOverride.SetFactor(factor);
  // Without an override the factor is only stored and takes effect with the next SetTempo.
  if (mTempoOverride.IsSet())
    SetTempo(mTempoOverride.Override());
}

void OScheduler::RequestTimeSignature(const OTimeSignatureRecord& signature) {
  if (mEvents.IsTelling()) {
    mHeld.HoldSignature(signature);
    return;
  }
  if (mDomain)
    mDomain->RequestTimeSignature(signature);
  else
    SetTimeSignature(signature);
}

void OScheduler::RequestFloatValue(float value) {
  if (mEvents.IsTelling()) {
    mHeld.HoldFloat(value);
    return;
  }
  SetFloatValue(value);
}

void OScheduler::AfterTimeChange(bool rearm) {
  if (rearm)
    Rearm();
  mEvents.TellTimeChanged();
  // After a nested pass the outer one is still open, so the values stay held until that one ends.
  if (!mEvents.IsTelling())
    ApplyHeldValues();
}

// Each value is taken before it is applied, since applying it can run another pass that ends here
// again. The locals are read only when a value was held.
void OScheduler::ApplyHeldValues() {
  float tempo;
  // SetTempo asks the engine again, so a held tempo is dropped if requests are ignored by now.
  if (mHeld.TakeTempo(tempo))
    SetTempo(tempo);
  OTimeSignatureRecord signature;
  if (mHeld.TakeSignature(signature))
    RequestTimeSignature(signature);
  float value;
  if (mHeld.TakeFloat(value))
    RequestFloatValue(value);
}

} // namespace kestrix
