#include "platform/codeaddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
  const char* const straddling = static_cast<char*>(guarded) + page - 4;
  const struct {
    const void* address;
  } unreadable[] = {{nullptr}, {reinterpret_cast<const void*>(uintptr_t{16})}, {straddling}};
  for (const auto& c : unreadable) {
    EXPECT_FALSE(ReadOwnMemory(c.address, &read, sizeof read)) << c.address;
  }
  EXPECT_EQ(munmap(guarded, 2 * page), 0);
}

TEST(CodeAddress, WritingOwnMemoryFailsInsteadOfFaultingWhereNothingWritableIsMapped) {
  uint64_t target = 0;
  const uint64_t value = 0x1122334455667788;
  ASSERT_TRUE(WriteOwnMemory(&target, &value, sizeof value));
  EXPECT_EQ(target, value);

  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* const mapped = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(mprotect(mapped + page, page, PROT_READ), 0);
  const struct {
    void* address;
  } unwritable[] = {
      {nullptr}, {reinterpret_cast<void*>(uintptr_t{16})}, {mapped + page}, {mapped + page - 4}};
  for (const auto& c : unwritable) {
    EXPECT_FALSE(WriteOwnMemory(c.address, &value, sizeof value)) << c.address;
  }
  uint64_t readOnlyPage = 0;
  std::memcpy(&readOnlyPage, mapped + page, sizeof readOnlyPage);
  EXPECT_EQ(readOnlyPage, 0u);
  EXPECT_EQ(munmap(mapped, 2 * page), 0);
}

} // namespace
} // namespace kestrix::platform
