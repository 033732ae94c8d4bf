// `TSchedulerCycleCount`: where a scheduler stands in its domain's rendering: the samples to its
// next event as it last set them, the count of them that the domain decrements while it renders,
// and the cycle's up-to-date flag that the domain clears once it rendered samples. The count and
// the flag are the domain's words once it points the scheduler at them, else the scheduler's own.
//
//   count.SetCountTarget(&domainCount);        // the domain decrements domainCount from now on
//   count.Set(256);                            // the domain renders up to 256 samples
//   int64_t rendered = count.TakeRendered();   // what it rendered since; counted from here
//
// Thread-safety: the thread that renders the domain. Lifetime: a member of the scheduler; it owns
// neither word it points at.
#pragma once

#include <cstdint>

namespace kestrix {

class TSchedulerCycleCount {
public:
  TSchedulerCycleCount() = default;
  TSchedulerCycleCount(const TSchedulerCycleCount&) = delete;
  TSchedulerCycleCount& operator=(const TSchedulerCycleCount&) = delete;

  // Points the count at `count` (null: the scheduler's own).
  void SetCountTarget(int32_t* count) { mCount = count ? count : &mOwnCount; }
  // Points the up-to-date flag at `flag` (null: the scheduler's own).
  void PointUpToDateFlag(int32_t* flag) { mUpToDate = flag ? flag : &mOwnUpToDate; }
  int32_t* UpToDateFlag() const { return mUpToDate; }
  bool IsUpToDate() const { return *mUpToDate == 1; }
  void MarkUpToDate() { *mUpToDate = 1; }

  // The count as the domain left it.
  int32_t Count() const { return *mCount; }
  // The samples to the next event as last set; INT32_MIN before the first cycle.
  int32_t SamplesToNextEvent() const { return mSamplesToNextEvent; }
  // The samples to the next event alone; the count goes on as the domain left it.
  void SetSamplesToNextEvent(int32_t n) { mSamplesToNextEvent = n; }
  // The samples to the next event and the count.
  void Set(int32_t n) {
    mSamplesToNextEvent = n;
    *mCount = n;
  }

  // The samples rendered since the samples to the next event were set; 0 before the first cycle
  // and while the flag says up to date.
  int64_t Rendered() const {
    if (mSamplesToNextEvent == INT32_MIN || IsUpToDate())
      return 0;
    return static_cast<int64_t>(mSamplesToNextEvent) - *mCount;
  }
  // The same, before the first cycle 0 whatever the flag says; the samples to the next event
  // become the count, from which the next rendering is counted.
  int64_t TakeRendered() {
    const int64_t n =
        mSamplesToNextEvent == INT32_MIN ? 0 : static_cast<int64_t>(mSamplesToNextEvent) - *mCount;
    mSamplesToNextEvent = *mCount;
    return n;
  }

private:
  int32_t mSamplesToNextEvent = INT32_MIN;
  int32_t* mCount = &mOwnCount;
  int32_t mOwnCount = 0;
  int32_t* mUpToDate = &mOwnUpToDate;
  int32_t mOwnUpToDate = 1;
};

} // namespace kestrix
