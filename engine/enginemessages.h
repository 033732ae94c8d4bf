// The thread messages of the engine root: their declarations, the senders the engine uses, and
// (in enginehandlers.cpp) the default handlers, which call the engine's own operations. The
// idle-side commands whose effect belongs to the engine's users ("OEngine.Decouple",
// "OEngine.Encouple", "OEngine.PrepareUpdateStructure", "OFillBuffersForTimeCommand") only return,
// so that a synchronous sender is released; the reports to the GUI thread are declared here and
// handled by a handler that does nothing (OIgnoreMessage).
//
//   SendSetLatencies(0.5f, 0.5f, 0);     // GUI thread -> "OEngine.OSetLatencies" to KAudio
//
// A message that names an engine is acted on only when it names this process's engine.
//
// Thread-safety: each sender on the thread its message comes from (see each); handlers on the
// receiving thread.
#pragma once

#include <array>
#include <cstdint>

#include "engine/messages/queues/declaredmessage.h"

namespace kestrix {

class OEngine;
class OHostBufferProcessor;
class OMessageSlot;
class OThreadMessageList;
struct OHandle;

// An engine field: acted on only when it names the engine installed in this process.
using OLiveEngine = OLive<OEngine, OLiveObjects::EKind::KEngine>;

// KGui -> KAudioIdle, synchronous.
void SendDecouple();
void SendEncouple();
// KGui -> KAudioIdle: synchronous, or in a shared area sent and then waited for.
void SendSetSampleRate(int32_t rate, int32_t size, bool shared);
// KGui -> KAudioIdle, synchronous (a free-running engine in an attached area).
void SendFillBuffersForTime();
// KGui -> KAudio.
void SendSetLatencies(float first, float second, float third);
void SendUpdateLatencies(OEngine& engine, int32_t input, int32_t output);
void SendResetProcessors();
// KGui or KAudioIdle (the sender) -> KAudio: the allocator made for a new buffer size, installed
// before the audio thread's next cycle; false when it could not be sent.
[[nodiscard]] bool SendSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell,
                                               int32_t sender);
// Keeps "OEngine.SetAudioBufferAllocator" for the next structure update.
void KeepSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell,
                                 OThreadMessageList& structureBegin);
// KAudio -> KAudio, synchronous.
void SendSongBeginUpdateStructure(uint64_t song);
// KAudio -> KGui reports.
void SendUpdateStructureStatistics(int32_t engineId, int32_t microseconds, int32_t length,
                                   int32_t sampleRate, int32_t totalSamples);
void SendLogAudioBufferTime(double hostTime, double outputTime, int32_t sampleTime);
void SendEngineStatistics(int32_t engineId, int32_t length, int32_t microseconds, double beatTime,
                          int32_t totalSamples, int32_t sampleRate, int32_t first, int32_t second,
                          int32_t third);

// --- Declarations --------------------------------------------------------------------------------

// Commands to the idle thread whose effect belongs to the engine's users.
struct OEngineDecouple {
  static constexpr const char* KName = "OEngine.Decouple";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OEngineEncouple {
  static constexpr const char* KName = "OEngine.Encouple";
  static constexpr auto SFields() { return std::tuple(); }
};
struct OEnginePrepareUpdateStructure {
  static constexpr const char* KName = "OEngine.PrepareUpdateStructure";
  OLiveEngine engine{};
  int32_t value0 = 0;
  int32_t value1 = 0;
  static constexpr auto SFields() {
    using M = OEnginePrepareUpdateStructure;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Value0", &M::value0),
                      OMessageMember("Value1", &M::value1));
  }
};
struct OFillBuffersForTimeCommand {
  static constexpr const char* KName = "OFillBuffersForTimeCommand";
  int32_t value0 = 0;
  int32_t value1 = 0;
  bool flag = false;
  static constexpr auto SFields() {
    using M = OFillBuffersForTimeCommand;
    return std::tuple(OMessageMember("Value0", &M::value0), OMessageMember("Value1", &M::value1),
                      OMessageMember<OMessageRegistry::KInt8>("Flag", &M::flag));
  }
};

