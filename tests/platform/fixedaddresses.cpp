// The programs are position-independent: each run lies at another address, unless it was run
// again with address randomisation off, which then gives every run the same one. The children
// are this test program, started with a role in the environment.
#include "platform/fixedaddresses.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/childprocess.h"

namespace kestrix::platform {
namespace {

constexpr char KRoleVariable[] = "KESTRIX_FIXED_ADDRESSES_ROLE";

// A function of the program whose address a child prints.
[[gnu::noinline]] void* OwnFunctionAddress() {
  return reinterpret_cast<void*>(&OwnFunctionAddress);
}

// A child prints "<randomisation off: 0 or 1> <address of a function>", or "refused" when its
// role asks for fixed addresses and the kernel will not give them; then it ends.
const bool gChildRan = [] {
  const char* const role = std::getenv(KRoleVariable);
  if (!role)
    return false;
  if (std::string(role) == "fixed" && !RunWithFixedAddresses()) {
    std::printf("refused\n");
    std::_Exit(0);
  }
  std::printf("%d %p\n", AddressRandomisationIsOff() ? 1 : 0, OwnFunctionAddress());
  std::fflush(stdout);
  std::_Exit(0);
}();

// What a child of the role printed.
std::string RunChild(const char* role) {
  setenv(KRoleVariable, role, 1);
  std::string output;
  const int status = test::RunProgram({"/proc/self/exe"}, &output);
  unsetenv(KRoleVariable);
  EXPECT_EQ(status, 0) << output;
  return output;
}

// Whether the kernel randomises the addresses of new programs at all.
bool KernelRandomises() {
  std::ifstream setting("/proc/sys/kernel/randomize_va_space");
  int level = 0;
  return setting >> level && level > 0 && !AddressRandomisationIsOff();
}

TEST(FixedAddresses, EachRunOfTheProgramLiesAtAnotherAddress) {
  if (!KernelRandomises())
    GTEST_SKIP() << "address randomisation is off for this process or on this machine";
  const std::string first = RunChild("random");
  const std::string second = RunChild("random");
  EXPECT_EQ(first.substr(0, 2), "0 ");
  EXPECT_NE(first, second);
}

TEST(FixedAddresses, ARunAgainWithoutRandomisationLiesWhereEveryOtherSuchRunLies) {
  const std::string first = RunChild("fixed");
  if (first.rfind("refused", 0) == 0)
    GTEST_SKIP() << "the kernel keeps address randomisation on here";
  EXPECT_EQ(first.substr(0, 2), "1 ");
  EXPECT_EQ(RunChild("fixed"), first);
}

} // namespace
} // namespace kestrix::platform
