// The wake-up counter: signals add up until drained, a drain never waits, and the descriptor is
// readable exactly while signals are pending.
#include "platform/wakecounter.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace kestrix::platform {
namespace {

bool Readable(const WakeCounter& counter) {
  pollfd wait{counter.Descriptor(), POLLIN, 0};
  return poll(&wait, 1, 0) == 1;
}

TEST(WakeCounter, SignalsAddUpUntilDrainedAndDrainNeverWaits) {
  WakeCounter counter;
  ASSERT_TRUE(counter.IsValid()) << counter.Error();
  EXPECT_FALSE(Readable(counter));
  EXPECT_EQ(counter.Drain(), 0u);
  counter.Signal();
  counter.Signal();
  EXPECT_TRUE(Readable(counter));
  EXPECT_EQ(counter.Drain(), 2u);
  EXPECT_FALSE(Readable(counter));
  EXPECT_EQ(counter.Drain(), 0u);
}

} // namespace
} // namespace kestrix::platform