// The sample rate and buffer size, applied on the idle thread.
struct OEngineOSetSampleRate {
  static constexpr const char* KName = "OEngine.OSetSampleRate";
  int32_t sampleRate = 0;
  int32_t bufferSize = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("SampleRate", &OEngineOSetSampleRate::sampleRate),
                      OMessageMember("BufferSize", &OEngineOSetSampleRate::bufferSize));
  }
};

// The three latencies, applied on the audio thread.
struct OEngineOSetLatencies {
  static constexpr const char* KName = "OEngine.OSetLatencies";
  std::array<float, 3> latencies{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Latencies", &OEngineOSetLatencies::latencies));
  }
};

// The input and output latencies in samples, applied on the audio thread.
struct OEngineUpdateLatencies {
  static constexpr const char* KName = "OEngine.UpdateLatencies";
  OLiveEngine engine{};
  int32_t inputLatency = 0;
  int32_t outputLatency = 0;
  static constexpr auto SFields() {
    using M = OEngineUpdateLatencies;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember("InputLatency", &M::inputLatency),
                      OMessageMember("OutputLatency", &M::outputLatency));
  }
};

// The audio-buffer allocator of the next structure update, or of the next cycle after a new buffer
// size.
struct OEngineSetAudioBufferAllocator {
  static constexpr const char* KName = "OEngine.SetAudioBufferAllocator";
  OLiveEngine engine{};
  OHandle* allocator = nullptr;
  static constexpr auto SFields() {
    return std::tuple(
        OMessageMember("Engine", &OEngineSetAudioBufferAllocator::engine),
        OMessageMember("AllocatorHandle", &OEngineSetAudioBufferAllocator::allocator));
  }
};

// A structure update's beginning on the audio thread (OEngine::BeginUpdateStructure).
struct OUpdateStructureBegin {
  static constexpr const char* KName = "OUpdateStructureBegin";
  OLiveEngine engine{};
  std::array<OHandle*, 3> callLists{};
  OHandle* resetCallList = nullptr;
  OLive<OMessageSlot, OLiveObjects::EKind::KMessageSlot> sampleRateListener{};
  OHandle* maxBufferSizeCallList = nullptr;
  OLive<OHostBufferProcessor, OLiveObjects::EKind::KHostBufferProcessor> inputProcessor{};
  OLive<OHostBufferProcessor, OLiveObjects::EKind::KHostBufferProcessor> outputProcessor{};
  uint64_t song = 0;
  uint64_t userValue = 0;
  int32_t inputLatency = 0;
  int32_t outputLatency = 0;
  static constexpr auto SFields() {
    using M = OUpdateStructureBegin;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember("CallListHandles", &M::callLists),
                      OMessageMember("ResetCallListHandle", &M::resetCallList),
                      OMessageMember("SampleRateListener", &M::sampleRateListener),
                      OMessageMember("MaxBufferSizeCallListHandle", &M::maxBufferSizeCallList),
                      OMessageMember("InputProcessor", &M::inputProcessor),
                      OMessageMember("OutputProcessor", &M::outputProcessor),
                      OMessageMember("Song", &M::song), OMessageMember("UserValue", &M::userValue),
                      OMessageMember("InputLatency", &M::inputLatency),
                      OMessageMember("OutputLatency", &M::outputLatency));
  }
};

// A structure update's end on the audio thread.
struct OUpdateStructureEnd {
  static constexpr const char* KName = "OUpdateStructureEnd";
  OLiveEngine engine{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Engine", &OUpdateStructureEnd::engine));
  }
};

// The song's side of a structure update (its users' handler).
struct OSongBeginUpdateStructure {
  static constexpr const char* KName = "OSong.BeginUpdateStructure";
  uint64_t song = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Song", &OSongBeginUpdateStructure::song));
  }
};

// Runs the reset call list on the audio thread.
struct OEngineResetProcessors {
  static constexpr const char* KName = "OEngine.ResetProcessors";
  static constexpr auto SFields() { return std::tuple(); }
};

// Allows a song's MIDI input (its users' handler).
struct OReWireMidiInMainProcessorAllowMidiInput {
  static constexpr const char* KName = "OReWireMidiInMainProcessor.AllowMidiInput";
  uint64_t song = 0;
  bool allowed = false;
  static constexpr auto SFields() {
    using M = OReWireMidiInMainProcessorAllowMidiInput;
    return std::tuple(OMessageMember("Song", &M::song),
                      OMessageMember<OMessageRegistry::KInt8>("Allowed", &M::allowed));
  }
};

