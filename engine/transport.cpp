// The thread messages that carry the engine's transport commands to the audio thread: their
// handlers, which hand them to the engine's transport, and their senders.
#include "engine/transport.h"

#include <cfloat>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {
namespace {

// A command's signature (its numerator, denominator and origin).
template <class Message> OTimeSignatureRecord SignatureOf(const Message& message) {
  // The bar count and limit keep their defaults, 0 and no limit, as not every command that comes
  // through here carries them.
  OTimeSignatureRecord signature;
  signature.numerator = message.numerator;
  signature.denominator = message.denominator;
  signature.origin = message.origin;
  return signature;
}

// Calls `apply` with the command's engine when it names this process's engine.
template <class Message, class Apply> void Handle(const Message& message, Apply apply) {
  // A message without an engine is dropped without a word. The message is handed on to `apply`, so
  // the handlers' lambdas need no captures.
  if (message.engine)
    apply(*message.engine, message);
}

void HandleSetTempo(const OSetTempoCommand& command) {
  Handle(command, [](OEngine& engine, const OSetTempoCommand& message) {
    // Both tempos arrive in one message, so the transport takes them in a single step.
    engine.Transport().ApplyTempo(message.baseTempo, message.effectiveTempo);
  });
}

void HandleSetTimeSignature(const OSetTimeSignatureCommand& command) {
  Handle(command, [](OEngine& engine, const OSetTimeSignatureCommand& message) {
    OTimeSignatureRecord signature = SignatureOf(message);
    // SignatureOf leaves the bar count at 0, so it is filled in here before the transport sees the
    // record.
    signature.barCount = message.barCount;
    engine.Transport().ApplyTimeSignature(signature);
  });
}

void HandleSetPlaying(const OSetPlayingCommand& command) {
  Handle(command, [](OEngine& engine, const OSetPlayingCommand& message) {
    engine.Transport().ApplyPlaying(message.playing, message.stopPress, message.quantised);
  });
}

void HandleScheduleJump(const OEngineScheduleBeatTimeJump& command) {
  Handle(command, [](OEngine& engine, const OEngineScheduleBeatTimeJump& message) {
    // The quantised flag travels as an integer and becomes a bool again here. The signature is
    // passed on unchecked, so the invalid parts that SendBeatTimeJump sends reach the transport as
    // they are.
    engine.Transport().ScheduleBeatTimeJump(message.beat, message.quantised != 0,
                                            message.quantisationIndex, SignatureOf(message),
                                            message.applyQuantisation);
  });
}

// Serves several types and reads none of their fields, so the raw body: nothing is checked unused.
void Nothing(OMessageBody*) {}

void HandleSetStartBeatTime(const OSetStartBeatTimeCommand& command) {
  Handle(command, [](OEngine& engine, const OSetStartBeatTimeCommand& message) {
    engine.Transport().ApplyStartBeatTime(message.startBeatTime);
  });
}

void HandleSetLoopOn(const OSetLoopOnCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopOnCommand& message) {
    engine.Transport().ApplyLoopOn(message.on);
  });
}

void HandleSetLoopStart(const OSetLoopStartCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopStartCommand& message) {
    engine.Transport().ApplyLoopStart(message.start);
  });
}

void HandleSetLoopLength(const OSetLoopLengthCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopLengthCommand& message) {
    engine.Transport().ApplyLoopLength(message.length);
  });
}

void HandleSetLoopStartAndLength(const OSetLoopStartAndLengthCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopStartAndLengthCommand& message) {
    // Start and length change in one call. Moving a loop from 0, length 4, to 8, length 2, by two
    // separate commands would pass through a loop from 8 to 12.
    engine.Transport().ApplyLoopStartAndLength(message.start, message.length);
  });
}

void HandleSetPlaySelection(const OSetPlaySelectionCommand& command) {
  Handle(command, [](OEngine& engine, const OSetPlaySelectionCommand& message) {
    // The selection is given by its start and end, not by a start and a length as the loop is.
    engine.Transport().ApplyPlaySelection(message.playing, message.start, message.end);
  });
}

