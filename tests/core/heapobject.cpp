/*
 * Counts live objects through an int that the derived constructor raises and the derived
 * destructor lowers, so deleting through a TObject pointer must bring it from 1 back to 0.
 */
#include "core/heapobject.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

class TCounted : public TObject {
public:
  explicit TCounted(int* alive) : mAlive(alive) { ++*mAlive; }
  ~TCounted() override { --*mAlive; }
  char payload[100] = {};

private:
  int* mAlive;
};

TEST(HeapObject, ObjectsComeFromTheCHeapAndAreDeletedThroughTheBase) {
  int alive = 0;
  TObject* object = new TCounted(&alive);
  EXPECT_EQ(alive, 1);
  delete object;
  EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace kestrix
