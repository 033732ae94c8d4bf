// Crash signals and dump files: a fault reaches the handler on its alternate stack, also a stack
// overflow; a handler that returns leaves the signal to the default action; the dump file holds
// its streams in order; the file is never created through a symbolic link.
#include "platform/crashsignals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::ReadFile;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

// The exit code and the text are what the death tests look for. Exiting here also keeps the
// faulting instruction from running again, as it would if the handler returned.
void PrintAndExit(const platform::CrashSignal& crash) {
  platform::WriteErrorText(crash.signal == SIGSEGV ? "segv\n" : "other\n");
  platform::ExitImmediately(3);
}

void ReturnAtOnce(const platform::CrashSignal&) {}

// With the sanitizers on, their own check would report the null write before it became a SIGSEGV.
[[gnu::no_sanitize("address", "undefined")]] void WriteThroughNull() {
  *static_cast<volatile int*>(nullptr) = 1;
}

// Recurses until the stack is gone (far sooner than the depth limit).
[[gnu::no_sanitize("address")]] int Overflow(int depth) {
  // The volatile array makes each call take at least 1 KiB, so a stack of 8 MiB is used up after
  // about 8000 calls.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) {
    return frame[0];
  }
  // Adding to the result after the call keeps it from being a tail call, which the compiler could
  // turn into a loop that uses no stack.
  return Overflow(depth + 1) + frame[0];
}

using CrashSignalsDeathTest = testing::Test;

// EXPECT_EXIT runs its block in a child process, so neither the handlers nor the fault touch the
// test runner.
TEST_F(CrashSignalsDeathTest, AFaultReachesTheHandler) {
  EXPECT_EXIT(
      {
        ASSERT_EQ(platform::InstallCrashSignalHandlers(&PrintAndExit), 0);
        WriteThroughNull();
      },
      testing::ExitedWithCode(3), "^segv\n$");
}

// With the thread's own stack used up, the kernel has nowhere to put a handler's frame and kills
// the process; exit code 3 is reached only through another stack.
TEST_F(CrashSignalsDeathTest, AStackOverflowReachesTheHandlerOnTheAlternateStack) {
  EXPECT_EXIT(
      {
        ASSERT_EQ(platform::InstallCrashSignalHandlers(&PrintAndExit), 0);
        Overflow(0);
      },
      testing::ExitedWithCode(3), "segv\n$");
}

// A raised signal does not come back by itself when its handler returns, unlike a fault whose
// instruction runs again. Death by SIGFPE therefore shows that the signal was passed on to the
// default action.
TEST_F(CrashSignalsDeathTest, AHandlerThatReturnsLeavesTheDefaultAction) {
  EXPECT_EXIT(
      {
        ASSERT_EQ(platform::InstallCrashSignalHandlers(&ReturnAtOnce), 0);
        raise(SIGFPE);
      },
      testing::KilledBySignal(SIGFPE), "");
}

TEST(CrashDumpFile, HoldsThePrologueTheHeaderTextsTheStackAndTheMap) {
  TempFolder folder;
  const std::string path = folder / "a.dmp";
  const int fd = platform::CreateCrashDumpFile(path);
  ASSERT_GE(fd, 0);
  // A null text of size 0 still gets its stream, with a body of just the closing zero.
  const platform::CrashDumpText headers[] = {{"first", 5}, {nullptr, 0}};
  ASSERT_TRUE(platform::WriteCrashDump(fd, headers, 2, nullptr));
  platform::CloseCrashDumpFile(fd);
  const std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), sizeof(platform::CrashDumpPrologue));
  EXPECT_EQ(std::string(bytes.data(), 8), std::string("KXCRASH\0", 8));
  size_t at = sizeof(platform::CrashDumpPrologue);
  // Each text has a type of its own, the header stream's number plus the text's index.
  const uint32_t types[] = {platform::KCrashDumpHeaderStream, platform::KCrashDumpHeaderStream + 1,
                            platform::KCrashDumpStackStream, platform::KCrashDumpMapsStream};
  const std::string firstBodies[] = {std::string("first\0", 6), std::string("\0", 1)};
  for (int i = 0; i < 4; ++i) {
    platform::CrashDumpStreamHeader header;
    ASSERT_LE(at + sizeof header, bytes.size());
    // Copied out because a header may lie at an unaligned offset, such as after the 6-byte body of
    // the first stream.
    std::memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    EXPECT_EQ(header.type, types[i]);
    // Comparing with what is left of the file, rather than adding to the offset, can't overflow on
    // a wrong size.
    ASSERT_LE(header.size, bytes.size() - at);
    const std::string body = bytes.substr(at, header.size);
    if (i < 2) {
      EXPECT_EQ(body, firstBodies[i]);
    }
    if (types[i] == platform::KCrashDumpMapsStream) {
      EXPECT_NE(body.find("[stack]"), std::string::npos);
    }
    at += header.size;
  }
  EXPECT_EQ(at, bytes.size());
}

TEST(CrashDumpFile, IsNeverCreatedThroughALink) {
  TempFolder folder;
  const std::string target = folder / "target";
  // The target does not exist, so an open that followed the link would create it.
  std::filesystem::create_symlink(target, folder / "link.dmp");
  EXPECT_LT(platform::CreateCrashDumpFile(folder / "link.dmp"), 0);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(CrashDumpFile, IsNeverSharedAndOnlyAnAbandonedEmptyOneIsRemoved) {
  TempFolder folder;
  const std::string path = folder / "a.dmp";
  const int fd = platform::CreateCrashDumpFile(path);
  ASSERT_GE(fd, 0);
  // Failures come back as negative errno values, which keeps them apart from descriptors.
  EXPECT_EQ(platform::CreateCrashDumpFile(path), -EEXIST) << "a second process takes another name";
  EXPECT_FALSE(platform::RemoveAbandonedCrashDump(path)) << "its process still holds it";
  platform::CloseCrashDumpFile(fd);
  ASSERT_TRUE(WriteFile(folder / "written.dmp", "dump bytes"));
  // The link leads to a file that is by now empty and abandoned, so it is the link itself that
  // must cause the refusal.
  std::filesystem::create_symlink(path, folder / "link.dmp");
  EXPECT_FALSE(platform::RemoveAbandonedCrashDump(folder / "written.dmp"));
  EXPECT_FALSE(platform::RemoveAbandonedCrashDump(folder / "link.dmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.dmp"));
  EXPECT_TRUE(platform::RemoveAbandonedCrashDump(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