void HandleSetSessionOverdub(const OEngineSetSessionOverdub& command) {
  Handle(command, [](OEngine& engine, const OEngineSetSessionOverdub& message) {
    engine.Transport().ApplySessionOverdub(message.value);
  });
}

void HandleSetArrangementOverdub(const OEngineSetArrangementOverdub& command) {
  Handle(command, [](OEngine& engine, const OEngineSetArrangementOverdub& message) {
    engine.Transport().ApplyArrangementOverdub(message.value);
  });
}

// Runs during static initialisation, and the returned true only gives the lambda a value to
// initialise with. A new command needs a line here besides its handler and its sender.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OSetTempoCommand, &HandleSetTempo>();
  ODeclareMessage<OSetTimeSignatureCommand, &HandleSetTimeSignature>();
  ODeclareMessage<OSetPlayingCommand, &HandleSetPlaying>();
  ODeclareMessage<OEngineScheduleBeatTimeJump, &HandleScheduleJump>();
  // Nothing takes the raw message body instead of a typed command, so it is passed as an argument,
  // not as a template parameter like the typed handlers.
  ODeclareMessage<OEngineRelativeBeatTimeJump>(&Nothing);
  ODeclareMessage<OEngineStopScrubbing>(&Nothing);
  ODeclareMessage<OSetStartBeatTimeCommand, &HandleSetStartBeatTime>();
  ODeclareMessage<OSetLoopOnCommand, &HandleSetLoopOn>();
  ODeclareMessage<OSetLoopStartCommand, &HandleSetLoopStart>();
  ODeclareMessage<OSetLoopLengthCommand, &HandleSetLoopLength>();
  ODeclareMessage<OSetLoopStartAndLengthCommand, &HandleSetLoopStartAndLength>();
  ODeclareMessage<OSetPlaySelectionCommand, &HandleSetPlaySelection>();
  ODeclareMessage<OEngineSetSessionOverdub, &HandleSetSessionOverdub>();
  ODeclareMessage<OEngineSetArrangementOverdub, &HandleSetArrangementOverdub>();
  return true;
}();

// A synchronous command from the calling thread to the audio thread; a lost one is logged.
template <class Message> void SendSync(const Message& message) {
  // The sender's thread kind is looked up on each call, so these senders are not tied to one
  // thread as those through SendFromGui are.
  OSendCommand<OSendThreadMessageSync>(message, GetCurrentThreadKind(), KAudio, 0);
}

// A command from the GUI thread to the audio thread, not waited for; a lost one is logged.
template <class Message> void SendFromGui(const Message& message) {
  // The sender is given as the GUI thread without a check, so callers must be on it. As nothing is
  // waited for, the transport may still hold the old state when the call returns.
  OSendCommand(message, KGui, KAudio, 0);
}

} // namespace

void SendSetTempo(OEngine& engine, float base, float effective) {
  SendSync(OSetTempoCommand{.engine = &engine, .baseTempo = base, .effectiveTempo = effective});
}

void SendSetTimeSignature(OEngine& engine, const OTimeSignatureRecord& signature) {
  // The record's limit is not sent; the handler builds its record with no limit. Designated
  // initialisers must follow the order in which the command declares its fields, here and in the
  // other senders.
  SendSync(OSetTimeSignatureCommand{.engine = &engine,
                                    .numerator = signature.numerator,
                                    .denominator = signature.denominator,
                                    .origin = signature.origin,
                                    .barCount = signature.barCount});
}

void SendSetSignatureNumerator(OEngine& engine, int32_t numerator) {
  // The command carries a whole signature, so the current one is read first and only the numerator
  // replaced; origin and bar count go back as they were. From 3/4, a numerator of 6 sends 6/4.
  OTimeSignatureRecord signature = engine.DomainManager().GetTimeSignature();
  signature.numerator = numerator;
  SendSetTimeSignature(engine, signature);
}

