// The timer host made through an installed factory, and the timer loop it steers. A program of
// its own: the host is made once per process.
#include <gtest/gtest.h>
#include <vector>

#include "core/threadkind.h"
#include "services/timer.h"

namespace kestrix {
namespace {

class TRecordingHost : public ITimerHost, public ITimerClock {
public:
  bool ShouldFireAllTimers() override { return true; }
  ITimerClock& GetClock() override { return *this; }
  void SetPassTime(const TTimeStamp& now) override { passTimes.push_back(now.GetMs()); }
  std::vector<int64_t> passTimes;
};

class TFactory : public ITimerHostFactory {
public:
  ITimerHost* CreateTimerHost() override {
    ++made;
    return &host;
  }
  TRecordingHost host;
  int made = 0;
};

int gTicks = 0;
int gWaits = 0;

TEST(TimerHost, FactoryMakesTheHostOnceAndItsLoopFiresEveryTimerOnEveryPass) {
  const TThreadKindScope kind(KGui);
  TFactory factory;
  SetTimerHostFactory(&factory);
  AddTimer(60000, TTimerCallback(+[] { ++gTicks; }));
  SetTimerLoopWaitHook(TTimerCallback(+[] {
    if (++gWaits == 3) {
      StopTimerLoop();
    }
  }));
  RunTimerLoop();
  SetTimerHostFactory(nullptr);

  EXPECT_EQ(&SGetTimerHost(), &factory.host);
  EXPECT_EQ(factory.made, 1);
  EXPECT_EQ(gWaits, 3);
  // The first pass only sees the timer; the two after it fire it although it is not due.
  EXPECT_EQ(gTicks, 2);
  EXPECT_EQ(factory.host.passTimes.size(), 3u);
}

} // namespace
} // namespace kestrix
