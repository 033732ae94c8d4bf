// Entry of every test program: GoogleTest with death tests that re-execute the program, so
// that a death test is safe while other threads of the test program run.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
