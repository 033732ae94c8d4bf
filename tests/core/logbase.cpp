// The current log, the sink, the narrow entry points, formatted lines and the channel modes with
// their thread rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using test::RunOnThreadOfKind;
using test::TRecordingLog;
using test::TSinkScope;

// Collects the debug output in a trace file for the lifetime of the object.
class TDebugOutputCapture {
public:
  // Members are initialised in the order of their declaration, so the folder exists before the
  // path is built from it. The folder must stay declared first.
  TDebugOutputCapture() : mPath(mFolder / "trace.txt") { OpenTraceFile(mPath.c_str(), true); }
  ~TDebugOutputCapture() { CloseTraceFile(); }

  // What was written so far.
  std::string Text() const {
    // Closing the trace gets everything written out before the file is read. It is opened again
    // afterwards, so that capturing goes on and later calls see further output. The method can be
    // const because the trace file is global state, not a member.
    CloseTraceFile();
    std::string text = test::ReadFile(mPath);
    OpenTraceFile(("+" + mPath).c_str(), false);
    return text;
  }

private:
  test::TempFolder mFolder;
  std::string mPath;
};

// A narrow log that keeps the last line it was given.
class TLastLineLog : public TLogBase {
public:
  void Log(const char* channel, const char* message) override {
    // Copies into strings, because the buffer of a formatted line need not live longer than the
    // call.
    lastChannel = channel;
    lastMessage = message;
  }
  std::string lastChannel;
  std::string lastMessage;
};

TEST(TLogBase, FormattedLineIsCutAt1999Bytes) {
  TLastLineLog log;
  // 2500 characters are well over the limit, so 501 of them must be dropped.
  const std::string longText(2500, 'x');
  TLogBase::LogF(log, "Init", "%s", longText.c_str());
  EXPECT_EQ(log.lastChannel, "Init");
  EXPECT_EQ(log.lastMessage, std::string(1999, 'x'));

  // A short line after a long one must arrive without any rest of the earlier text.
  TLogBase::LogF(log, "Init", "%d files in %s", 12, "a");
  EXPECT_EQ(log.lastMessage, "12 files in a");
}

TEST(TLogBase, DebugLogWritesPrefixChannelAndMessage) {
  const TDebugOutputCapture capture;
  TLastLineLog log;
  log.DebugLog("SharedMem", "mapped");
  EXPECT_NE(capture.Text().find("ALog: SharedMem: mapped\n"), std::string::npos);
}

TEST(LogToInstalledSink, WithoutSinkGoesToDebugOutputAndCreatesNoLog) {
  // With no sink installed the lines must still reach the debug output, in the same form as
  // DebugLog writes them.
  const TSinkScope noSink(nullptr);
  const TDebugOutputCapture capture;
  LogToInstalledSink("Init", "early line");
  LogToInstalledSinkF("Init", "early %d", 2);
  const std::string text = capture.Text();
  EXPECT_NE(text.find("ALog: Init: early line\n"), std::string::npos);
  EXPECT_NE(text.find("ALog: Init: early 2\n"), std::string::npos);
  // Logging this way must not install a log as a side effect, in contrast to SCurrentLog, which
  // does.
  EXPECT_EQ(GetInstalledLogSink(), nullptr);
}

TEST(LogToInstalledSink, WithSinkHandsTheLineToIt) {
  TRecordingLog log;
  const TSinkScope scope(&log);
  // The literal is split because a hex escape takes in all hex digits that follow: written in one
  // piece, the e would become part of \x9F.
  LogToInstalledSink("Init", "Gr\xC3\xBC\xC3\x9F"
                             "e");
  const std::string longText(2100, 'y');
  // The formatted form cuts at 1999 bytes here too, so 101 of the 2100 characters are lost.
  LogToInstalledSinkF("Init", "%s", longText.c_str());
  const std::vector<std::string> expected = {"Init: Gr\xC3\xBC\xC3\x9F"
                                             "e",
                                             "Init: " + std::string(1999, 'y')};
  EXPECT_EQ(log.Events(), expected);
}

TEST(ALogBase, CurrentLogWithoutSinkIsTheInstalledInMemoryLog) {
  const TSinkScope noSink(nullptr);
  // Asking for the current log without a sink installs the in-memory log, so this call changes
  // global state; the next two checks show both sides of it.
  ALogBase& current = ALogBase::SCurrentLog();
  EXPECT_EQ(&current, &AInMemoryLog::SGet());
  EXPECT_EQ(GetInstalledLogSink(), static_cast<TLogBase*>(&AInMemoryLog::SGet()));

  current.Log("Init", TString("kept line"));
  const std::vector<AInMemoryLog::TLineEntry> lines = AInMemoryLog::SGet().CopyLines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is checked, since this log is shared by the process and may already hold
  // lines from elsewhere.
  EXPECT_EQ(lines.back().channel, TString("Init"));
  EXPECT_EQ(lines.back().message, TString("kept line"));
}

TEST(ALogBase, CurrentLogIsTheInstalledSink) {
  // Declared before the scope, so that the scope ends while the log still exists.
  TRecordingLog log;
  const TSinkScope scope(&log);
  EXPECT_EQ(&ALogBase::SCurrentLog(), &log);
  ALogBase::SCurrentLog().Log("Options", "-BatchMode");
  EXPECT_EQ(log.Events(), std::vector<std::string>{"Options: -BatchMode"});
}