void SendSetSignatureDenominator(OEngine& engine, int32_t denominator) {
  // Works as for the numerator. As each send is synchronous, the two can be called in turn: 3/4
  // with numerator 6 and then denominator 8 passes through 6/4 to 6/8.
  OTimeSignatureRecord signature = engine.DomainManager().GetTimeSignature();
  signature.denominator = denominator;
  SendSetTimeSignature(engine, signature);
}

void SendSetPlaying(OEngine& engine, bool playing, bool press, bool quantised) {
  // The three flags go out together, so the transport gets the new state and the way it was asked
  // for in one call.
  SendSync(OSetPlayingCommand{
      .engine = &engine, .playing = playing, .stopPress = press, .quantised = quantised});
}

void SendScheduleBeatTimeJump(OEngine& engine, double beat, bool quantised, int32_t index,
                              const OTimeSignatureRecord& signature, bool applyQuantisation) {
  // Only the numerator, denominator and origin of the signature travel; its bar count and limit
  // are left behind.
  SendSync(OEngineScheduleBeatTimeJump{.engine = &engine,
                                       .beat = beat,
                                       .quantised = quantised ? 1 : 0,
                                       .quantisationIndex = index,
                                       .numerator = signature.numerator,
                                       .denominator = signature.denominator,
                                       .origin = signature.origin,
                                       .applyQuantisation = applyQuantisation});
}

void SendBeatTimeJump(OEngine& engine, double beat) {
  // A plain jump has no quantisation and so no signature to give. Invalid parts and an origin of
  // DBL_MAX mark it as unset; a default record would read as a real 4/4 from beat 0.
  OTimeSignatureRecord unset;
  unset.numerator = KInvalidInt32;
  unset.denominator = KInvalidInt32;
  unset.origin = DBL_MAX;
  unset.barCount = 0;
  SendScheduleBeatTimeJump(engine, beat, false, 0, unset, false);
}

void SendSetLoopOn(OEngine& engine, bool on) {
  SendSync(OSetLoopOnCommand{.engine = &engine, .on = on});
}

void SendSetLoopStart(OEngine& engine, double start) {
  // Leaves the length alone, so the loop end moves along with the start. Use
  // SendSetLoopStartAndLength when both change.
  SendSync(OSetLoopStartCommand{.engine = &engine, .start = start});
}

void SendSetLoopLength(OEngine& engine, double length) {
  SendSync(OSetLoopLengthCommand{.engine = &engine, .length = length});
}

void SendSetLoopStartAndLength(OEngine& engine, double start, double length) {
  SendSync(OSetLoopStartAndLengthCommand{.engine = &engine, .start = start, .length = length});
}

void SendRelativeBeatTimeJump(OEngine& engine, double beats) {
  // Sends a distance in beats, not a target beat as SendBeatTimeJump does.
  SendFromGui(OEngineRelativeBeatTimeJump{.engine = &engine, .beats = beats});
}

void SendStopScrubbing(OEngine& engine) {
  SendFromGui(OEngineStopScrubbing{.engine = &engine});
}

void SendSetStartBeatTime(OEngine& engine, float beat) {
  // The beat is a float here, unlike the doubles of the other senders, so it holds about seven
  // significant digits: 16777217 becomes 16777216.
  SendFromGui(OSetStartBeatTimeCommand{.engine = &engine, .startBeatTime = beat});
}

void SendSetPlaySelection(OEngine& engine, bool playing, double start, double end) {
  // Under external sync nothing is sent and the caller is not told. The test is made here, before
  // sending; HandleSetPlaySelection does not repeat it.
  if (engine.IsExternSyncOn())
    return;
  SendFromGui(
      OSetPlaySelectionCommand{.engine = &engine, .playing = playing, .start = start, .end = end});
}

void SendSetSessionOverdub(OEngine& engine, uint8_t value) {
  // The value is passed through as a number, not reduced to 0 or 1, and reaches
  // ApplySessionOverdub that way.
  SendFromGui(OEngineSetSessionOverdub{.engine = &engine, .value = value});
}

void SendSetArrangementOverdub(OEngine& engine, uint8_t value) {
  SendFromGui(OEngineSetArrangementOverdub{.engine = &engine, .value = value});
}

} // namespace kestrix