// External sync on or off.
struct OSetExternSyncOnCommand {
  static constexpr const char* KName = "OSetExternSyncOnCommand";
  OLiveEngine engine{};
  bool on = false;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Engine", &OSetExternSyncOnCommand::engine),
                      OMessageMember<OMessageRegistry::KInt8>("On", &OSetExternSyncOnCommand::on));
  }
};

// The tempo-sync controller in the cell it names (a live cell of this process; null for none).
struct OEngineSetTivoraSyncController {
  static constexpr const char* KName = "OEngine.SetTivoraSyncController";
  OLiveEngine engine{};
  OLive<OHandle, OLiveObjects::EKind::KHandleCell> controllerCell{};
  static constexpr auto SFields() {
    using M = OEngineSetTivoraSyncController;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember("ControllerHandleSlot", &M::controllerCell));
  }
};

// The tempo sync on or off.
struct OEngineSetTivoraSyncOn {
  static constexpr const char* KName = "OEngine.SetTivoraSyncOn";
  OLiveEngine engine{};
  bool on = false;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Engine", &OEngineSetTivoraSyncOn::engine),
                      OMessageMember<OMessageRegistry::KInt8>("On", &OEngineSetTivoraSyncOn::on));
  }
};

// The tempo sync takes the beat time as it is.
struct OEngineTivoraSyncForceBeatTime {
  static constexpr const char* KName = "OEngine.TivoraSyncForceBeatTime";
  OLiveEngine engine{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Engine", &OEngineTivoraSyncForceBeatTime::engine));
  }
};

// A spent message list to delete; no list is ever handed over, so the address is never used.
struct OEngineDeleteThreadMessageList {
  static constexpr const char* KName = "OEngine.DeleteThreadMessageList";
  const void* list = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("List", &OEngineDeleteThreadMessageList::list));
  }
};

// Reports to the GUI thread.
struct ORootUnitUpdateStructureStatistics {
  static constexpr const char* KName = "RootUnit.UpdateStructureStatistics";
  int32_t engineId = 0;
  int32_t microseconds = 0;
  int32_t length = 0;
  int32_t sampleRate = 0;
  int32_t totalSamples = 0;
  static constexpr auto SFields() {
    using M = ORootUnitUpdateStructureStatistics;
    return std::tuple(
        OMessageMember("EngineId", &M::engineId), OMessageMember("Microseconds", &M::microseconds),
        OMessageMember("Length", &M::length), OMessageMember("SampleRate", &M::sampleRate),
        OMessageMember("TotalSamples", &M::totalSamples));
  }
};

struct OMidiJitterLogAudioBufferTime {
  static constexpr const char* KName = "MidiJitter.LogAudioBufferTime";
  double hostTime = 0;
  double outputTime = 0;
  int32_t sampleTime = 0;
  static constexpr auto SFields() {
    using M = OMidiJitterLogAudioBufferTime;
    return std::tuple(OMessageMember("HostTime", &M::hostTime),
                      OMessageMember("OutputTime", &M::outputTime),
                      OMessageMember("SampleTime", &M::sampleTime));
  }
};

struct ORootUnitEngineStatistics {
  static constexpr const char* KName = "RootUnit.EngineStatistics";
  int32_t engineId = 0;
  int32_t length = 0;
  int32_t microseconds = 0;
  double beatTime = 0;
  int32_t totalSamples = 0;
  int32_t sampleRate = 0;
  std::array<int32_t, 3> values{};
  static constexpr auto SFields() {
    using M = ORootUnitEngineStatistics;
    return std::tuple(
        OMessageMember("EngineId", &M::engineId), OMessageMember("Length", &M::length),
        OMessageMember("Microseconds", &M::microseconds), OMessageMember("BeatTime", &M::beatTime),
        OMessageMember("TotalSamples", &M::totalSamples),
        OMessageMember("SampleRate", &M::sampleRate), OMessageMember("Values", &M::values));
  }
};

} // namespace kestrix
