// The in-memory log and its replay into another log.
#include "core/memorylog.h"

#include <utility>

namespace kestrix {

AInMemoryLog::~AInMemoryLog() {
  UninstallIfSink();
}

AInMemoryLog& AInMemoryLog::SGet() {
  static AInMemoryLog instance;
  SInstallIfNoSink(instance);
  return instance;
}

void AInMemoryLog::SuspendWriting(bool resume) {
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  mSuspendCount += resume ? -1 : 1;
}

void AInMemoryLog::SetTimestamps(bool on) {
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  mTimestamps = on;
}

void AInMemoryLog::Log(const TString& channel, const TString& message) {
  // String counts are plain integers: the lines are kept in buffers of their own, so that the
  // thread that replays or copies them later shares no buffer with the thread that logged them.
  TLineEntry entry{channel.CopyUnshared(), message.CopyUnshared()};
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  mLines.push_back(std::move(entry));
}

void AInMemoryLog::ReplayInto(ALogBase& target) {
  // Take the state out under the lock and hand it on outside it, so that the target may log
  // (for example the exception of a failed write) without deadlocking on this log.
  std::vector<TLineEntry> lines;
  int32_t suspendCount = 0;
  bool timestamps = true;
  {
    const std::lock_guard<std::recursive_mutex> lock(mLock);
    lines.swap(mLines);
    suspendCount = mSuspendCount > 0 ? mSuspendCount : 0;
    mSuspendCount -= suspendCount;
    timestamps = mTimestamps;
  }
  for (int32_t i = 0; i < suspendCount; ++i) {
    target.SuspendWriting(false);
  }
  target.SetTimestamps(timestamps);
  for (const auto& [channel, mode] : CopyChannelModes()) {
    target.SetChannelMode(channel, mode);
  }
  if (lines.empty()) {
    return;
  }
  target.SuspendWriting(false);
  for (const TLineEntry& line : lines) {
    target.Log(line.channel, line.message);
  }
  static_cast<TLogBase&>(target).Log("InMemoryLog", "Writing log messages from memory done");
  target.SuspendWriting(true);
  target.Flush();
}

std::vector<AInMemoryLog::TLineEntry> AInMemoryLog::CopyLines() const {
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  std::vector<TLineEntry> lines;
  lines.reserve(mLines.size());
  for (const TLineEntry& line : mLines) {
    lines.push_back({line.channel.CopyUnshared(), line.message.CopyUnshared()});
  }
  return lines;
}

int32_t AInMemoryLog::GetSuspendCount() const {
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  return mSuspendCount;
}

bool AInMemoryLog::GetTimestamps() const {
  const std::lock_guard<std::recursive_mutex> lock(mLock);
  return mTimestamps;
}

} // namespace kestrix
