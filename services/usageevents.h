// The catalogue of the framework's usage-report events: the helpers that build their texts, the
// events that write themselves through the usage-report gate (services/usagereport.h), the device
// registry and the recording-behaviour logger.
//
//   WriteUsageReportLine(MakeVideoUsageEvent(3));   // video_usage {"max_video_clips_in_set":"3"}
//   ReportCorruptDatabaseUsageEvent(path);           // once per path and process
//
// Every value of a property map is written as a JSON string, numbers too.
//
// Thread-safety: none; the helpers, the registry, the logger, the stopwatch and the set of
// reported databases are used by one thread at a time. The logger and the set last until exit.
#pragma once

#include <cstdint>
#include <map>

#include "core/ptr.h"
#include "core/string.h"
#include "services/usagereport.h"

namespace kestrix {

// Usage properties: names in ordinal order, values written as JSON strings; inserting a name that
// is present keeps the first value.
using TUsageProps = std::map<TString, TString>;

// Adds "mem_virtual", "mem_resident" and "mem_private" of this process, in bytes.
void AddMemoryUsageProps(TUsageProps& props);
// The compact JSON text of an object with the properties in order; "{}" for none.
TString UsagePropsToJson(const TUsageProps& props);

// Event texts that the caller writes.
TString MakeAbortUsageEvent(const TString& message);
TString MakeAudioDecodingAccuracyUsageEvent(int32_t delta, const TString& decoder);
TString MakeAudioDecodingFailedUsageEvent(const TString& preferredDecoder,
                                          const TString& fallbackDecoder);
TString MakeVideoUsageEvent(int32_t count);
TString MakeCorruptDocumentUsageEvent(const TString& reason);

// Events that write themselves through the gate.
void ReportInvalidCondition(const TString& description);
void ReportPreferencesLoaded(const TUsageProps& props);
// Reports "database {"error":"corrupt","database-file":<path>}" at most once per path (compared
// ordinally) and process; a path is marked reported also when the gate held the event back.
void ReportCorruptDatabaseUsageEvent(const TString& fileName);
// Starts the stopwatch and reports the start.
void ReportApplyDatabaseStart(int32_t id);
// Reports the milliseconds since the last start; nothing before any start.
void ReportApplyDatabaseEnd(int32_t id);
void ReportBrowserRefreshStart();
void ReportBrowserRefreshEnd(int32_t duration);

// Reports devices as they come and go, straight to its own writer (the gate does not apply).
class AIpDeviceRegistry : public TForgetable {
public:
  explicit AIpDeviceRegistry(AIpWriterBase* writer);
  // Reports the removal of every device still registered.
  ~AIpDeviceRegistry() override;
  AIpDeviceRegistry(const AIpDeviceRegistry&) = delete;
  AIpDeviceRegistry& operator=(const AIpDeviceRegistry&) = delete;

  // Registers and reports a device; nothing when the id is registered already.
  void AddDevice(uint64_t id, const TUsageProps& props);
  // Reports and forgets a registered device; an unknown id is ignored.
  void RemoveDevice(uint64_t id);
  // The device's properties, or null.
  const TUsageProps* FindDevice(uint64_t id) const;
  // Replaces the writer and reports every registered device to it.
  void SetWriter(AIpWriterBase* writer);

private:
  void Report(const char* event, const TUsageProps& props);

  TPtr<AIpWriterBase> mWriter;
  std::map<uint64_t, TUsageProps> mDevices;
};

// Logs the recording behaviour through the gate unless muted.
class AIpRecordingBehaviourLogger : public TForgetable {
public:
  // The process-wide logger, made on first use.
  static AIpRecordingBehaviourLogger& SGet();

  // Any value but 0 mutes the logger.
  void SetMuteFlags(int32_t flags) { mMuteFlags = flags; }
  // Writes "<event> <JSON of the properties>" unless muted.
  void Log(const char* event, const TUsageProps& props);

  void LogPunchState(const TUsageProps& props) { Log("rb_punch_state", props); }
  void LogPunchTrackState(const TUsageProps& props) { Log("rb_punch_track_state", props); }
  void LogSlotRecordingState(const TUsageProps& props) { Log("rb_slot_recording_state", props); }
  void LogTrackRecordingState(const TUsageProps& props) { Log("rb_track_recording_state", props); }
  void LogBta(const TUsageProps& props) { Log("rb_bta", props); }
  void LogClipFiredWhileRecording(const TUsageProps& props) {
    Log("rb_clipfired_while_recording", props);
  }
  void LogUndoRedo(const TUsageProps& props) { Log("rb_undo_redo", props); }
  void LogTimeablePunchOut(const TUsageProps& props) { Log("rb_timeable_punchout", props); }
  void LogTBoolValue(const char* name, bool value, const char* action);
  void LogNewSet() { Log("rb_new_set", {}); }

private:
  int32_t mMuteFlags = 0;
};

} // namespace kestrix
