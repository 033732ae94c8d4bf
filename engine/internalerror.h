// `TLogOnce`: a line on the log channel "Internal Error" written at most once per place in the
// code, for damaged input from the other process (bad slot indices, handles, list links) that is
// dropped and must not flood the log.
//
//   static TLogOnce badHandle;
//   badHandle.Log("Handle 0x%x is not a block", handle);
//
// Thread-safety: any thread; the first caller writes the line. Objects are static and live until
// the process ends.
#pragma once

#include <atomic>

namespace kestrix {

class TLogOnce {
public:
  constexpr TLogOnce() = default;
  TLogOnce(const TLogOnce&) = delete;
  TLogOnce& operator=(const TLogOnce&) = delete;

  // Formats printf-style and writes the line on "Internal Error" the first time only.
  [[gnu::format(printf, 2, 3)]] void Log(const char* format, ...);
  // Whether a line was written.
  bool HasLogged() const { return mLogged.load(); }

private:
  std::atomic<bool> mLogged{false};
};

} // namespace kestrix
