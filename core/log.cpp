// The abstract log with its channel modes, the dev-null log, the sink and the narrow entry points.
// Invariant: the sink is null or an ALogBase. String counts are plain integers, so the channel-mode
// map keeps its channel names in buffers of its own and hands out copies in new buffers: no buffer
// of the map is ever shared with a caller's thread.
#include "core/log.h"

#include <atomic>
#include <cstdarg>

#include "core/clocalehelpers.h"
#include "core/encoding.h"
#include "core/errorcommon.h"
#include "core/memorylog.h"
#include "core/threadkind.h"
#include "core/trace.h"

namespace kestrix {
namespace {

// Formatted lines are formatted into this many bytes: longer text is cut at 1999 bytes.
constexpr size_t KLineBufferSize = 2000;

std::atomic<ALogBase*>& SinkSlot() {
  static std::atomic<ALogBase*> sink{nullptr};
  return sink;
}

} // namespace

void TLogBase::DebugLog(const char* channel, const char* message) {
  DebugOutputf("ALog", "%s: %s", channel, message);
}

void TLogBase::LogF(TLogBase& log, const char* channel, const char* format, ...) {
  char text[KLineBufferSize];
  va_list args;
  va_start(args, format);
  CLocaleVsnprintf(text, sizeof text, format, args);
  va_end(args);
  log.Log(channel, text);
}

ALogBase& ALogBase::SCurrentLog() {
  ALogBase* const sink = SinkSlot().load(std::memory_order_acquire);
  if (sink != nullptr) {
    return *sink;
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
  ALogBase* expected = this;
  SinkSlot().compare_exchange_strong(expected, &ADevNullLog::SGet(), std::memory_order_acq_rel);
}

void ALogBase::SInstallIfNoSink(ALogBase& log) {
  ALogBase* expected = nullptr;
  SinkSlot().compare_exchange_strong(expected, &log, std::memory_order_acq_rel);
}

ADevNullLog& ADevNullLog::SGet() {
  // Never destroyed: it is the sink of last resort for lines logged during process exit.
  static ADevNullLog* const instance = new ADevNullLog;
  return *instance;
}

bool IsLogWritingThread() {
  return IsCurrentThreadOfKind(KGui) || IsCurrentThreadOfKind(KAudioIdle);
}

TLogBase* GetInstalledLogSink() {
  return SinkSlot().load(std::memory_order_acquire);
}

void SetInstalledLogSink(TLogBase* sink) {
  ALogBase* const log = dynamic_cast<ALogBase*>(sink);
  // Every sink must be the narrow part of an ALogBase: SCurrentLog hands it out as one.
  if (sink != nullptr && log == nullptr) {
    FatalError(TString("SetInstalledLogSink"));
  }
  SinkSlot().store(log, std::memory_order_release);
}

void LogToInstalledSink(const char* channel, const char* message) {
  TLogBase* const sink = GetInstalledLogSink();
  if (sink != nullptr) {
    sink->Log(channel, message);
    return;
  }
  DebugOutputf("ALog", "%s: %s", channel, message);
}

void LogToInstalledSinkF(const char* channel, const char* format, ...) {
  char text[KLineBufferSize];
  va_list args;
  va_start(args, format);
  CLocaleVsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogToInstalledSink(channel, text);
}

} // namespace kestrix
