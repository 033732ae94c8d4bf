// Running a check in a fresh child process, for behaviour that happens once per process (reading
// the options file, installing the identity, opening the option's trace file).
//
//   ExpectInChildProcess([] {
//     TOptionRegistry::SInit();
//     CHILD_EXPECT_EQ(std::string(TOptionRegistry::SGetOption("A").GetValueText()), "1");
//   });
//
// The body runs in a re-executed test program (a death test that must end with exit code 0). A
// failed CHILD_EXPECT writes what failed to the error stream, which the parent's failure message
// shows, and ends the child with exit code 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace kestrix::test {

// Matches the lines that every process of the framework may log while it starts (they reach the
// error stream when KESTRIX_DEBUG_OUTPUT is "stderr"): put it in front of an anchored pattern.
inline constexpr char kStartUpLines[] = "^(ALog: Init: [^\n]*\n)*";

template <typename TBody> void ExpectInChildProcess(TBody body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

[[noreturn]] inline void FailInChild(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

template <typename TA, typename TB>
void ExpectEqualInChild(const TA& a, const TB& b, const char* text, const char* file, int line) {
  if (a == b)
    return;
  std::ostringstream message;
  message << text << ": " << a << " vs " << b;
  FailInChild(file, line, message.str());
}

} // namespace kestrix::test

#define CHILD_EXPECT(condition)                                                                    \
  do {                                                                                             \
    if (!(condition))                                                                              \
      ::kestrix::test::FailInChild(__FILE__, __LINE__, #condition);                                \
  } while (false)

#define CHILD_EXPECT_EQ(a, b)                                                                      \
  ::kestrix::test::ExpectEqualInChild((a), (b), #a " == " #b, __FILE__, __LINE__)
