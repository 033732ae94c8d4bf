// `TLogOnce`: a line on the log channel "Internal Error" written at most once per place in the
// code, for damaged input from the other process (bad slot indices, handles, list links) that is
// dropped and must not flood the log. The later lines of a place are counted, not lost: the
// count of each place and the total are reported (`SReportDropped`, at the engine's shut-down,
// and in the engine statistics).
//
//   static TLogOnce badHandle;
//   badHandle.Log("Handle 0x%x is not a block", handle);
//
// Thread-safety: any thread; the first caller writes the line. Objects are static and live until
// the process ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class TLogOnce {
public:
  constexpr TLogOnce() = default;
  TLogOnce(const TLogOnce&) = delete;
  TLogOnce& operator=(const TLogOnce&) = delete;

  // Formats printf-style and writes the line on "Internal Error" the first time; later calls
  // only count.
  [[gnu::format(printf, 2, 3)]] void Log(const char* format, ...);
  // Whether a line was written.
  bool HasLogged() const { return mLogged.load(); }
  // The lines of this place dropped after the first.
  uint64_t DroppedCount() const { return mDropped.load(); }

  // The lines dropped by every place since the process started.
  static uint64_t SDroppedCount();
  // Writes on "Internal Error", for each place that dropped lines since the last report, how
  // many and the format of its line; the number of places reported.
  static int32_t SReportDropped();
  // Lets every place that has logged log its line again, its counts forgotten (the process-wide
  // count stays). For test programs, between tests, while no thread logs.
  static void SRearmAll();

private:
  std::atomic<bool> mLogged{false};
  std::atomic<uint64_t> mDropped{0};
  std::atomic<uint64_t> mReported{0};
  const char* mFormat = nullptr;
  // The next place that has logged (a list through every such place, newest first).
  TLogOnce* mNext = nullptr;
};

} // namespace kestrix
