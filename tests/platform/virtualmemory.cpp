// Code pages: one memory object seen through a writable and an executable view, never both at
// once, and a refusal that names the call that failed; fresh pages brought into memory at once.
#include "platform/virtualmemory.h"

#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrix::platform {
namespace {

// The permissions /proc/self/maps shows for the mapping that holds `address`; empty when none.
std::string PermissionsAt(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (value >= start && value < end)
      return permissions;
  }
  return "";
}

TEST(CodePages, WhatIsWrittenThroughOneViewIsSeenThroughTheOtherWhichAloneExecutes) {
  CodePages pages{};
  const char* failedCall = nullptr;
  ASSERT_EQ(MapCodePages(8192, pages, failedCall), 0) << failedCall;
  // x86-64 "mov eax, 42; ret".
  const uint8_t code[] = {0xB8, 42, 0, 0, 0, 0xC3};
  std::memcpy(static_cast<char*>(pages.writable) + 4096, code, sizeof code);
  const void* const run = static_cast<const char*>(pages.executable) + 4096;
  EXPECT_EQ(ExecutableViewOf(static_cast<char*>(pages.writable) + 4096), run);
  EXPECT_EQ(ExecutableViewOf(pages.executable), nullptr) << "only writable addresses have one";
  EXPECT_EQ(reinterpret_cast<int (*)()>(const_cast<void*>(run))(), 42);
  EXPECT_EQ(PermissionsAt(pages.writable).substr(0, 3), "rw-");
  EXPECT_EQ(PermissionsAt(run).substr(0, 3), "r-x");
  EXPECT_EQ(UnmapCodePages(pages.writable, 8192), 0);
  EXPECT_EQ(PermissionsAt(run), "");
  EXPECT_EQ(UnmapCodePages(pages.writable, 8192), EINVAL) << "no longer code pages";
}

TEST(CodePages, ARefusalNamesTheCallThatFailed) {
  CodePages pages{};
  const char* failedCall = nullptr;
  // More than the address space holds: the object can be sized, its mapping cannot.
  const int error = MapCodePages(size_t{1} << 62, pages, failedCall);
  EXPECT_NE(error, 0);
  ASSERT_NE(failedCall, nullptr);
  const std::string call = failedCall;
  EXPECT_TRUE(call == "ftruncate" || call == "mmap of the writable view") << call;
  EXPECT_EQ(pages.writable, nullptr);
  EXPECT_EQ(pages.executable, nullptr);
}

// The pages of the range that are in memory.
int64_t ResidentPages(void* address, size_t size) {
  std::vector<unsigned char> resident(size / PageSize());
  if (mincore(address, size, resident.data()) != 0)
    return -1;
  return std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
}

TEST(VirtualMemory, PopulatingBringsEveryPageInAndKeepsWhatThePagesHold) {
  constexpr int64_t kPages = 16;
  const size_t size = kPages * PageSize();
  auto* const pages = static_cast<uint8_t*>(MapPages(size));
  ASSERT_NE(pages, nullptr);
  pages[3 * PageSize() + 5] = 42;
  EXPECT_EQ(ResidentPages(pages, size), 1) << "a fresh mapping holds the pages written alone";
  ASSERT_EQ(PopulatePages(pages, size), 0);
  EXPECT_EQ(ResidentPages(pages, size), kPages);
  EXPECT_EQ(pages[3 * PageSize() + 5], 42);
  EXPECT_TRUE(std::all_of(pages, pages + 3 * PageSize(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(UnmapPages(pages, size), 0);
  EXPECT_EQ(PopulatePages(pages, size), ENOMEM) << "no longer mapped";
}

} // namespace
} // namespace kestrix::platform
