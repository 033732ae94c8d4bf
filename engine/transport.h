// The engine's transport commands as thread messages: the senders, which any thread may call
// (each message goes to the audio thread, KAudio), and the default handlers, which call the
// engine's audio-side operations (`OEngine::ApplyPlaying`, `OEngine::ScheduleBeatTimeJump`, ...,
// declared with the engine root and defined in transport.cpp).
//
//   SendSetPlaying(*engine, true, false, false);     // waits until the audio thread took it
//   SendSetSignatureNumerator(*engine, 7);           // 7/4 when the signature was 4/4
//
// A host takes commands over through the six transport hooks (`OEngine::SetTransportHooks`):
// start, stop, beat-time jump and loop on while the engine is online, time signature, tempo and
// the loop values always. Three stop presses, each within 3500 ms of the one before, run the
// triple-stop callbacks instead of the stop callbacks; presses are timed with the core's
// millisecond clock (its replaceable time source).
//
// "OEngine.RelativeBeatTimeJump" and "OEngine.StopScrubbing" are only sent: their handlers do
// nothing.
//
// Thread-safety: senders on any thread (the sender kind is the calling thread's, KGui where said);
// handlers and audio-side operations on the audio thread. Hooks and callbacks are process-wide and
// may be installed from any thread.
#pragma once

#include <cstdint>

#include "engine/time/timesignature.h"

namespace kestrix {

class OEngine;

// The stop presses that follow each other within this time count towards a triple stop.
inline constexpr int64_t KStopPressWindowMs = 3500;
inline constexpr int32_t KStopPressesForTriple = 3;
inline constexpr int32_t KStopCallbackSlots = 2;
inline constexpr int32_t KTripleStopCallbackSlots = 3;
// A stopped engine's quantised jump is scheduled this many beats beyond the later of the current
// and the target beat.
inline constexpr double KStoppedJumpDistance = 10000;

// Synchronous: the sender waits until the audio thread took the message.
void SendSetTempo(OEngine& engine, float base, float effective);
void SendSetTimeSignature(OEngine& engine, const OTimeSignatureRecord& signature);
// The reference domain's signature with only the numerator or the denominator replaced.
void SendSetSignatureNumerator(OEngine& engine, int32_t numerator);
void SendSetSignatureDenominator(OEngine& engine, int32_t denominator);
void SendSetPlaying(OEngine& engine, bool playing, bool press, bool quantised);
void SendScheduleBeatTimeJump(OEngine& engine, double beat, bool quantised, int32_t index,
                              const OTimeSignatureRecord& signature, bool applyQuantisation);
// A plain jump: not quantised, index 0, the unset signature, no quantisation applied.
void SendBeatTimeJump(OEngine& engine, double beat);
void SendSetLoopOn(OEngine& engine, bool on);
void SendSetLoopStart(OEngine& engine, double start);
void SendSetLoopLength(OEngine& engine, double length);
void SendSetLoopStartAndLength(OEngine& engine, double start, double length);

// From the GUI thread, not waited for.
void SendRelativeBeatTimeJump(OEngine& engine, double beats);
void SendStopScrubbing(OEngine& engine);
void SendSetStartBeatTime(OEngine& engine, float beat);
// Nothing is sent while the engine's external sync is on.
void SendSetPlaySelection(OEngine& engine, bool playing, double start, double end);
void SendSetSessionOverdub(OEngine& engine, uint8_t value);
void SendSetArrangementOverdub(OEngine& engine, uint8_t value);

} // namespace kestrix
