// The engine root's thread messages: their senders.
#include "engine/enginemessages.h"

#include "core/threadkind.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {

void SendDecouple() {
  OSendCommand<OSendThreadMessageSync>(OEngineDecouple{}, KGui, KAudioIdle, 0);
}

void SendEncouple() {
  OSendCommand<OSendThreadMessageSync>(OEngineEncouple{}, KGui, KAudioIdle, 0);
}

void SendSetSampleRate(int32_t rate, int32_t size, bool shared) {
  const OEngineOSetSampleRate message{.sampleRate = rate, .bufferSize = size};
  if (shared) {
    OSendCommand(message, KGui, KAudioIdle, 0);
    OWaitForThreadMessages(KGui, KAudioIdle);
    return;
  }
  OSendCommand<OSendThreadMessageSync>(message, KGui, KAudioIdle, 0);
}

void SendFillBuffersForTime() {
  OSendCommand<OSendThreadMessageSync>(OFillBuffersForTimeCommand{}, KGui, KAudioIdle, 0);
}

void SendSetLatencies(float first, float second, float third) {
  OSendCommand(OEngineOSetLatencies{.latencies = {first, second, third}}, KGui, KAudio, 0);
}

void SendUpdateLatencies(OEngine& engine, int32_t input, int32_t output) {
  OSendCommand(
      OEngineUpdateLatencies{.engine = &engine, .inputLatency = input, .outputLatency = output},
      KGui, KAudio, 0);
}

void SendResetProcessors() {
  OSendCommand(OEngineResetProcessors{}, KGui, KAudio, 0);
}

bool SendSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell, int32_t sender) {
  return OSendMessage(OEngineSetAudioBufferAllocator{.engine = &engine, .allocator = allocatorCell},
                      sender, KAudio, 0);
}

void KeepSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell,
                                 OThreadMessageList& structureBegin) {
  OLocalThreadMessage message(OMessageWrapper::SDefaultReallocator(),
                              OMessageIdOf<OEngineSetAudioBufferAllocator>());
  if (!message.Body())
    return;
  OWriteMessage(*message.Body(),
                OEngineSetAudioBufferAllocator{.engine = &engine, .allocator = allocatorCell});
  structureBegin.Add(*message.Body());
}

void SendSongBeginUpdateStructure(uint64_t song) {
  // Sent to the audio thread's own queue and run at once; when that queue is full the song is not
  // told of this update (the pool reported the overflow), and the structure is updated all the
  // same.
  static_cast<void>(OSendMessageSync(OSongBeginUpdateStructure{.song = song}, KAudio, KAudio, 1));
}

void SendUpdateStructureStatistics(int32_t engineId, int32_t microseconds, int32_t length,
                                   int32_t sampleRate, int32_t totalSamples) {
  // The audio thread's figures: when the queue to the GUI thread is full they are dropped (the
  // pool reported the overflow); the next update sends newer ones.
  static_cast<void>(OSendMessage(ORootUnitUpdateStructureStatistics{.engineId = engineId,
                                                                    .microseconds = microseconds,
                                                                    .length = length,
                                                                    .sampleRate = sampleRate,
                                                                    .totalSamples = totalSamples},
                                 KAudio, KGui, 0));
}

void SendLogAudioBufferTime(double hostTime, double outputTime, int32_t sampleTime) {
  // A buffer time for the log, dropped like the statistics when the queue is full.
  static_cast<void>(OSendMessage(OMidiJitterLogAudioBufferTime{.hostTime = hostTime,
                                                               .outputTime = outputTime,
                                                               .sampleTime = sampleTime},
                                 KAudio, KGui, 0));
}

void SendEngineStatistics(int32_t engineId, int32_t length, int32_t microseconds, double beatTime,
                          int32_t totalSamples, int32_t sampleRate, int32_t first, int32_t second,
                          int32_t third) {
  // Dropped like the structure statistics when the queue is full; the next cycle sends newer ones.
  static_cast<void>(OSendMessage(ORootUnitEngineStatistics{.engineId = engineId,
                                                           .length = length,
                                                           .microseconds = microseconds,
                                                           .beatTime = beatTime,
                                                           .totalSamples = totalSamples,
                                                           .sampleRate = sampleRate,
                                                           .values = {first, second, third}},
                                 KAudio, KGui, 0));
}

} // namespace kestrix
