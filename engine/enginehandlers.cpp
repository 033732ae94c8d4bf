// The default handlers of the engine root's thread messages, which call the engine's own
// operations, and the declaration of every engine-root message with its handler.
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/audio/audiobufferallocator.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/messageslot.h"

namespace kestrix {
namespace {

// Serves several types and reads none of their fields, so the raw body: nothing is checked unused.
void Return(OMessageBody*) {}

// OEngine.OSetSampleRate has no engine field, so the handler asks for the current engine; when
// SCurrent gives null, the new rate and size are dropped.
void HandleSetSampleRate(const OEngineOSetSampleRate& message) {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->ApplySampleRateAndBufferSize(message.sampleRate, message.bufferSize);
}

// The engine gets a pointer into the message's own array of three floats, which is valid only as
// long as the message is.
void HandleSetLatencies(const OEngineOSetLatencies& message) {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->ApplyLatencies(message.latencies.data());
}

void HandleUpdateLatencies(const OEngineUpdateLatencies& message) {
  if (message.engine)
    message.engine->ApplyUpdateLatencies(message.inputLatency, message.outputLatency);
}

void HandleSetAudioBufferAllocator(const OEngineSetAudioBufferAllocator& message) {
  // The cast gives null both for a missing object and for one of another type. Either way the test
  // below leaves the installed allocator in place, so this message can't take an allocator away.
  auto* const allocator =
      dynamic_cast<OAudioBufferAllocator*>(OHandleObject::SReadLive(message.allocator));
  if (message.engine && allocator)
    message.engine->AudioBuffers().Set(allocator);
}

// Turns the message into an OEngine::TStructure: handle cells are read into objects here, the
// other fields are copied as they come. The structure is a local and ends with this call.
void HandleUpdateStructureBegin(const OUpdateStructureBegin& message) {
  OEngine::TStructure structure;
  // What SReadLive gives is stored without a test, so a null entry reaches BeginUpdateStructure as
  // null.
  for (size_t i = 0; i < message.callLists.size(); ++i)
    structure.callLists[i] = OHandleObject::SReadLive(message.callLists[i]);
  structure.resetCallList = OHandleObject::SReadLive(message.resetCallList);
  structure.sampleRateListener = message.sampleRateListener;
  structure.maxBufferSizeCallList = OHandleObject::SReadLive(message.maxBufferSizeCallList);
  structure.inputProcessor = message.inputProcessor;
  structure.outputProcessor = message.outputProcessor;
  structure.song = message.song;
  structure.userValue = message.userValue;
  structure.inputLatency = message.inputLatency;
  structure.outputLatency = message.outputLatency;
  if (message.engine)
    message.engine->BeginUpdateStructure(structure);
}

// Nothing here checks that a begin was handled first; that order rests on the sender.
void HandleUpdateStructureEnd(const OUpdateStructureEnd& message) {
  if (message.engine)
    message.engine->EndUpdateStructure();
}

void HandleResetProcessors(const OEngineResetProcessors&) {
  if (OEngine* const engine = OEngine::SCurrent())
    engine->RunResetCallList();
}

void HandleSetExternSyncOn(const OSetExternSyncOnCommand& message) {
  if (message.engine)
    message.engine->SetExternSyncOn(message.on);
}

// A cell that names nothing live drops the message; a null one takes the controller away.
void HandleSetSyncController(const OEngineSetTivoraSyncController& message, bool named) {
  // `named` is tested before the cell is used, because a cell that names nothing live must not be
  // taken for the null that removes the controller.
  if (!named || !message.engine)
    return;
  OHandle* const cell = message.controllerCell;
  auto* const controller = dynamic_cast<IEngineSyncController*>(OHandleObject::SReadLive(cell));
  // A null cell gets past this line with a null controller, which clears the installed one. A
  // non-null cell whose object is gone or isn't an IEngineSyncController stops here, and the
  // installed controller stays.
  if (cell && !controller)
    return;
  message.engine->SetSyncController(controller);
}

// With no controller installed the switch is dropped and not kept, so a controller installed later
// doesn't learn of it from here.
void HandleSetSyncOn(const OEngineSetTivoraSyncOn& message) {
  if (message.engine && message.engine->SyncController())
    message.engine->SyncController()->SetOn(*message.engine, message.on);
}

void HandleSyncForceBeatTime(const OEngineTivoraSyncForceBeatTime& message) {
  if (message.engine && message.engine->SyncController())
    message.engine->SyncController()->ForceBeatTime();
}

// Spent lists are emptied where they are flushed, so no list is ever handed over; an address
// read from a queue is never freed.
void HandleDeleteThreadMessageList(OMessageBody*) {
  static TLogOnce refused;
  refused.Log("OEngine.DeleteThreadMessageList names no list handed over; dropped");
}

// Initialising this constant runs the lambda, which makes the declarations as a side effect;
// nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool gDeclared = [] {
  // A handler passed as an argument takes the raw OMessageBody; one given as a template argument
  // takes the typed message.
  ODeclareMessage<OEngineDecouple>(&Return);
  ODeclareMessage<OEngineOSetSampleRate, &HandleSetSampleRate>();
  ODeclareMessage<OEngineEncouple>(&Return);
  ODeclareMessage<OEngineOSetLatencies, &HandleSetLatencies>();
  ODeclareMessage<OEngineUpdateLatencies, &HandleUpdateLatencies>();
  ODeclareMessage<OEnginePrepareUpdateStructure>(&Return);
  ODeclareMessage<OEngineSetAudioBufferAllocator, &HandleSetAudioBufferAllocator>();
  ODeclareMessage<OUpdateStructureBegin, &HandleUpdateStructureBegin>();
  ODeclareMessage<OSongBeginUpdateStructure>(&Return);
  ODeclareMessage<OUpdateStructureEnd, &HandleUpdateStructureEnd>();
  ODeclareMessage<OEngineResetProcessors, &HandleResetProcessors>();
  ODeclareMessage<OReWireMidiInMainProcessorAllowMidiInput>(&Return);
  ODeclareMessage<OSetExternSyncOnCommand, &HandleSetExternSyncOn>();
  ODeclareMessage<OEngineSetTivoraSyncController, &HandleSetSyncController>();
  ODeclareMessage<OEngineSetTivoraSyncOn, &HandleSetSyncOn>();
  ODeclareMessage<OEngineTivoraSyncForceBeatTime, &HandleSyncForceBeatTime>();
  ODeclareMessage<OFillBuffersForTimeCommand>(&Return);
  ODeclareMessage<OEngineDeleteThreadMessageList>(&HandleDeleteThreadMessageList);
  ODeclareMessage<ORootUnitUpdateStructureStatistics>();
  ODeclareMessage<OMidiJitterLogAudioBufferTime>();
  ODeclareMessage<ORootUnitEngineStatistics>();
  // The three reports were declared just above without a handler, so theirs is bound here, after
  // the declaration.
  OBindMessageHandler<ORootUnitUpdateStructureStatistics>(&OIgnoreMessage);
  OBindMessageHandler<OMidiJitterLogAudioBufferTime>(&OIgnoreMessage);
  OBindMessageHandler<ORootUnitEngineStatistics>(&OIgnoreMessage);
  return true;
}();

} // namespace

} // namespace kestrix
