// `OScheduler`: the musical and sample time of one engine domain and its timed events. It keeps
// its own timeline or follows a parent; its domain renders up to the next due event and calls
// RunDueEvents. Its concerns are parts of their own (TSchedulerCycleCount, TSchedulerEventLists,
// TSchedulerListeners, ...), reached through its accessors.
//
//   scheduler->Init(false, 48000);
//   scheduler->SetTempoPair(120, 120);
//   scheduler->SetPlaying(true);
//   scheduler->AddBeatEvent(event);         // one at beat 4 fires after 96000 samples
//
// Thread-safety: the audio thread (or the worker that renders the domain); only
// Listeners().PostListener1 may be called from any thread. Lifetime: reference counted (an engine
// object); Detach before the last release. The change procedure, sample-time overflow and the
// parts: engine/time/design.md.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/time/asynconeshotlist.h"
#include "engine/time/eventreplayscheduler.h"
#include "engine/time/events.h"
#include "engine/time/olist.h"
#include "engine/time/schedulercyclecount.h"
#include "engine/time/schedulereventlists.h"
#include "engine/time/schedulerheldvalues.h"
#include "engine/time/schedulerlinks.h"
#include "engine/time/schedulerlisteners.h"
#include "engine/time/schedulerloopbraces.h"
#include "engine/time/schedulertempooverride.h"
#include "engine/time/timesignature.h"

namespace kestrix {

class OScheduler;
class OThreadMessageList;
struct OMessageBody;

// What a scheduler needs of the domain that owns it.
class ISchedulerDomain {
public:
  virtual ~ISchedulerDomain() = default;
  virtual void AddDomainReference() = 0;
  // Releases one reference on behalf of the audio thread.
  virtual void ReleaseDomainReference() = 0;
  // A tempo pair and a time signature requested through the domain (it passes them on to the
  // scheduler's change procedure as the domain's transport does).
  virtual void RequestTempo(float base, float effective) = 0;
  virtual void RequestTimeSignature(const OTimeSignatureRecord& signature) = 0;
  // The scheduler is detached: the domain drops it.
  virtual void DropScheduler(OScheduler* scheduler) = 0;
  virtual bool IsRenderingPerSample() const = 0;
  virtual bool IsBeforeRendering() const = 0;
  virtual bool IsAfterRendering() const = 0;
  virtual int32_t RenderedInCycle() const = 0;
  virtual int64_t SampleCounter() const = 0;
};

// What a scheduler needs of the engine root.
class ISchedulerEngine {
public:
  virtual ~ISchedulerEngine() = default;
  // Tempo requests are ignored while external sync is on or the engine area is shared.
  virtual bool IgnoresTempoRequests() const = 0;
  // Whether the domain is the first domain of the current calc plan.
  virtual bool IsFirstDomain(const ISchedulerDomain* domain) const = 0;
  // The first domain's scheduler jumped: the external clock, then the time map.
  virtual void BeatTimeJumped(OScheduler* scheduler) = 0;
  // The messages kept for the start of the next structure update.
  virtual OThreadMessageList& StructureBeginList() = 0;
  virtual int32_t CurrentChunkLength() const = 0;
};

// The process-wide sample-time limits.
struct OSampleTimeLimits {
  int32_t overflowThreshold = 0x40000000;
  int32_t overflowStep = 0x20000000;
  int32_t latestEventOffset = 400000000;
  bool scaled = false;

  // The limits divided by a scale n (1024 stands for an option without a value); unscaled unless
  // 0 < n <= 399999999.
  static OSampleTimeLimits SScaled(int32_t n);
};

class OScheduler : public TOListable<OObject> {
public:
  // The kinds of change, which index the change callbacks.
  enum EChange : int32_t {
    KLatencies = 0,
    KUnused = 1,
    KLoop = 2,
    KTempoPair = 3,
    KTempoOverride = 4,
    KPlaying = 5,
    KFlag1 = 6,
    KFlag2 = 7,
    KBeatTimeJump = 8,
    KStoppedBeatTime = 9,
    KFloatValue = 10,
    KSampleRate = 11,
    KTimeSignature = 12,
    KStartBeatTime = 13,
    KLoopStartReached = 14,
    KLoopEndReached = 15,
  };
  static constexpr int32_t KChangeKinds = 16;
  // The offset of a parent scheduler event that is not queued.
  static constexpr int32_t KNotQueued = 0x3FFFFFFF;

  class OParentSchedulerEvent;
  using OLoopBraceEvent = OSchedulerLoopBraceEvent;
  class OEnsureValidSampleTimeEvent;

  OScheduler();
  ~OScheduler() override;

