// The abstract log with its per-channel modes, the log that drops everything, the in-memory log,
// the installation of the sink and the current-log accessor every caller uses. A log line is a
// pair (channel, message): the channel a short name such as "Init", the message free text.
//
//   ALogBase::SCurrentLog().Log("Init", TString("Starting"));
//   TLogBase::LogF(ALogBase::SCurrentLog(), "Init", "%d files", count);
//
// Thread-safety: any thread may log and ask for modes (the sink pointer is atomic, the mode map
// locked); what a log does with another thread's line is its own rule. Channel modes belong to the
// threads KGui and KAudioIdle. The sink is never owned; a log destroyed while installed hands it
// to the process-wide dev-null log. Until a file log exists: core/design.md.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/list.h"
#include "core/reporting.h"
#include "core/string.h"

namespace kestrix {

// The abstract log: per-channel modes and the operations every log offers. Not copyable.
class ALogBase : public TListable, public TLogBase {
public:
  // The modes a channel can have.
  enum EChannelMode : int32_t {
    KChannelNormal = 0,
    KChannelDebugOutputOnly = 1,
    KChannelDropped = 2,
  };

  ALogBase() = default;
  ALogBase(const ALogBase&) = delete;
  ALogBase& operator=(const ALogBase&) = delete;
  ~ALogBase() override = default;

  // The log of the installed sink; without one, the static in-memory log (which installs itself).
  static ALogBase& SCurrentLog();

  // Stores the channel's mode; does nothing on a thread that is neither KGui nor KAudioIdle.
  virtual void SetChannelMode(const TString& channel, int32_t mode);
  // The same with the channel in UTF-8.
  virtual void SetChannelMode(const char* channel, int32_t mode);
  // Writes out what the log holds.
  void Flush() override = 0;
  // With resume false holds lines back (counted), with resume true releases one hold.
  virtual void SuspendWriting(bool resume) = 0;
  // Turns the time text in front of lines on or off.
  virtual void SetTimestamps(bool on) = 0;
  // The one operation through which every line enters a log.
  virtual void Log(const TString& channel, const TString& message) = 0;

  // Converts both texts from UTF-8 and writes the line.
  void Log(const char* channel, const char* message) override;
  // Writes the line with the channel given in UTF-8.
  void Log(const char* channel, const TString& message);

  // The channel's mode; 2 on a thread that is neither KGui nor KAudioIdle, 0 when never set.
  int32_t GetChannelMode(const TString& channel) const;
  // Whether the channel's mode is not 2 (dropped).
  bool IsChannelEnabled(const TString& channel) const;
  // The same with the channel widened byte by byte.
  bool IsChannelEnabled(const char* channel) const;

  // A copy of the stored channel modes, in channel order.
  std::map<TString, int32_t> CopyChannelModes() const;

protected:
  // For the destructors of installable logs: when this log is the sink, the sink becomes the
  // dev-null log.
  void UninstallIfSink();
  // Installs the log as the sink when no sink is installed.
  static void SInstallIfNoSink(ALogBase& log);

private:
  mutable std::recursive_mutex mModeLock;
  std::map<TString, int32_t> mChannelModes;
};

// A log that drops everything. One process-wide instance, never destroyed.
class ADevNullLog final : public ALogBase {
public:
  // The process-wide instance, created on first use.
  static ADevNullLog& SGet();

  using ALogBase::Log;
  void Flush() override {}
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString&, const TString&) override {}
  void Log(const char*, const char*) override {}

private:
  ADevNullLog() = default;
};

// The in-memory log: keeps every line until a file log exists, then hands them on. The static
// instance (`SGet`) is the current log of a process that has not installed a file log; the updater
// never opens one, so all its lines stay here. When a file log is opened, the log start-up replays
// the in-memory state into it (`ReplayInto`): the suspension, the time-stamp flag, the channel
// modes and then every line in order, followed by the closing line "Writing log messages from
// memory done" on channel "InMemoryLog".
//
//   AInMemoryLog& memory = AInMemoryLog::SGet();   // installs itself when no sink is installed
//   memory.ReplayInto(fileLog);                    // the lines move to the file log
//
// It keeps lines from any thread, whatever its kind, and has no size limit. Lines, the suspend
// counter and the time-stamp flag are guarded by one lock, so several threads may log at once; a
// replay moves the lines out under the lock and hands them on outside it. The lock is recursive,
// so that a fatal stop raised while a line is being stored (out of memory) can still log its own
// line. The static instance lives until the static destructors run.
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

// Replaces the sink (null uninstalls it); the sink must be an ALogBase, else the process stops.
// The installed object must outlive its installation.
void SetInstalledLogSink(TLogBase* sink);

} // namespace kestrix
