// The in-memory log: keeps every line until a file log exists, then hands them on.
//
// The static in-memory log (`AInMemoryLog::SGet`) is the current log of a process that has not
// installed a file log; the updater never opens one, so all its lines stay here. When a file log
// is opened, the log start-up replays the in-memory state into it (`ReplayInto`): the suspension,
// the time-stamp flag, the channel modes and then every line in order, followed by the closing
// line "Writing log messages from memory done" on channel "InMemoryLog".
//
//   AInMemoryLog& memory = AInMemoryLog::SGet();   // installs itself when no sink is installed
//   memory.ReplayInto(fileLog);                    // the lines move to the file log
//
// The log keeps lines from any thread, whatever its kind, and has no size limit.
// Thread-safety: lines, the suspend counter and the time-stamp flag are guarded by one lock, so
// several threads may log at once; a replay moves the lines out under the lock and hands them on
// outside it. The lock is recursive, so that a fatal stop raised while a line is being stored (out
// of memory) can still log its own line.
// Lifetime: the static instance lives until the static destructors run; a log destroyed while
// installed hands the sink to the dev-null log.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace kestrix {

class AInMemoryLog final : public ALogBase {
public:
  // One kept line.
  struct TLineEntry {
    TString channel;
    TString message;
  };

  AInMemoryLog() = default;
  ~AInMemoryLog() override;

  // The static in-memory log, created on first use; installs itself when no sink is installed.
  static AInMemoryLog& SGet();

  using ALogBase::Log;
  // Does nothing: the lines stay until a replay.
  void Flush() override {}
  // Counts a hold (resume false) or releases one (resume true); only handed on by a replay.
  void SuspendWriting(bool resume) override;
  // Stores the flag; only handed on by a replay.
  void SetTimestamps(bool on) override;
  // Keeps the line, both texts copied into buffers of their own (string counts are not atomic, and
  // the lines are read later by another thread).
  void Log(const TString& channel, const TString& message) override;

  // Hands suspension, time-stamp flag, channel modes and lines to the target; empties this log.
  void ReplayInto(ALogBase& target);

  // A copy of the lines held, in arrival order, in buffers of their own.
  std::vector<TLineEntry> CopyLines() const;
  // The suspend counter.
  int32_t GetSuspendCount() const;
  // The time-stamp flag.
  bool GetTimestamps() const;

private:
  mutable std::recursive_mutex mLock;
  std::vector<TLineEntry> mLines;
  int32_t mSuspendCount = 0;
  bool mTimestamps = true;
};

} // namespace kestrix