  // The limits of the process, read from the option "SampleTimeOverflowScale" on first use.
  static const OSampleTimeLimits& SSampleTimeLimits();
  static void SInitSampleTimeLimits() { SSampleTimeLimits(); }
  // The engine root the schedulers report to (null: none).
  static void SSetEngine(ISchedulerEngine* engine);
  static ISchedulerEngine* SEngine();

  // Structure.
  // Follows a parent (set later with SetParentScheduler) or keeps its own timeline at the rate.
  void Init(bool follow, int32_t sampleRate);
  // After creation or a structure change: derived values, the parent event, the ensure event and
  // the loop braces.
  void Restart();
  void SetParentScheduler(OScheduler* parent);
  OScheduler* ParentScheduler() const { return mLinks.Parent(); }
  void SetDomain(ISchedulerDomain* domain);
  ISchedulerDomain* Domain() const { return mDomain; }
  // Takes the other's time info in use, tempo factor and override.
  void CopyTimeInfoFrom(const OScheduler& other);
  void Detach();
  // Plays on a timeline of its own while the parent is stopped; FLT_MAX keeps the tempo.
  void SetAutoPlay(float tempo);
  bool IsAutoPlay() const { return mAutoPlay; }
  bool HasOwnTimeline() const { return mOwnTimeline; }
  // Points the count the domain decrements (null: the scheduler's own) and the cycle's up-to-date
  // flag (null: the scheduler's own; its children share it).
  void SetCountTarget(int32_t* count);
  void SetUpToDateFlag(int32_t* flag);

  // Reading.
  // Brings the scheduler up to date for the cycle.
  void UpdateToCycle();
  const OTimeInfo& CurrentTimeInfo();
  const OTimeInfo& PreviousTimeInfo();
  // The current time info written without the change procedure (a domain that becomes the
  // reference domain); null while the scheduler has none.
  OTimeInfo* TimeInfoForDirectWrite() { return mInUse; }
  float CurrentTempo();
  // The beat time now; while a stand-in is set on the scheduler or on a parent it follows, that
  // stand-in.
  double CurrentBeatTime() const;
  // The beat time CurrentBeatTime reports in place of its own (NaN: none), such as the sender's
  // beat while an event from another domain is handed over.
  double BeatTimeStandIn() const { return mBeatTimeStandIn; }
  void SetBeatTimeStandIn(double beat) { mBeatTimeStandIn = beat; }
  int32_t SamplesToNextEvent() const;
  void SetSamplesToNextEvent(int32_t n);
  // The tempo asked of the scheduler and the factor it is played at.
  const TSchedulerTempoOverride& TempoOverride() const { return mTempoOverride; }
  int32_t NextSerial() { return mSerial++; }
  void ResetSerial() { mSerial = 0; }
  // Through the domain: samples rendered in the cycle, its sample counter, its phase; and the
  // engine's chunk length (0x80000000 without an engine).
  int32_t RenderedInCycle() const;
  int64_t DomainSampleCounter() const;
  bool IsBeforeRendering() const;
  bool IsAfterRendering() const;
  int32_t CurrentChunkLength() const;

  // Changing.
  void SetSampleRate(int32_t rate);
  void SetLatencies(const float values[3], int32_t input, int32_t output);
  void SetTempoPair(float base, float effective);
  void SetPlaying(bool playing);
  void SetLoop(bool on, double start, double length);
  void SetTimeSignature(const OTimeSignatureRecord& signature);
  void SetFlag1(uint8_t value);
  void SetFlag2(uint8_t value);
  void SetFloatValue(float value);
  void SetStartBeatTime(double beat);
  void JumpToBeatTime(double beat);
  // The tempo override: effective = override x factor, limited to 5..999.
  void SetTempo(float tempo);
  void SetTempoFactor(float factor);
  void RequestTimeSignature(const OTimeSignatureRecord& signature);
  void RequestFloatValue(float value);
  // Whether a loop-end jump back to the loop start is running.
  bool IsLoopWrapping() const { return mLoopWrapGuard; }

  // Callbacks of a kind of change.
  TAsyncOneShotList& ChangeCallbacks(EChange kind) { return mCallbacks[kind]; }

  // Events.
  void AddBeatEvent(OBeatEvent* event);
  // Adds the current beat time to the event's beat time first.
  void AddBeatEventRelative(OBeatEvent* event);
  void RemoveBeatEvent(OBeatEvent* event);
  // Queues an event whose sample time holds its offset.
  void AddSampleEvent(OSampleEvent* event);
  void RemoveSampleEvent(OSampleEvent* event);
  void RunDueEvents();
  const OSampleEvent* FirstSampleEvent() const { return mEvents.FirstSample(); }
  const OBeatEvent* FirstBeatEvent() const { return mEvents.FirstBeat(); }
  OEventReplayScheduler* ReplayScheduler() const { return mReplay; }

