// The engine's transport commands as thread messages: the senders, which any thread may call
// (each message goes to the audio thread, KAudio), and the default handlers, which call the
// engine's transport on the audio side (`TEngineTransport`, `OEngine::Transport`).
//
//   SendSetPlaying(*engine, true, false, false);     // waits until the audio thread took it
//   SendSetSignatureNumerator(*engine, 7);           // 7/4 when the signature was 4/4
//
// "OEngine.RelativeBeatTimeJump" and "OEngine.StopScrubbing" are only sent: their handlers do
// nothing.
//
// Thread-safety: senders on any thread (the sender kind is the calling thread's, KGui where said);
// handlers on the audio thread.
#pragma once

#include <cstdint>

#include "engine/enginemessages.h"
#include "engine/time/timesignature.h"

namespace kestrix {

class OEngine;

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

// The transport commands to the audio thread; each names the engine it acts on.

// The base and effective tempo.
struct OSetTempoCommand {
  static constexpr const char* KName = "OSetTempoCommand";
  OLiveEngine engine{};
  float baseTempo = 0;
  float effectiveTempo = 0;
  static constexpr auto SFields() {
    using M = OSetTempoCommand;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember("BaseTempo", &M::baseTempo),
                      OMessageMember("EffectiveTempo", &M::effectiveTempo));
  }
};

// The time signature.
struct OSetTimeSignatureCommand {
  static constexpr const char* KName = "OSetTimeSignatureCommand";
  OLiveEngine engine{};
  int32_t numerator = 0;
  int32_t denominator = 0;
  double origin = 0;
  int32_t barCount = 0;
  static constexpr auto SFields() {
    using M = OSetTimeSignatureCommand;
    return std::tuple(
        OMessageMember("Engine", &M::engine), OMessageMember("Numerator", &M::numerator),
        OMessageMember("Denominator", &M::denominator), OMessageMember("Origin", &M::origin),
        OMessageMember("BarCount", &M::barCount));
  }
};

// Start or stop, by a stop press or not, quantised or not.
struct OSetPlayingCommand {
  static constexpr const char* KName = "OSetPlayingCommand";
  OLiveEngine engine{};
  bool playing = false;
  bool stopPress = false;
  bool quantised = false;
  static constexpr auto SFields() {
    using M = OSetPlayingCommand;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember<OMessageRegistry::KInt8>("Playing", &M::playing),
                      OMessageMember<OMessageRegistry::KInt8>("StopPress", &M::stopPress),
                      OMessageMember<OMessageRegistry::KInt8>("Quantised", &M::quantised));
  }
};

// A beat-time jump, quantised (1) or not (0) by the quantisation index, in the given signature
// (numerator, denominator, origin).
struct OEngineScheduleBeatTimeJump {
  static constexpr const char* KName = "OEngine.ScheduleBeatTimeJump";
  OLiveEngine engine{};
  double beat = 0;
  int32_t quantised = 0;
  int32_t quantisationIndex = 0;
  int32_t numerator = 0;
  int32_t denominator = 0;
  double origin = 0;
  bool applyQuantisation = false;
  static constexpr auto SFields() {
    using M = OEngineScheduleBeatTimeJump;
    return std::tuple(
        OMessageMember("Engine", &M::engine), OMessageMember("Beat", &M::beat),
        OMessageMember("Quantised", &M::quantised),
        OMessageMember("QuantisationIndex", &M::quantisationIndex),
        OMessageMember("Numerator", &M::numerator), OMessageMember("Denominator", &M::denominator),
        OMessageMember("Origin", &M::origin),
        OMessageMember<OMessageRegistry::KInt8>("ApplyQuantisation", &M::applyQuantisation));
  }
};

// Only sent: a jump by a number of beats.
struct OEngineRelativeBeatTimeJump {
  static constexpr const char* KName = "OEngine.RelativeBeatTimeJump";
  OLiveEngine engine{};
  double beats = 0;
  static constexpr auto SFields() {
    using M = OEngineRelativeBeatTimeJump;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Beats", &M::beats));
  }
};

// Only sent: the end of scrubbing.
struct OEngineStopScrubbing {
  static constexpr const char* KName = "OEngine.StopScrubbing";
  OLiveEngine engine{};
  static constexpr auto SFields() {
    using M = OEngineStopScrubbing;
    return std::tuple(OMessageMember("Engine", &M::engine));
  }
};

// The start beat time.
struct OSetStartBeatTimeCommand {
  static constexpr const char* KName = "OSetStartBeatTimeCommand";
  OLiveEngine engine{};
  float startBeatTime = 0;
  static constexpr auto SFields() {
    using M = OSetStartBeatTimeCommand;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember("StartBeatTime", &M::startBeatTime));
  }
};

// The loop on or off.
struct OSetLoopOnCommand {
  static constexpr const char* KName = "OSetLoopOnCommand";
  OLiveEngine engine{};
  bool on = false;
  static constexpr auto SFields() {
    using M = OSetLoopOnCommand;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember<OMessageRegistry::KInt8>("On", &M::on));
  }
};

// The loop start.
struct OSetLoopStartCommand {
  static constexpr const char* KName = "OSetLoopStartCommand";
  OLiveEngine engine{};
  double start = 0;
  static constexpr auto SFields() {
    using M = OSetLoopStartCommand;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Start", &M::start));
  }
};

// The loop length.
struct OSetLoopLengthCommand {
  static constexpr const char* KName = "OSetLoopLengthCommand";
  OLiveEngine engine{};
  double length = 0;
  static constexpr auto SFields() {
    using M = OSetLoopLengthCommand;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Length", &M::length));
  }
};

// The loop start and length.
struct OSetLoopStartAndLengthCommand {
  static constexpr const char* KName = "OSetLoopStartAndLengthCommand";
  OLiveEngine engine{};
  double start = 0;
  double length = 0;
  static constexpr auto SFields() {
    using M = OSetLoopStartAndLengthCommand;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Start", &M::start),
                      OMessageMember("Length", &M::length));
  }
};

// A play selection from start to end, playing or not.
struct OSetPlaySelectionCommand {
  static constexpr const char* KName = "OSetPlaySelectionCommand";
  OLiveEngine engine{};
  bool playing = false;
  double start = 0;
  double end = 0;
  static constexpr auto SFields() {
    using M = OSetPlaySelectionCommand;
    return std::tuple(OMessageMember("Engine", &M::engine),
                      OMessageMember<OMessageRegistry::KInt8>("Playing", &M::playing),
                      OMessageMember("Start", &M::start), OMessageMember("End", &M::end));
  }
};

// The session overdub flag.
struct OEngineSetSessionOverdub {
  static constexpr const char* KName = "OEngine.SetSessionOverdub";
  OLiveEngine engine{};
  uint8_t value = 0;
  static constexpr auto SFields() {
    using M = OEngineSetSessionOverdub;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Value", &M::value));
  }
};

// The arrangement overdub flag.
struct OEngineSetArrangementOverdub {
  static constexpr const char* KName = "OEngine.SetArrangementOverdub";
  OLiveEngine engine{};
  uint8_t value = 0;
  static constexpr auto SFields() {
    using M = OEngineSetArrangementOverdub;
    return std::tuple(OMessageMember("Engine", &M::engine), OMessageMember("Value", &M::value));
  }
};

} // namespace kestrix
