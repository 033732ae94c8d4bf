// The engine root's thread messages: declarations, senders and default handlers.
#include "engine/enginemessages.h"

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/audiobufferallocator.h"
#include "engine/messages/livepointer.h"
#include "engine/messages/message.h"
#include "engine/messages/messageslot.h"

namespace kestrix {
namespace {

OMessageId gDecouple("OEngine.Decouple");
OMessageId gSetSampleRate("OEngine.OSetSampleRate");
OMessageId gEncouple("OEngine.Encouple");
OMessageId gSetLatencies("OEngine.OSetLatencies");
OMessageId gUpdateLatencies("OEngine.UpdateLatencies");
OMessageId gSetAudioBufferAllocator("OEngine.SetAudioBufferAllocator");
OMessageId gSongBeginUpdateStructure("OSong.BeginUpdateStructure");
OMessageId gResetProcessors("OEngine.ResetProcessors");
OMessageId gFillBuffersForTime("OFillBuffersForTimeCommand");
OMessageId gUpdateStructureStatistics("RootUnit.UpdateStructureStatistics");
OMessageId gLogAudioBufferTime("MidiJitter.LogAudioBufferTime");
OMessageId gEngineStatistics("RootUnit.EngineStatistics");

} // namespace

OEngine* EngineNamedBy(OMessageBody* body) {
  return ReadLive<OEngine>(*body, OLiveObjects::EKind::KEngine);
}

namespace {

void Return(OMessageBody*) {}

void HandleSetSampleRate(OMessageBody* body) {
  const int32_t rate = body->ReadInt32();
  const int32_t size = body->ReadInt32();
  if (OEngine* const engine = OEngine::SCurrent())
    engine->ApplySampleRateAndBufferSize(rate, size);
}

void HandleSetLatencies(OMessageBody* body) {
  float values[3];
  for (float& value : values)
    value = body->ReadFloat();
  if (OEngine* const engine = OEngine::SCurrent())
    engine->ApplyLatencies(values);
}

void HandleUpdateLatencies(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const int32_t input = body->ReadInt32();
  const int32_t output = body->ReadInt32();
  if (engine)
    engine->ApplyUpdateLatencies(input, output);
}

void HandleSetAudioBufferAllocator(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  auto* const allocator =
      dynamic_cast<OAudioBufferAllocator*>(OHandleObject::SReadLive(body->ReadHandle()));
  if (engine && allocator)
    engine->SetAudioBufferAllocator(allocator);
}

void HandleUpdateStructureBegin(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  OEngine::TStructure structure;
  for (OHandleObject*& list : structure.callLists)
    list = OHandleObject::SReadLive(body->ReadHandle());
  structure.resetCallList = OHandleObject::SReadLive(body->ReadHandle());
  structure.sampleRateListener = ReadLive<OMessageSlot>(*body, OLiveObjects::EKind::KMessageSlot);
  structure.maxBufferSizeCallList = OHandleObject::SReadLive(body->ReadHandle());
  structure.inputProcessor =
      ReadLive<OHostBufferProcessor>(*body, OLiveObjects::EKind::KHostBufferProcessor);
  structure.outputProcessor =
      ReadLive<OHostBufferProcessor>(*body, OLiveObjects::EKind::KHostBufferProcessor);
  structure.song = body->ReadValue64();
  structure.userValue = body->ReadValue64();
  structure.inputLatency = body->ReadInt32();
  structure.outputLatency = body->ReadInt32();
  if (engine)
    engine->BeginUpdateStructure(structure);
}

void HandleUpdateStructureEnd(OMessageBody* body) {
  if (OEngine* const engine = EngineNamedBy(body))
    engine->EndUpdateStructure();
}

void HandleResetProcessors(OMessageBody*) {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->RunResetCallList();
}

void HandleSetExternSyncOn(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const bool on = body->ReadBool();
  if (engine)
    engine->SetExternSyncOn(on);
}

void HandleSetSyncController(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  OHandle* cell = nullptr;
  const bool cellKnown = ReadLivePointer(*body, OLiveObjects::EKind::KHandleCell, cell);
  if (!engine || !cellKnown)
    return;
  auto* const controller = dynamic_cast<IEngineSyncController*>(OHandleObject::SReadLive(cell));
  if (cell && !controller)
    return;
  engine->SetSyncController(controller);
}

void HandleSetSyncOn(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const bool on = body->ReadBool();
  if (engine && engine->SyncController())
    engine->SyncController()->SetOn(*engine, on);
}

void HandleSyncForceBeatTime(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  if (engine && engine->SyncController())
    engine->SyncController()->ForceBeatTime();
}

// Spent lists are emptied where they are flushed, so no list is ever handed over; an address
// read from a queue is never freed.
void HandleDeleteThreadMessageList(OMessageBody*) {
  static TLogOnce refused;
  refused.Log("OEngine.DeleteThreadMessageList names no list handed over; dropped");
}

[[maybe_unused]] const bool gDeclared = [] {
  using R = OMessageRegistry;
  ORegisterThreadMessage(gDecouple.Name(), &Return);
  ORegisterThreadMessage(gSetSampleRate.Name(), &HandleSetSampleRate,
                         {{"SampleRate", R::KInt32}, {"BufferSize", R::KInt32}});
  ORegisterThreadMessage(gEncouple.Name(), &Return);
  ORegisterThreadMessage(gSetLatencies.Name(), &HandleSetLatencies, {{"Latencies", R::KFloat, 3}});
  ORegisterThreadMessage(
      gUpdateLatencies.Name(), &HandleUpdateLatencies,
      {{"Engine", R::KPointer}, {"InputLatency", R::KInt32}, {"OutputLatency", R::KInt32}});
  ORegisterThreadMessage("OEngine.PrepareUpdateStructure", &Return,
                         {{"Engine", R::KPointer}, {"Value0", R::KInt32}, {"Value1", R::KInt32}});
  ORegisterThreadMessage(gSetAudioBufferAllocator.Name(), &HandleSetAudioBufferAllocator,
                         {{"Engine", R::KPointer}, {"AllocatorHandle", R::KHandle}});
  ORegisterThreadMessage("OUpdateStructureBegin", &HandleUpdateStructureBegin,
                         {{"Engine", R::KPointer},
                          {"CallListHandles", R::KHandle, 3},
                          {"ResetCallListHandle", R::KHandle},
                          {"SampleRateListener", R::KPointer},
                          {"MaxBufferSizeCallListHandle", R::KHandle},
                          {"InputProcessor", R::KPointer},
                          {"OutputProcessor", R::KPointer},
                          {"Song", R::KValue64},
                          {"UserValue", R::KValue64},
                          {"InputLatency", R::KInt32},
                          {"OutputLatency", R::KInt32}});
  ORegisterThreadMessage(gSongBeginUpdateStructure.Name(), &Return, {{"Song", R::KValue64}});
  ORegisterThreadMessage("OUpdateStructureEnd", &HandleUpdateStructureEnd,
                         {{"Engine", R::KPointer}});
  ORegisterThreadMessage(gResetProcessors.Name(), &HandleResetProcessors);
  ORegisterThreadMessage("OReWireMidiInMainProcessor.AllowMidiInput", &Return,
                         {{"Song", R::KValue64}, {"Allowed", R::KInt8}});
  ORegisterThreadMessage("OSetExternSyncOnCommand", &HandleSetExternSyncOn,
                         {{"Engine", R::KPointer}, {"On", R::KInt8}});
  ORegisterThreadMessage("OEngine.SetTivoraSyncController", &HandleSetSyncController,
                         {{"Engine", R::KPointer}, {"ControllerHandleSlot", R::KPointer}});
  ORegisterThreadMessage("OEngine.SetTivoraSyncOn", &HandleSetSyncOn,
                         {{"Engine", R::KPointer}, {"On", R::KInt8}});
  ORegisterThreadMessage("OEngine.TivoraSyncForceBeatTime", &HandleSyncForceBeatTime,
                         {{"Engine", R::KPointer}});
  ORegisterThreadMessage(gFillBuffersForTime.Name(), &Return,
                         {{"Value0", R::KInt32}, {"Value1", R::KInt32}, {"Flag", R::KInt8}});
  ORegisterThreadMessage("OEngine.DeleteThreadMessageList", &HandleDeleteThreadMessageList,
                         {{"List", R::KPointer}});
  ORegisterMessage(gUpdateStructureStatistics.Name(), {{"EngineId", R::KInt32},
                                                       {"Microseconds", R::KInt32},
                                                       {"Length", R::KInt32},
                                                       {"SampleRate", R::KInt32},
                                                       {"TotalSamples", R::KInt32}});
  ORegisterMessage(
      gLogAudioBufferTime.Name(),
      {{"HostTime", R::KDouble}, {"OutputTime", R::KDouble}, {"SampleTime", R::KInt32}});
  ORegisterMessage(gEngineStatistics.Name(), {{"EngineId", R::KInt32},
                                              {"Length", R::KInt32},
                                              {"Microseconds", R::KInt32},
                                              {"BeatTime", R::KDouble},
                                              {"TotalSamples", R::KInt32},
                                              {"SampleRate", R::KInt32},
                                              {"Values", R::KInt32, 3}});
  return true;
}();

} // namespace

void SendDecouple() {
  OSendThreadMessageSync(gDecouple, KGui, KAudioIdle, 0).Send();
}

void SendEncouple() {
  OSendThreadMessageSync(gEncouple, KGui, KAudioIdle, 0).Send();
}

void SendSetSampleRate(int32_t rate, int32_t size, bool shared) {
  if (shared) {
    OSendThreadMessage message(gSetSampleRate, KGui, KAudioIdle, 0);
    message.Body()->WriteInt32(rate).WriteInt32(size);
    message.Send();
    OWaitForThreadMessages(KGui, KAudioIdle);
    return;
  }
  OSendThreadMessageSync message(gSetSampleRate, KGui, KAudioIdle, 0);
  message.Body()->WriteInt32(rate).WriteInt32(size);
  message.Send();
}

void SendFillBuffersForTime() {
  OSendThreadMessageSync message(gFillBuffersForTime, KGui, KAudioIdle, 0);
  message.Body()->WriteInt32(0).WriteInt32(0).WriteInt8(0);
  message.Send();
}

void SendSetLatencies(float first, float second, float third) {
  OSendThreadMessage message(gSetLatencies, KGui, KAudio, 0);
  message.Body()->WriteFloat(first).WriteFloat(second).WriteFloat(third);
  message.Send();
}

void SendUpdateLatencies(OEngine& engine, int32_t input, int32_t output) {
  OSendThreadMessage message(gUpdateLatencies, KGui, KAudio, 0);
  message.Body()->WritePointer(&engine).WriteInt32(input).WriteInt32(output);
  message.Send();
}

void SendResetProcessors() {
  OSendThreadMessage(gResetProcessors, KGui, KAudio, 0).Send();
}

void KeepSetAudioBufferAllocator(OEngine& engine, OHandle* allocatorCell) {
  OLocalThreadMessage message(OMessageWrapper::SDefaultReallocator(), gSetAudioBufferAllocator);
  if (!message.Body())
    return;
  message.Body()->WritePointer(&engine).WriteHandle(allocatorCell);
  engine.KeepForStructureBegin(*message.Body());
}

void SendSongBeginUpdateStructure(uint64_t song) {
  OSendThreadMessageSync message(gSongBeginUpdateStructure, KAudio, KAudio, 1);
  message.Body()->WriteValue64(song);
  message.Send();
}

void SendUpdateStructureStatistics(int32_t engineId, int32_t microseconds, int32_t length,
                                   int32_t sampleRate, int32_t totalSamples) {
  OSendThreadMessage message(gUpdateStructureStatistics, KAudio, KGui, 0);
  message.Body()
      ->WriteInt32(engineId)
      .WriteInt32(microseconds)
      .WriteInt32(length)
      .WriteInt32(sampleRate)
      .WriteInt32(totalSamples);
  message.Send();
}

void SendLogAudioBufferTime(double hostTime, double outputTime, int32_t sampleTime) {
  OSendThreadMessage message(gLogAudioBufferTime, KAudio, KGui, 0);
  message.Body()->WriteDouble(hostTime).WriteDouble(outputTime).WriteInt32(sampleTime);
  message.Send();
}

void SendEngineStatistics(int32_t engineId, int32_t length, int32_t microseconds, double beatTime,
                          int32_t totalSamples, int32_t sampleRate, int32_t first, int32_t second,
                          int32_t third) {
  OSendThreadMessage message(gEngineStatistics, KAudio, KGui, 0);
  message.Body()
      ->WriteInt32(engineId)
      .WriteInt32(length)
      .WriteInt32(microseconds)
      .WriteDouble(beatTime)
      .WriteInt32(totalSamples)
      .WriteInt32(sampleRate)
      .WriteInt32(first)
      .WriteInt32(second)
      .WriteInt32(third);
  message.Send();
}

} // namespace kestrix
