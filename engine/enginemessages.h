// The thread messages of the engine root: their declarations, the senders the engine uses, and
// the default handlers, which call the engine's own operations. The idle-side commands whose
// effect belongs to the engine's users ("OEngine.Decouple", "OEngine.Encouple",
// "OEngine.PrepareUpdateStructure", "OFillBuffersForTimeCommand") only return, so that a
// synchronous sender is released; the reports to the GUI thread are declared here and handled by
// nothing.
//
//   SendSetLatencies(0.5f, 0.5f, 0);     // GUI thread -> "OEngine.OSetLatencies" to KAudio
//
// A message that names an engine is acted on only when it names this process's engine.
//
// Thread-safety: each sender on the thread its message comes from (see each); handlers on the
// receiving thread.
#pragma once

#include <cstdint>

namespace kestrix {

class OEngine;
struct OHandle;
struct OMessageBody;

// The engine the message names (its next field): the engine installed in this process; else null,
// logged once per message type.
OEngine* EngineNamedBy(OMessageBody* body);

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
// Keeps "OEngine.SetAudioBufferAllocator" for the next structure update.
void KeepSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell);
// KAudio -> KAudio, synchronous.
void SendSongBeginUpdateStructure(uint64_t song);
// KAudio -> KGui reports.
void SendUpdateStructureStatistics(int32_t engineId, int32_t microseconds, int32_t length,
                                   int32_t sampleRate, int32_t totalSamples);
void SendLogAudioBufferTime(double hostTime, double outputTime, int32_t sampleTime);
void SendEngineStatistics(int32_t engineId, int32_t length, int32_t microseconds, double beatTime,
                          int32_t totalSamples, int32_t sampleRate, int32_t first, int32_t second,
                          int32_t third);

} // namespace kestrix