TEST(ALogBase, NarrowFormsConvertFromUtf8) {
  TRecordingLog log;
  log.Log("Init", "Stra\xC3\x9F"
                  "e");
  log.Log("Init", TString(u"\u00E9t\u00E9"));
  // Going through the base class reaches the narrow virtual method, the way a caller that knows
  // only TLogBase does. The three bytes are the euro sign, which must survive the way to UTF-16
  // and back.
  static_cast<TLogBase&>(log).Log("Init", "\xE2\x82\xAC");
  const std::vector<std::string> expected = {"Init: Stra\xC3\x9F"
                                             "e",
                                             "Init: \xC3\xA9t\xC3\xA9", "Init: \xE2\x82\xAC"};
  EXPECT_EQ(log.Events(), expected);
}

TEST(ALogBase, DestroyingTheInstalledLogLeavesASinkThatDropsEverything) {
  {
    AInMemoryLog log;
    SetInstalledLogSink(&log);
    log.Log("Init", TString("line"));
  }
  // The destroyed log must not stay installed as a dangling pointer. The replacement is a log and
  // not null, because null would make the next SCurrentLog install the in-memory log again.
  EXPECT_EQ(GetInstalledLogSink(), static_cast<TLogBase*>(&ADevNullLog::SGet()));
  EXPECT_EQ(&ALogBase::SCurrentLog(), &ADevNullLog::SGet());
  ALogBase::SCurrentLog().Log("Init", TString("dropped"));
  LogToInstalledSink("Init", "dropped too");
  // The sink is global, so it is cleared for the tests that run after this one.
  SetInstalledLogSink(nullptr);
}

TEST(ALogBase, DestroyingALogThatIsNotInstalledKeepsTheSink) {
  TRecordingLog installed;
  const TSinkScope scope(&installed);
  { AInMemoryLog other; }
  // Only the destruction of the log that is installed may replace the sink.
  EXPECT_EQ(GetInstalledLogSink(), static_cast<TLogBase*>(&installed));
}

// What a thread of some kind sees of the channel modes.
struct TModeCase {
  const char* name;
  // Kinds are bits and can be combined, as the calculation worker's entry does.
  int32_t kind;
  // Whether such a thread may read and change the stored modes, and also whether it counts as a
  // log writing thread.
  bool ownsModes;
};

const TModeCase KModeCases[] = {
    {"no kind", 0, false},
    {"KGui", KGui, true},
    {"KAudioIdle", KAudioIdle, true},
    {"KAudio", KAudio, false},
    {"KFile", KFile, false},
    {"KOther", KOther, false},
    {"calculation worker", KAudioCalc | KAudio, false},
};

TEST(ALogBase, ChannelModesBelongToTheGuiAndAudioIdleThreads) {
  for (const TModeCase& c : KModeCases) {
    SCOPED_TRACE(c.name);
    TRecordingLog log;
    // Stored from the GUI thread, as a mode set on a thread that doesn't own the modes would be
    // ignored.
    RunOnThreadOfKind(KGui, [&] { log.SetChannelMode(TString("Stored"), 1); });

    // Start values that differ from the expected ones, so that a body that didn't run would be
    // noticed.
    int32_t storedMode = -1;
    int32_t newMode = -1;
    bool neverSetEnabled = false;
    bool droppedEnabled = true;
    bool writer = false;
    RunOnThreadOfKind(c.kind, [&] {
      writer = IsLogWritingThread();
      storedMode = log.GetChannelMode(TString("Stored"));
      neverSetEnabled = log.IsChannelEnabled("Never");
      log.SetChannelMode("New", 2);
      droppedEnabled = log.IsChannelEnabled(TString("New"));
      newMode = log.GetChannelMode(TString("New"));
    });

    EXPECT_EQ(writer, c.ownsModes);
    if (c.ownsModes) {
      EXPECT_EQ(storedMode, 1);
      EXPECT_TRUE(neverSetEnabled);
      EXPECT_FALSE(droppedEnabled);
      // The owner gets back what it stored: mode 1 for the first channel and 2 for the new one. A
      // channel without a mode is enabled, and mode 2 disables it.
      EXPECT_EQ(newMode, 2);
      EXPECT_EQ(log.CopyChannelModes().count(TString("New")), 1u);
    } else {
      // Other threads read every channel tried here as mode 2, even the one stored as 1, so
      // nothing is enabled for them. Reading 2 for the new channel thus doesn't show that it was
      // stored; the copied map has to prove that it wasn't.
      EXPECT_EQ(storedMode, 2);
      EXPECT_FALSE(neverSetEnabled);
      EXPECT_FALSE(droppedEnabled);
      EXPECT_EQ(newMode, 2);
      EXPECT_EQ(log.CopyChannelModes().count(TString("New")), 0u);
    }
  }
}

TEST(ALogBase, ModeSetOnAThreadWithoutKindChangesNothing) {
  TRecordingLog log;
  RunOnThreadOfKind(KGui, [&] { log.SetChannelMode(TString("Init"), 0); });
  // The ignored call uses a different mode for the same channel, so an overwrite would show as 2
  // instead of 0.
  RunOnThreadOfKind(0, [&] { log.SetChannelMode(TString("Init"), 2); });
  const std::map<TString, int32_t> modes = log.CopyChannelModes();
  // Stops on a wrong size, as at() would throw for a missing channel.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes.at(TString("Init")), 0);
}

} // namespace
} // namespace kestrix
