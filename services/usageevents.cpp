// The usage-report events: texts built from property maps, written through the gate.
#include "services/usageevents.h"

#include <set>

#include "core/clock.h"
#include "core/json.h"
#include "core/systeminfo.h"

namespace kestrix {
namespace {

// Turns property maps into one-line event texts, a name, a blank and a compact JSON object, and
// either returns them to the caller or hands them to WriteUsageReportLine, which drops them while
// usage reports are disabled. The device registry goes round that gate: it writes to the writer it
// holds and announces its devices again when the writer is replaced. The two apply-database events
// share one stopwatch, so an end is reported only after a start.
TString EventText(const char* name, const TUsageProps& props) {
  return TString(name) + TString(" ") + UsagePropsToJson(props);
}

// One stopwatch serves all ids: if a second start comes before the first end, both ends measure
// from the later start.
TTimeStamp& ApplyDatabaseStopwatch() {
  static TTimeStamp stopwatch;
  return stopwatch;
}

} // namespace

void AddMemoryUsageProps(TUsageProps& props) {
  uint64_t resident = 0;
  uint64_t virtualSize = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(resident, virtualSize, privateBytes);
  props.emplace(TString("mem_virtual"), TString::FromInt64(static_cast<int64_t>(virtualSize)));
  props.emplace(TString("mem_resident"), TString::FromInt64(static_cast<int64_t>(resident)));
  props.emplace(TString("mem_private"), TString::FromInt64(static_cast<int64_t>(privateBytes)));
}

TString UsagePropsToJson(const TUsageProps& props) {
  NJson::TObject object;
  for (const auto& [name, value] : props) {
    NJson::AddMember(object, name, value);
  }
  return NJson::ToText(object, 0);
}

TString MakeAbortUsageEvent(const TString& message) {
  TUsageProps props{{TString("message"), message}};
  AddMemoryUsageProps(props);
  return EventText("abort", props);
}

TString MakeAudioDecodingAccuracyUsageEvent(int32_t delta, const TString& decoder) {
  // The map sorts by name, so the order of this list does not matter: delta -3 with decoder "mp3"
  // gives {"decoder":"mp3","delta":"-3"}.
  return EventText("audio_decoding_length_prediction_accuracy",
                   {{TString("decoder"), decoder}, {TString("delta"), TString::FromInt(delta)}});
}

TString MakeAudioDecodingFailedUsageEvent(const TString& preferredDecoder,
                                          const TString& fallbackDecoder) {
  TUsageProps props;
  // An empty name is left out instead of being written as an empty string; with both empty the
  // text is "audio_decoding_failed {}".
  if (!fallbackDecoder.IsEmpty()) {
    props.emplace(TString("fallback decoder"), fallbackDecoder);
  }
  if (!preferredDecoder.IsEmpty()) {
    props.emplace(TString("preferred decoder"), preferredDecoder);
  }
  return EventText("audio_decoding_failed", props);
}

TString MakeVideoUsageEvent(int32_t count) {
  return EventText("video_usage", {{TString("max_video_clips_in_set"), TString::FromInt(count)}});
}

TString MakeCorruptDocumentUsageEvent(const TString& reason) {
  return EventText("corrupt_document", {{TString("reason"), reason}});
}

void ReportInvalidCondition(const TString& description) {
  TUsageProps props{{TString("description"), description}};
  AddMemoryUsageProps(props);
  WriteUsageReportLine(EventText("invalid_condition", props));
}

void ReportPreferencesLoaded(const TUsageProps& props) {
  WriteUsageReportLine(EventText("preferences_loaded", props));
}

void ReportCorruptDatabaseUsageEvent(const TString& fileName) {
  // Allocated once and not freed, so the set is still usable while static destructors run.
  static std::set<TString>& reported = *new std::set<TString>;
  if (reported.contains(fileName)) {
    return;
  }
  NJson::TObject object;
  NJson::AddStringMember(object, "error", "corrupt");
  NJson::AddTextMember(object, "database-file", fileName);
  WriteUsageReportEvent("database", object);
  // Marked only after the write call has returned: if it throws, the path stays unmarked and the
  // next call tries again.
  reported.insert(fileName);
}

void ReportApplyDatabaseStart(int32_t id) {
  // Set before the event is written, so the time spent writing it counts towards the duration.
  ApplyDatabaseStopwatch().SetNow();
  WriteUsageReportLine(EventText("apply_database_start", {{TString("id"), TString::FromInt(id)}}));
}

void ReportApplyDatabaseEnd(int32_t id) {
  const TTimeStamp& start = ApplyDatabaseStopwatch();
  // The end does not clear the stopwatch: a second end without a new start reports again, measured
  // from the same start.
  if (!start.IsSet()) {
    return;
  }
  WriteUsageReportLine(
      EventText("apply_database_end", {{TString("duration"), TString::FromInt(start.ElapsedMs())},
                                       {TString("id"), TString::FromInt(id)}}));
}

void ReportBrowserRefreshStart() {
  WriteUsageReportLine(TString("browser_refresh_start"));
}

void ReportBrowserRefreshEnd(int32_t duration) {
  WriteUsageReportLine(
      EventText("browser_refresh_end", {{TString("duration"), TString::FromInt(duration)}}));
}

AIpDeviceRegistry::AIpDeviceRegistry(AIpWriterBase* writer) : mWriter(writer) {}

AIpDeviceRegistry::~AIpDeviceRegistry() {
  // The removals go out in ascending id order. The writer is released last, because Report writes
  // nothing without one.
  for (const auto& [id, props] : mDevices) {
    Report("device_remove", props);
  }
  mDevices.clear();
  mWriter.Release();
}

void AIpDeviceRegistry::AddDevice(uint64_t id, const TUsageProps& props) {
  // emplace leaves an existing entry as it is, so a repeated id does not update the stored
  // properties either.
  if (!mDevices.emplace(id, props).second) {
    return;
  }
  Report("device_add", props);
}

void AIpDeviceRegistry::RemoveDevice(uint64_t id) {
  const auto found = mDevices.find(id);
  if (found == mDevices.end()) {
    return;
  }
  // Reported before the erase, because the properties are passed by reference into the map entry
  // that erase destroys.
  Report("device_remove", found->second);
  mDevices.erase(found);
}

const TUsageProps* AIpDeviceRegistry::FindDevice(uint64_t id) const {
  // The returned pointer leads into the map: adding or removing other devices leaves it valid,
  // removing this id ends it.
  const auto found = mDevices.find(id);
  return found == mDevices.end() ? nullptr : &found->second;
}

void AIpDeviceRegistry::SetWriter(AIpWriterBase* writer) {
  mWriter = writer;
  for (const auto& [id, props] : mDevices) {
    Report("device_add", props);
  }
}

void AIpDeviceRegistry::Report(const char* event, const TUsageProps& props) {
  // Without a writer the event is lost but the device stays registered, so a later SetWriter still
  // announces it.
  if (mWriter) {
    mWriter->Write(EventText(event, props));
  }
}

AIpRecordingBehaviourLogger& AIpRecordingBehaviourLogger::SGet() {
  static AIpRecordingBehaviourLogger* const logger = [] {
    auto* made = new AIpRecordingBehaviourLogger;
    // This reference is not given back, so balanced counting by users cannot delete the logger.
    made->AddReference();
    return made;
  }();
  return *logger;
}

void AIpRecordingBehaviourLogger::Log(const char* event, const TUsageProps& props) {
  if (mMuteFlags != 0) {
    return;
  }
  WriteUsageReportLine(EventText(event, props));
}

void AIpRecordingBehaviourLogger::LogTBoolValue(const char* name, bool value, const char* action) {
  Log("rb_tbool_value", {{TString("TBool_action"), TString(action)},
                         {TString("TBool_name"), TString(name)},
                         {TString("TBool_value"), TString(value ? "1" : "0")}});
}

} // namespace kestrix