  // The two listener groups, which the domain runs before and after its cycle.
  TSchedulerListeners& Listeners() { return mListeners; }

private:
  friend class OParentSchedulerEvent;
  friend class OSchedulerLoopBraceEvent;

  bool IsRoot() const { return ParentScheduler() == nullptr; }
  // A following scheduler hands a change to its parent (true); one with its own timeline is
  // brought up to date and makes it itself (false).
  template <class Call> bool ForwardedToParent(const Call& call);
  void ReleaseOwnEvents();
  void PointFollowers();
  void Advance(int64_t n);
  template <class Child> void FinishChange(int32_t kind, bool rearm, const Child& ownTimeline);
  template <class Child> void PassToChildren(int32_t kind, bool rearm, const Child& ownTimeline);
  void AfterTimeChange(bool rearm);
  void ApplyHeldValues();
  void Rearm();
  int32_t SamplesToOwnNextEvent();
  void MoveParentEvent(int32_t offset);
  void AddToSampleTimes(int64_t delta);
  void RunDueBeatEvents();
  void PlaceLoopBraces();
  void PlaceBrace(OLoopBraceEvent* brace, double beat);
  void LoopStartReached();
  void LoopEndReached();
  void EndAutoPlay();
  void LeaveParent(int32_t& eventOffset);
  void JoinParent(OScheduler* parent, int32_t sampleTime, int32_t eventOffset);
  int64_t BeatEventPosition(const OBeatEvent* event) const;

  TSchedulerCycleCount mCycleCount;
  OTimeInfo mCurrent;
  OTimeInfo mPrevious;
  OTimeInfo* mInUse = nullptr;
  OTimeInfo* mPreviousInUse = nullptr;
  TSchedulerEventLists mEvents;
  TSchedulerHeldValues mHeld;
  TSchedulerLinks mLinks{this};
  TAsyncOneShotList mCallbacks[KChangeKinds];
  TSchedulerListeners mListeners;
  OParentSchedulerEvent* mParentEvent = nullptr;
  TSchedulerLoopBraces mLoopBraces;
  OEnsureValidSampleTimeEvent* mEnsure = nullptr;
  float mAutoPlayTempo;
  bool mAutoPlay = false;
  bool mOwnTimeline = false;
  bool mInChange = false;
  bool mLoopWrapGuard = false;
  bool mRunningEvents = false;
  ISchedulerDomain* mDomain = nullptr;
  TSchedulerTempoOverride mTempoOverride;
  OEventReplayScheduler* mReplay = nullptr;
  int32_t mSerial = 0;
  double mBeatTimeStandIn = std::numeric_limits<double>::quiet_NaN();
};

// Wakes a child scheduler from its parent's sample-event list; its two bangs run the child's
// listener groups from the parent's.
class OScheduler::OParentSchedulerEvent : public OSampleEvent {
public:
  explicit OParentSchedulerEvent(OScheduler* child);
  void Fire() override;
  TAsyncOneShotEntry& Bang(int32_t group) { return group == 1 ? mBang1 : mBang2; }

private:
  static void SRunListeners1(void* child, TAsyncOneShotEntry*);
  static void SRunListeners2(void* child, TAsyncOneShotEntry*);
  OScheduler* mChild;
  TAsyncOneShotEntry mBang1;
  TAsyncOneShotEntry mBang2;
};

// Queues itself again every period, so that a scheduler without other events still runs and its
// sample time still steps back.
class OScheduler::OEnsureValidSampleTimeEvent : public OSampleEvent {
public:
  OEnsureValidSampleTimeEvent(OScheduler* scheduler, int32_t period)
      : mScheduler(scheduler), mPeriod(period) {}
  void Fire() override { QueueOn(mScheduler, mPeriod); }
  int32_t Period() const { return mPeriod; }

private:
  OScheduler* mScheduler;
  int32_t mPeriod;
};

// The scheduler's messages: auto-play at a tempo, and a new parent (null for none; kept for the
// structure's beginning when it arrives on the idle thread).
using OLiveScheduler = OLive<OScheduler, OLiveObjects::EKind::KScheduler>;

struct OSchedulerSetAutoPlay {
  static constexpr const char* KName = "Scheduler.SetAutoPlay";
  OLiveScheduler scheduler{};
  float tempo = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Scheduler", &OSchedulerSetAutoPlay::scheduler),
                      OMessageMember("Tempo", &OSchedulerSetAutoPlay::tempo));
  }
};

struct OSchedulerSetParentScheduler {
  static constexpr const char* KName = "Scheduler.SetParentScheduler";
  OLiveScheduler scheduler{};
  OLiveScheduler parent{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Scheduler", &OSchedulerSetParentScheduler::scheduler),
                      OMessageMember("ParentScheduler", &OSchedulerSetParentScheduler::parent));
  }
};

} // namespace kestrix
