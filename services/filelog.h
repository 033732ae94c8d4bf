// The file log (`ALog`), the log start-up, the profile log and its timed scopes. Only the KGui and
// KAudioIdle threads write the file (other threads' lines go to the debug output); lines the file
// cannot take wait in a bounded backlog.
//
//   InitLog(false);        // the updater: assertion mode and log clock; lines stay in memory
//   InitLog(true);         // others: "Log.txt" in the log folder, the in-memory lines replayed
//   { AProfile::TLogger scope("Load"); ... }   // ">>> Load" ... "<<< Load: 120 us"
//
// Thread-safety: the log start-up and the profile log belong to the main thread; an ALog's lock
// keeps each line of its two writing threads once and whole. The start-up's log and the profile log
// live until process exit. Lines, backlog and flushes: services/design.md.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/file.h"

namespace kestrix {

// What the backlog of a file log may hold, in bytes of its lines and their overhead.
inline constexpr int64_t KLogBacklogBytes = 1 << 20;

// The log that writes a text file.
class ALog final : public ALogBase {
public:
  using ALogBase::Log;

  // The file of that name in the log folder: time stamps on, CR LF line ends, appending.
  explicit ALog(const char* fileName);
  ALog(const char* fileName, bool timestamps, bool platformLineEnds, bool startNew);
  ALog(const TFileDesc& file, bool timestamps, bool platformLineEnds, bool startNew);
  ~ALog() override;
  ALog(const ALog&) = delete;
  ALog& operator=(const ALog&) = delete;

  // Opens the file (a ".txt" name; made empty with `startNew`, when missing or at 1 MiB or
  // more) and writes the header lines. Throws the file device's TException when it cannot.
  void Open(const TFileDesc& file, bool timestamps, bool platformLineEnds, bool startNew);

  // Writes the pending lines, each whole or not at all, up to the first one the file cannot
  // take (no room, the file-size limit, a file it cannot write), which stays pending with the
  // lines after it; once none is pending, the line saying how many were dropped.
  void Flush() override;
  // Holds lines back (false) or lets them go again (true); resuming does not flush.
  void SuspendWriting(bool resume) override;
  void SetTimestamps(bool on) override;
  void Log(const TString& channel, const TString& message) override;

  // The file's name (for the thread that opened the log).
  TString GetName() const { return mName; }

  // The lines waiting to be written and those dropped since the backlog was full.
  int64_t GetPendingCount() const;
  int64_t GetDroppedCount() const;

private:
  // The line as it is written (UTF-8, without line end).
  std::string FormatLine(const TString& channel, const TString& message) const;
  // Adds the line to the backlog when it has room (after the dropped lines' line, when lines
  // were dropped); false, the line left as it was, when it has not.
  [[nodiscard]] bool KeepLine(std::string& line);
  // Adds the line saying how many lines were dropped when the backlog has room for it and
  // `room` bytes more; false when it has not.
  [[nodiscard]] bool KeepDroppedLinesLine(int64_t room);
  // Flush with the lock held.
  void WriteBacklog();
  // Writes pending lines from the first until one cannot be written whole; true when all went.
  bool WritePendingLines();

  // Set by Open.
  TString mName;
  // Guards every field below; held while the file is written.
  mutable std::mutex mLock;
  std::deque<std::string> mPending;
  int64_t mPendingBytes = 0;
  int64_t mDroppedLines = 0;
  TPtr<AFile> mDevice;
  int32_t mSuspendCount = 0;
  bool mTimestamps = true;
  bool mPlatformLineEnds = true;
};

// The folder of the option "LogFilesDir", else the preferences folder.
TDirectory SGetLogFolder();
// The log start-up: the assertion handler and mode, the log clock, and with `openFile` the file
// log "Log.txt" (or `fileName`) in the log folder, which receives the in-memory lines and becomes
// the sink.
void InitLog(bool openFile);
void InitLog(const char* fileName, bool openFile);
void InitLogWithFile(const TFileDesc& file, bool openFile);
// Restarts the log clock; the milliseconds since then.
void StartLogClock();
int32_t LogClockMs();

// The profile log: on when the option "EnableProfileLog" is present ("Profilings.txt").
void InitProfileLog();
// A line on channel "Profile" of the profile log when it is on.
void ProfileLog(const char* message);
void ProfileLog(const TString& message);

// Option reports, for programs that want them. DumpOptions logs every option in force on channel
// "Options" ("-<name>=<value>", or "-<name>" without a value); CheckOptions shows a message box
// for every known option given more than once (all but its last occurrence) and for every
// unknown option (texts `ALogTexts::sErrorDuplicateOption` and `sErrorUnknownOption` of
// core/commontexts.h; a box without a user-interface callback ends it with a silent `TException`).
void DumpOptions();
void CheckOptions();
// For internal builds only (release kind 2 or 3): logs the text followed by each non-empty
// argument and one blank on the channel; otherwise nothing.
void LogInternalDetails(const char* channel, const char* text, const TString& a, const TString& b,
                        const TString& c);

namespace AProfile {

// A timed scope of the profile log: "<indent>>>> <name>" opens it, "<indent><<< <name>: <n> us"
// closes it; the lines of nested scopes are written when the outermost scope closes.
class TLogger {
public:
  explicit TLogger(const TString& name);
  explicit TLogger(const char* name);
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // Ends the timing of the current name and starts timing `name` (no new opening line).
  void Restart(const TString& name);
  void Restart(const char* name);

private:
  void Begin(const TString& name);
  void Start(const TString& name);
  void End();

  TMicroSecondsStamp mStart;
  TString mName;
  TString mIndent;
};

} // namespace AProfile

} // namespace kestrix
