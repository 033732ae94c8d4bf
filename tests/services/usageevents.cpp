/*
 * Checks the exact text of usage events and the way they take to a writer. The fixture opens the
 * gate with SetUsageReportsEnabled and installs a TRecordingWriter as the primary one, so an event
 * that gets through leaves one string in its texts. Events with memory figures or durations vary
 * from run to run; for these, IntegersBetween matches the fixed parts and returns the numbers
 * between them. AIpDeviceRegistry is given writers of its own and is tested with the gate shut.
 */
#include "services/usageevents.h"
#include "tests/support/numberbetween.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrix {
namespace {

class TRecordingWriter : public AIpWriterBase {
public:
  void Write(const TString& text) override { texts.push_back(text.ToUtf8StdString()); }
  std::vector<std::string> texts;
};

using Texts = std::vector<std::string>;

// Installs a recording writer behind an open gate.
class UsageEventsTest : public testing::Test {
protected:
  void SetUp() override {
    SetUsageReportsEnabled(true);
    SetPrimaryUsageReportWriter(writer.Get());
  }
  // Detaches the writer before the fixture drops its reference, and leaves the gate shut for
  // whatever runs next.
  void TearDown() override {
    SetPrimaryUsageReportWriter(nullptr);
    SetUsageReportsEnabled(false);
  }
  TPtr<TRecordingWriter> writer = new TRecordingWriter;
};

// The text between the memory figures (signed decimal byte counts) of an event that carries them.
constexpr std::string_view KPrivate = "\"mem_private\":\"";
// This piece and the next begin with the quote and comma that close the figure before them, so the
// pieces in a row enclose nothing but the digits.
constexpr std::string_view KResident = "\",\"mem_resident\":\"";
constexpr std::string_view KVirtual = "\",\"mem_virtual\":\"";

TEST_F(UsageEventsTest, BuiltEventsHaveTheirExactText) {
  // An empty decoder name leaves its field out, down to an empty object when both are empty.
  // Quotes inside a value are escaped.
  const struct {
    TString text;
    const char* expected;
  } cases[] = {
      {MakeVideoUsageEvent(3), "video_usage {\"max_video_clips_in_set\":\"3\"}"},
      {MakeAudioDecodingAccuracyUsageEvent(-12, u"mp3"),
       "audio_decoding_length_prediction_accuracy {\"decoder\":\"mp3\",\"delta\":\"-12\"}"},
      {MakeAudioDecodingFailedUsageEvent(u"aac", u""),
       "audio_decoding_failed {\"preferred decoder\":\"aac\"}"},
      {MakeAudioDecodingFailedUsageEvent(u"aac", u"ffmpeg"),
       "audio_decoding_failed {\"fallback decoder\":\"ffmpeg\",\"preferred decoder\":\"aac\"}"},
      {MakeAudioDecodingFailedUsageEvent(u"", u""), "audio_decoding_failed {}"},
      {MakeCorruptDocumentUsageEvent(u"bad \"chunk\""),
       "corrupt_document {\"reason\":\"bad \\\"chunk\\\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.ToUtf8StdString(), c.expected);
  }
  const std::string text = MakeAbortUsageEvent(u"out of memory").ToUtf8StdString();
  // The figures come back in text order: private, resident, virtual. Only the last two are
  // bounded, since a running process has some memory resident and more than that mapped.
  const auto memory = test::IntegersBetween(text, {"abort {" + std::string(KPrivate), KResident,
                                                   KVirtual, "\",\"message\":\"out of memory\"}"});
  ASSERT_TRUE(memory) << text;
  EXPECT_GT((*memory)[1], 0);
  EXPECT_GT((*memory)[2], (*memory)[1]);
}

TEST_F(UsageEventsTest, ReportedEventsPassTheGate) {
  // Given with zoom first, but written with Audio first: the fields are ordered by key, not by
  // insertion.
  ReportPreferencesLoaded({{u"zoom", u"2"}, {u"Audio", u"on"}});
  ReportBrowserRefreshStart();
  ReportBrowserRefreshEnd(250);
  ReportInvalidCondition(u"list out of order");
  // The report after this leaves no text, so five calls give four strings.
  SetUsageReportsEnabled(false);
  ReportBrowserRefreshStart();
  ASSERT_EQ(writer->texts.size(), 4u);
  EXPECT_EQ(writer->texts[0], "preferences_loaded {\"Audio\":\"on\",\"zoom\":\"2\"}");
  EXPECT_EQ(writer->texts[1], "browser_refresh_start");
  EXPECT_EQ(writer->texts[2], "browser_refresh_end {\"duration\":\"250\"}");
  EXPECT_TRUE(test::IntegersBetween(
      writer->texts[3],
      {"invalid_condition {\"description\":\"list out of order\"," + std::string(KPrivate),
       KResident, KVirtual, "\"}"}))
      << writer->texts[3];
}

// Paths that differ only in case count as two. Other.db is marked as reported even though the shut
// gate dropped its event, so the second try with the gate open writes nothing.
TEST_F(UsageEventsTest, CorruptDatabaseIsReportedOncePerPathAlsoWhenTheGateHeldItBack) {
  ReportCorruptDatabaseUsageEvent(u"/data/Files.db");
  ReportCorruptDatabaseUsageEvent(u"/data/Files.db");
  ReportCorruptDatabaseUsageEvent(u"/data/files.db");
  SetUsageReportsEnabled(false);
  ReportCorruptDatabaseUsageEvent(u"/data/Other.db");
  SetUsageReportsEnabled(true);
  ReportCorruptDatabaseUsageEvent(u"/data/Other.db");
  EXPECT_EQ(writer->texts,
            (Texts{"database {\"error\":\"corrupt\",\"database-file\":\"/data/Files.db\"}",
                   "database {\"error\":\"corrupt\",\"database-file\":\"/data/files.db\"}"}));
}

TEST_F(UsageEventsTest, ApplyDatabaseEndReportsTheTimeSinceTheLastStartOnly) {
  // Writes nothing, as there is no start to measure from. This relies on no earlier test in the
  // process having reported a start.
  ReportApplyDatabaseEnd(7);
  ReportApplyDatabaseStart(7);
  // 20000 microseconds, the source of the lower bound of 20 ms checked below.
  usleep(20000);
  ReportApplyDatabaseEnd(7);
  // The id is printed but not matched with the start: this end for 8 is measured from the start of
  // 7. The end before it did not clear that start, so the duration here cannot be shorter.
  ReportApplyDatabaseEnd(8);
  ASSERT_EQ(writer->texts.size(), 3u);
  EXPECT_EQ(writer->texts[0], "apply_database_start {\"id\":\"7\"}");
  // {duration, id} of an end.
  const auto end = [](const std::string& text) {
    return test::IntegersBetween(text,
                                 {"apply_database_end {\"duration\":\"", "\",\"id\":\"", "\"}"});
  };
  const auto first = end(writer->texts[1]);
  ASSERT_TRUE(first) << writer->texts[1];
  EXPECT_GE((*first)[0], 20);
  EXPECT_EQ((*first)[1], 7);
  const auto second = end(writer->texts[2]);
  ASSERT_TRUE(second) << writer->texts[2];
  EXPECT_GE((*second)[0], (*first)[0]);
  EXPECT_EQ((*second)[1], 8);
}

TEST_F(UsageEventsTest, DeviceRegistryWritesToItsOwnWriterWithoutTheGate) {
  SetUsageReportsEnabled(false);
  TPtr<TRecordingWriter> own = new TRecordingWriter;
  TPtr<TRecordingWriter> later = new TRecordingWriter;
  {
    // The registry dies at the end of this block, before the texts are compared, and then writes a
    // device_remove for each device it still holds.
    TPtr<AIpDeviceRegistry> registry = new AIpDeviceRegistry(own.Get());
    registry->AddDevice(2, {{u"name", u"Pad"}});
    // Id 2 is taken, so this writes nothing and the first entry stays; removing the unknown id 9
    // is silent too.
    registry->AddDevice(2, {{u"name", u"Other"}});
    registry->AddDevice(1, {{u"name", u"Keys"}});
    registry->RemoveDevice(9);
    registry->RemoveDevice(1);
    EXPECT_EQ(registry->FindDevice(1), nullptr);
    ASSERT_NE(registry->FindDevice(2), nullptr);
    registry->AddDevice(3, {});
    // The new writer first gets a device_add for each device present, 2 and then 3, so its record
    // is complete by itself. The old writer gets no matching removals.
    registry->SetWriter(later.Get());
  }
  EXPECT_EQ(own->texts, (Texts{"device_add {\"name\":\"Pad\"}", "device_add {\"name\":\"Keys\"}",
                               "device_remove {\"name\":\"Keys\"}", "device_add {}"}));
  EXPECT_EQ(later->texts, (Texts{"device_add {\"name\":\"Pad\"}", "device_add {}",
                                 "device_remove {\"name\":\"Pad\"}", "device_remove {}"}));
  // The primary writer sees none of this, as the registry writes only to the writer it was given.
  EXPECT_TRUE(writer->texts.empty());
}

TEST_F(UsageEventsTest, RecordingBehaviourLoggerWritesUnlessMuted) {
  // One object serves the whole process, so mute flags set here would outlast the test.
  AIpRecordingBehaviourLogger& logger = AIpRecordingBehaviourLogger::SGet();
  EXPECT_EQ(&AIpRecordingBehaviourLogger::SGet(), &logger);
  logger.LogTBoolValue("Loop", true, "toggle");
  logger.LogNewSet();
  logger.LogPunchState({{u"state", u"in"}});
  logger.LogClipFiredWhileRecording({});
  // With this flag set the undo event is held back and is missing from the expected texts.
  logger.SetMuteFlags(2);
  logger.LogUndoRedo({{u"what", u"undo"}});
  // Unmutes the shared logger again for later users.
  logger.SetMuteFlags(0);
  EXPECT_EQ(writer->texts,
            (Texts{"rb_tbool_value {\"TBool_action\":\"toggle\",\"TBool_name\":\"Loop\","
                   "\"TBool_value\":\"1\"}",
                   "rb_new_set {}", "rb_punch_state {\"state\":\"in\"}",
                   "rb_clipfired_while_recording {}"}));
}

} // namespace
} // namespace kestrix
