// The abstract log with its channel modes, the dev-null log, the in-memory log and its replay, and
// the installation of the sink. Invariant: the sink is null or an ALogBase. String counts are
// plain integers, so the channel-mode map keeps its channel names in buffers of its own and hands
// out copies in new buffers: no buffer of the map is ever shared with a caller's thread.
#include "core/log.h"

#include <atomic>
#include <utility>

#include "core/encoding.h"
#include "core/errorcommon.h"

namespace kestrix {

ALogBase& ALogBase::SCurrentLog() {
  TLogBase* const sink = GetInstalledLogSink();
  if (sink != nullptr) {
    return *static_cast<ALogBase*>(sink);
  }
  return AInMemoryLog::SGet();
}

void ALogBase::SetChannelMode(const TString& channel, int32_t mode) {
  if (!IsLogWritingThread()) {
    return;
  }
  const std::lock_guard<std::recursive_mutex> lock(mModeLock);
  const auto found = mChannelModes.find(channel);
  if (found != mChannelModes.end()) {
    found->second = mode;
    return;
  }
  mChannelModes.emplace(channel.CopyUnshared(), mode);
}

void ALogBase::SetChannelMode(const char* channel, int32_t mode) {
  SetChannelMode(FromAnsi(channel), mode);
}

void ALogBase::Log(const char* channel, const char* message) {
  Log(FromAnsi(channel), FromAnsi(message));
}

void ALogBase::Log(const char* channel, const TString& message) {
  Log(FromAnsi(channel), message);
}

int32_t ALogBase::GetChannelMode(const TString& channel) const {
  if (!IsLogWritingThread()) {
    return KChannelDropped;
  }
  const std::lock_guard<std::recursive_mutex> lock(mModeLock);
  const auto found = mChannelModes.find(channel);
  return found == mChannelModes.end() ? KChannelNormal : found->second;
}

bool ALogBase::IsChannelEnabled(const TString& channel) const {
  return GetChannelMode(channel) != KChannelDropped;
}

bool ALogBase::IsChannelEnabled(const char* channel) const {
  return IsChannelEnabled(TString(channel));
}

std::map<TString, int32_t> ALogBase::CopyChannelModes() const {
  const std::lock_guard<std::recursive_mutex> lock(mModeLock);
  std::map<TString, int32_t> modes;
  for (const auto& [channel, mode] : mChannelModes) {
    modes.emplace(channel.CopyUnshared(), mode);
  }
  return modes;
}

void ALogBase::UninstallIfSink() {
  TLogBase* expected = this;
  InstalledLogSinkSlot().compare_exchange_strong(expected, &ADevNullLog::SGet(),
                                                 std::memory_order_acq_rel);
}

void ALogBase::SInstallIfNoSink(ALogBase& log) {
  TLogBase* expected = nullptr;
  InstalledLogSinkSlot().compare_exchange_strong(expected, &log, std::memory_order_acq_rel);
}

ADevNullLog& ADevNullLog::SGet() {
  // Never destroyed: it is the sink of last resort for lines logged during process exit.
  static ADevNullLog* const instance = new ADevNullLog;
  return *instance;
}

void SetInstalledLogSink(TLogBase* sink) {
  ALogBase* const log = dynamic_cast<ALogBase*>(sink);
  // Every sink must be the narrow part of an ALogBase: SCurrentLog hands it out as one.
  if (sink != nullptr && log == nullptr) {
    FatalError(TString("SetInstalledLogSink"));
  }
  InstalledLogSinkSlot().store(log, std::memory_order_release);
}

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
