// Reading the environment with secure_getenv.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kestrix::platform {
namespace {

// An unset variable gives no value, while one set to nothing gives an empty string. The first
// unsetenv makes the result independent of the environment the tests were started in.
TEST(Env, GetSecureEnvironmentTellsUnsetFromEmpty) {
  unsetenv("KESTRIX_TEST_VARIABLE");
  EXPECT_FALSE(GetSecureEnvironment("KESTRIX_TEST_VARIABLE").has_value());
  setenv("KESTRIX_TEST_VARIABLE", "", 1);
  EXPECT_EQ(GetSecureEnvironment("KESTRIX_TEST_VARIABLE"), std::string());
  setenv("KESTRIX_TEST_VARIABLE", "/a b/Options.txt", 1);
  EXPECT_EQ(GetSecureEnvironment("KESTRIX_TEST_VARIABLE"), "/a b/Options.txt");
  unsetenv("KESTRIX_TEST_VARIABLE");
}

} // namespace
} // namespace kestrix::platform
