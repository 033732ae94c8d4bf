// What the lowest units of the core report through, installed by the units above them: the
// narrow log interface with the installed sink that log lines go to, and the message-box callback.
// So the low units report upward without including the log or the message boxes.
//
//   LogToInstalledSinkF("DebugKeys", "Too many debug keys (%d)", count);
//   const TMessageBoxCallback box = GetMessageBoxCallback();   // null: no box can be shown
//
// Thread-safety: any thread. The sink slot and the callback are atomic; install the callback once,
// on the main thread, before boxes are requested. The sink is never owned (core/log.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class TString;

// The narrow log interface: what the lowest layers hand lines to.
class TLogBase {
public:
  // Writes one line; the texts are UTF-8 (the ANSI code page of this system).
  virtual void Log(const char* channel, const char* message) = 0;
  // Writes the line to the debug output with the prefix "ALog", as "<channel>: <message>".
  virtual void DebugLog(const char* channel, const char* message);
  // Writes out what the log holds; the narrow log holds nothing.
  virtual void Flush() {}

  // Formats printf-style into 2000 bytes (longer text is cut at 1999) and writes it to the log.
  [[gnu::format(printf, 3, 4)]] static void LogF(TLogBase& log, const char* channel,
                                                 const char* format, ...);

protected:
  TLogBase() = default;
  TLogBase(const TLogBase&) = default;
  TLogBase& operator=(const TLogBase&) = default;
  ~TLogBase() = default;
};

// Whether the calling thread may write the file log and owns the channel modes: KGui or KAudioIdle.
bool IsLogWritingThread();

// The installed sink, or null.
TLogBase* GetInstalledLogSink();
// The slot of the installed sink: null or an ALogBase. Only the log (core/log.cpp) writes it, so
// that the rule holds; everyone else reads it through GetInstalledLogSink.
std::atomic<TLogBase*>& InstalledLogSinkSlot();

// The line to the sink when one is installed, else to the debug output with the prefix "ALog".
void LogToInstalledSink(const char* channel, const char* message);
// Formats printf-style into 2000 bytes (cut at 1999), then as LogToInstalledSink.
[[gnu::format(printf, 2, 3)]] void LogToInstalledSinkF(const char* channel, const char* format,
                                                       ...);

// Shows a box and returns the button chosen; hasLinks tells that the text holds "$Link" markers.
using TMessageBoxCallback = int32_t (*)(int32_t kind, const TString& title, const TString& text,
                                        const char* key, int32_t extra, bool hasLinks);

// Installs the message-box callback (null removes it).
void SetMessageBoxCallback(TMessageBoxCallback callback);
// The installed message-box callback, or null.
TMessageBoxCallback GetMessageBoxCallback();

} // namespace kestrix
