// Entry of every test program: GoogleTest with death tests that re-execute the program, so
// that a death test is safe while other threads of the test program run. What the program's
// tests leave on disk lies in the test run's folder, removed at the end.
#include <gtest/gtest.h>

#include "tests/support/testrun.h"

int main(int argc, char** argv) {
  const kestrix::test::TestRun run;
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
