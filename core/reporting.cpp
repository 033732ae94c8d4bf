// The installed sink and the message-box callback, with the narrow log's own operations.
#include "core/reporting.h"

#include <cstdarg>

#include "core/clocalehelpers.h"
#include "core/threadkind.h"
#include "core/trace.h"

namespace kestrix {
namespace {

// Formatted lines are formatted into this many bytes: longer text is cut at 1999 bytes.
constexpr size_t KLineBufferSize = 2000;

// Constant initialisation puts the null in place before any dynamic initialiser runs, so a
// callback installed during start-up is not overwritten later.
constinit std::atomic<TMessageBoxCallback> gMessageBoxCallback{nullptr};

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

bool IsLogWritingThread() {
  return IsCurrentThreadOfKind(KGui) || IsCurrentThreadOfKind(KAudioIdle);
}

TLogBase* GetInstalledLogSink() {
  // Acquire order lets a thread that sees the pointer also see the sink's finished construction,
  // provided the slot was written with release order.
  return InstalledLogSinkSlot().load(std::memory_order_acquire);
}

std::atomic<TLogBase*>& InstalledLogSinkSlot() {
  // Being constant-initialised, the slot can be used from other files' static initialisers,
  // whatever order they run in.
  static constinit std::atomic<TLogBase*> sink{nullptr};
  return sink;
}

void LogToInstalledSink(const char* channel, const char* message) {
  // The slot is read once, so the null test and the call use the same pointer even if another
  // thread changes the slot in between. The sink must still outlive the call, since no reference
  // is taken.
  TLogBase* const sink = GetInstalledLogSink();
  if (sink != nullptr) {
    sink->Log(channel, message);
    return;
  }
  // Repeats the format of TLogBase::DebugLog, which needs a log object to be called on.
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

void SetMessageBoxCallback(TMessageBoxCallback callback) {
  gMessageBoxCallback.store(callback);
}

TMessageBoxCallback GetMessageBoxCallback() {
  return gMessageBoxCallback.load();
}

} // namespace kestrix
