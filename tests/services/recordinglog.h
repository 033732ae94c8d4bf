// A log for the services tests: records every call it receives as a line of text, so that a test
// can compare what reached a log with what it expects. `TSinkScope` installs a log as the sink
// for its lifetime and puts the previous sink back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/string.h"
#include "services/log.h"

namespace kestrix::test {

class TRecordingLog : public ALogBase {
public:
  using ALogBase::Log;
  using ALogBase::SetChannelMode;

  ~TRecordingLog() override { UninstallIfSink(); }

  void Flush() override { Record("flush"); }
  void SuspendWriting(bool resume) override { Record(resume ? "resume" : "suspend"); }
  void SetTimestamps(bool on) override { Record(on ? "timestamps on" : "timestamps off"); }
  void SetChannelMode(const TString& channel, int32_t mode) override {
    Record("mode " + channel.ToUtf8StdString() + "=" + std::to_string(mode));
    ALogBase::SetChannelMode(channel, mode);
  }
  void Log(const TString& channel, const TString& message) override {
    Record(channel.ToUtf8StdString() + ": " + message.ToUtf8StdString());
  }

  // Every call received, in order.
  std::vector<std::string> Events() const {
    const std::lock_guard<std::mutex> lock(mLock);
    return mEvents;
  }
  // The messages logged on the channel, in order.
  std::vector<std::string> MessagesOn(const std::string& channel) const {
    const std::string prefix = channel + ": ";
    std::vector<std::string> messages;
    for (const std::string& event : Events()) {
      if (event.compare(0, prefix.size(), prefix) == 0) {
        messages.push_back(event.substr(prefix.size()));
      }
    }
    return messages;
  }
  // Forgets what was recorded.
  void Clear() {
    const std::lock_guard<std::mutex> lock(mLock);
    mEvents.clear();
  }

private:
  void Record(std::string event) {
    const std::lock_guard<std::mutex> lock(mLock);
    mEvents.push_back(std::move(event));
  }

  mutable std::mutex mLock;
  std::vector<std::string> mEvents;
};

// A log that writes every line to the error stream at once, as "<channel>: <message>", so that a
// death test can match what was logged before the process ended.
class TStderrLog : public ALogBase {
public:
  using ALogBase::Log;

  ~TStderrLog() override { UninstallIfSink(); }

  void Flush() override { std::fputs("[flush]\n", stderr); }
  void SuspendWriting(bool) override {}
  void SetTimestamps(bool) override {}
  void Log(const TString& channel, const TString& message) override {
    const std::string line = channel.ToUtf8StdString() + ": " + message.ToUtf8StdString() + "\n";
    std::fputs(line.c_str(), stderr);
  }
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
