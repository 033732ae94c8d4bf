// TArray: the shared element buffer of array values, and the point and rectangle values.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/array.h"
#include "core/geometry.h"

namespace kestrix {
namespace {

// Pins down how arrays share one reference-counted buffer, when a writer gets its own, and the
// layout of the point and rectangle values. Copying an array only raises the count; MakeUnique()
// and PrepareElements() detach a shared buffer before handing out a writable pointer. An empty
// array has no buffer at all, so its pointers are null.
TEST(TArray, EmptyArrayHasNoRecord) {
  TArray<int32_t> empty;
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.PrepareElements(0), nullptr);
  EXPECT_EQ(empty.Buffer(), nullptr);
  EXPECT_EQ(empty.MakeUnique(), nullptr);
  EXPECT_EQ(empty, TArray<int32_t>());
}

TEST(TArray, CopiesShareTheRecordAndWritersUnshareIt) {
  const int16_t values[] = {1, -2, 3};
  TArray<int16_t> original = TArray<int16_t>::SFromElements(values, 3);
  EXPECT_EQ(original.Count(), 3);
  // Three int16_t elements take 3 * 2 = 6 bytes.
  EXPECT_EQ(original.Buffer()->byteLength, 6) << "no terminator";

  TArray<int16_t> copy = original;
  EXPECT_EQ(copy.Buffer(), original.Buffer());
  EXPECT_EQ(original.Buffer()->refCount, 2);

  copy.MakeUnique()[1] = 7;
  EXPECT_NE(copy.Buffer(), original.Buffer());
  EXPECT_EQ(original[1], -2);
  EXPECT_EQ(copy[1], 7);
  // Detaching the copy gave back its reference, so the count falls from 2 to 1.
  EXPECT_EQ(original.Buffer()->refCount, 1);
  EXPECT_FALSE(copy == original);
}

TEST(TArray, PrepareElementsGivesAnUnsharedRecordOfExactlyTheCount) {
  TArray<float> original;
  original.PrepareElements(4);
  // Keeps a second reference alive, which forces the next call to allocate although the size
  // already fits.
  TArray<float> shared = original;
  float* const out = shared.PrepareElements(4);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(shared.Buffer(), original.Buffer()) << "a shared record is never written";
  EXPECT_EQ(shared.Count(), 4);

  TStringBuffer* const own = shared.Buffer();
  shared.PrepareElements(4);
  EXPECT_EQ(shared.Buffer(), own) << "an unshared record of the right size is reused";
  shared.PrepareElements(2);
  EXPECT_EQ(shared.Count(), 2);
  // A negative count empties the array, as 0 would.
  shared.PrepareElements(-1);
  EXPECT_TRUE(shared.IsEmpty());
}

TEST(TArray, ValueTypesHaveTheirStoredSizes) {
  EXPECT_EQ(sizeof(TArray<uint8_t>), 8u);
  EXPECT_EQ(sizeof(TBasicPoint<int32_t>), 8u);
  EXPECT_EQ(sizeof(TBasicRect<int32_t>), 16u);
  const TBasicRect<int32_t> rect{1, 2, 3, 4};
  EXPECT_EQ(rect.top, 1);
  EXPECT_EQ(rect.right, 4);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((TBasicPoint<int32_t>{5, 6}), (TBasicPoint<int32_t>{5, 6}));
}

} // namespace
} // namespace kestrix
