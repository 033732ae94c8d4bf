/*
 * Checks that reading the process's own memory copies what is mapped and reports failure, instead
 * of raising a fault, when some of the range can't be read.
 */
#include "platform/codeaddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

TEST(CodeAddress, ReadingOwnMemoryFailsInsteadOfFaultingWhereNothingIsMapped) {
  const uint64_t value = 0x1122334455667788;
  uint64_t read = 0;
  ASSERT_TRUE(ReadOwnMemory(&value, &read, sizeof read));
  EXPECT_EQ(read, value);

  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* const guarded =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guarded, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(guarded) + page, page, PROT_NONE), 0);
  // The 8 bytes asked for are the last 4 of the readable page and the first 4 of the protected
  // one, so testing only the start address would wrongly accept them.
  const char* const straddling = static_cast<char*>(guarded) + page - 4;
  const struct {
    const void* address;
  } unreadable[] = {{nullptr}, {reinterpret_cast<const void*>(uintptr_t{16})}, {straddling}};
  for (const auto& c : unreadable) {
    EXPECT_FALSE(ReadOwnMemory(c.address, &read, sizeof read)) << c.address;
  }
  EXPECT_EQ(munmap(guarded, 2 * page), 0);
}

} // namespace
} // namespace kestrix::platform
