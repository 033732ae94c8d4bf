// Scope objects that restore a saved flag or counter.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/scopedrestore.h"

namespace kestrix {
namespace {

TEST(ScopedRestore, RestoresAtTheEndAlsoByAnExceptionUnlessDismissed) {
  bool flag = false;
  int32_t depth = 3;
  {
    TScopedBoolRestore busy(flag, true);
    SRestoreUnlessDismissed<int32_t> deeper(depth, depth + 1);
    EXPECT_TRUE(flag);
    EXPECT_EQ(depth, 4);
    // The saved value is the one found at construction, not the one set by it.
    EXPECT_EQ(deeper.GetSavedValue(), 3);
    {
      // Scopes nest: this one puts back 4, the value it found, and the outer one later puts back
      // 3.
      SRestoreUnlessDismissed<int32_t> nested(depth, 9);
      EXPECT_EQ(depth, 9);
    }
    EXPECT_EQ(depth, 4);
  }
  EXPECT_FALSE(flag);
  EXPECT_EQ(depth, 3);

  try {
    SRestoreUnlessDismissed<int32_t> deeper(depth, 10);
    throw std::runtime_error("ends the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(depth, 3);

  uint8_t byte = 1;
  {
    // Without a second argument the value is saved and left unchanged.
    SRestoreUnlessDismissed<uint8_t> saved(byte);
    byte = 7;
    // After this the destructor leaves 7 in place.
    saved.Dismiss();
  }
  EXPECT_EQ(byte, 7);
}

} // namespace
} // namespace kestrix
