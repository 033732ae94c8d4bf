/*
 * Turns each call on the recording log into one line of text, appended under a mutex to a single
 * list that readers copy out or filter by channel. The stderr log keeps nothing and writes
 * straight through.
 */
#include "tests/support/recordinglog.h"

#include <cstdio>
#include <utility>

namespace kestrix::test {

void TRecordingLog::Flush() {
  Record("flush");
}

void TRecordingLog::SuspendWriting(bool resume) {
  Record(resume ? "resume" : "suspend");
}

void TRecordingLog::SetTimestamps(bool on) {
  Record(on ? "timestamps on" : "timestamps off");
}

void TRecordingLog::SetChannelMode(const TString& channel, int32_t mode) {
  // Record has already released the lock when the base class runs, so a call back into this log
  // from there would not deadlock.
  Record("mode " + channel.ToUtf8StdString() + "=" + std::to_string(mode));
  ALogBase::SetChannelMode(channel, mode);
}

void TRecordingLog::Log(const TString& channel, const TString& message) {
  Record(channel.ToUtf8StdString() + ": " + message.ToUtf8StdString());
}

std::vector<std::string> TRecordingLog::Events() const {
  const std::lock_guard<std::mutex> lock(mLock);
  return mEvents;
}

std::vector<std::string> TRecordingLog::MessagesOn(const std::string& channel) const {
  // The separator is part of the prefix, so channel "Net" matches "Net: up" but not "Network: up".
  const std::string prefix = channel + ": ";
  std::vector<std::string> messages;
  // Events locks and returns a copy; holding mLock here as well would lock a non-recursive mutex
  // twice.
  for (const std::string& event : Events()) {
    if (event.compare(0, prefix.size(), prefix) == 0)
      messages.push_back(event.substr(prefix.size()));
  }
  return messages;
}

void TRecordingLog::Clear() {
  const std::lock_guard<std::mutex> lock(mLock);
  mEvents.clear();
}

void TRecordingLog::Record(std::string event) {
  const std::lock_guard<std::mutex> lock(mLock);
  mEvents.push_back(std::move(event));
}

void TStderrLog::Flush() {
  std::fputs("[flush]\n", stderr);
}

void TStderrLog::Log(const TString& channel, const TString& message) {
  const std::string line = channel.ToUtf8StdString() + ": " + message.ToUtf8StdString() + "\n";
  std::fputs(line.c_str(), stderr);
}

} // namespace kestrix::test
