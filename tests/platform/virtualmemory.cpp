// Code pages: one memory object seen through a writable and an executable view, never both at
// once, and a refusal that names the call that failed.
#include "platform/virtualmemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

} // namespace
} // namespace kestrix::platform
