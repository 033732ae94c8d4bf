/*
 * Checks a callback made of two words, a context pointer and a function, as it is called, tested
 * for emptiness and compared. A call passes the context ahead of the arguments, or just the
 * arguments when the callback was built from a plain function. Without a function, a call has no
 * effect and returns the default value of its result type.
 */
#include "core/callback.h"

#include <gtest/gtest.h>

#include "core/string.h"

namespace kestrix {
namespace {

int32_t AddToCounter(void* counter, int32_t amount) {
  // Returns the new sum and also leaves it in the counter, so a test can tell that the context
  // really arrived.
  return *static_cast<int32_t*>(counter) += amount;
}

int32_t Twice(int32_t value) {
  return 2 * value;
}

TEST(TCallback, EmptyAndNullFunctionCallbacksDoNothingAndAnswerTheDefaultResult) {
  const TCallback<bool(int32_t)> filter;
  const TCallback<int32_t(int32_t)> count{nullptr, nullptr};
  const TCallback<TString(const TString&)> text;
  const TCallback<void()> tick;
  EXPECT_FALSE(filter(7));
  EXPECT_EQ(count(7), 0);
  EXPECT_TRUE(text(TString(u"kept?")).IsEmpty());
  tick();
  EXPECT_TRUE(filter.IsEmpty());
  EXPECT_TRUE(count.IsEmpty());
  // A context with no function is not empty, but its function still does nothing.
  int32_t counter = 0;
  const TCallback<int32_t(int32_t)> contextOnly{&counter, nullptr};
  EXPECT_FALSE(contextOnly.IsEmpty());
  EXPECT_TRUE(contextOnly.DoesNothing());
  EXPECT_EQ(contextOnly(5), 0);
}

TEST(TCallback, ContextFunctionsAndPlainFunctionsGiveTheirResults) {
  int32_t counter = 10;
  const TCallback<int32_t(int32_t)> add{&counter, &AddToCounter};
  EXPECT_EQ(add(5), 15);
  EXPECT_EQ(counter, 15);
  const TCallback<int32_t(int32_t)> plain(&Twice);
  EXPECT_EQ(plain(21), 42);
  EXPECT_FALSE(plain.DoesNothing());
}

TEST(TCallback, EqualWhenBothWordsAreAndOrderedByContextThenFunction) {
  // Both contexts are cells of one array, because the language defines the order of pointers
  // within an array: cell 0 comes before cell 1.
  int32_t cells[2] = {};
  const TCallback<int32_t(int32_t)> a{&cells[0], &AddToCounter};
  const TCallback<int32_t(int32_t)> b{&cells[1], &AddToCounter};
  EXPECT_EQ(a, (TCallback<int32_t(int32_t)>{&cells[0], &AddToCounter}));
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_NE(a, (TCallback<int32_t(int32_t)>{&cells[0], nullptr}));
}

} // namespace
} // namespace kestrix
