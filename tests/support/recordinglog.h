// Logs for the tests: `TRecordingLog` records every call it receives as a line of text, so that a
// test can compare what reached a log with what it expects; `TStderrLog` writes every line to the
// error stream at once, so that a death test can match what was logged before the process ended.
// `TSinkScope` installs a log as the sink for its lifetime and puts the previous sink back.
//
//   TRecordingLog log;
//   TSinkScope sink(&log);
//   ...
//   EXPECT_EQ(log.MessagesOn("Exception"), expected);
//
// Thread-safety: a TRecordingLog may be called from any thread; the test owns it and keeps it
// alive while it is installed (its destructor uninstalls it when it is still the sink).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/string.h"

namespace kestrix::test {

class TRecordingLog : public ALogBase {
public:
  using ALogBase::Log;
  using ALogBase::SetChannelMode;

  ~TRecordingLog() override { UninstallIfSink(); }

  void Flush() override;
  void SuspendWriting(bool resume) override;
  void SetTimestamps(bool on) override;
  void SetChannelMode(const TString& channel, int32_t mode) override;
  void Log(const TString& channel, const TString& message) override;

  // Every call received, in order.
  std::vector<std::string> Events() const;
  // The messages logged on the channel, in order.
  std::vector<std::string> MessagesOn(const std::string& channel) const;
  // Forgets what was recorded.
  void Clear();

private:
  void Record(std::string event);

  mutable std::mutex mLock;
  std::vector<std::string> mEvents;
};

// Writes "<channel>: <message>" lines, and "[flush]" for a flush, to the error stream.
class TStderrLog : public ALogBase {
public:
  using ALogBase::Log;

  ~TStderrLog() override { UninstallIfSink(); }

  void Flush() override;
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString& channel, const TString& message) override;
};

// Installs the log as the sink for the scope's lifetime.
class TSinkScope {
public:
  explicit TSinkScope(TLogBase* sink) : mPrevious(GetInstalledLogSink()) {
    SetInstalledLogSink(sink);
  }
  ~TSinkScope() { SetInstalledLogSink(mPrevious); }
  TSinkScope(const TSinkScope&) = delete;
  TSinkScope& operator=(const TSinkScope&) = delete;

private:
  TLogBase* mPrevious;
};

} // namespace kestrix::test
