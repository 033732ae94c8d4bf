// The device-kind names, each built on first use.
#include "library/devicekinds.h"

namespace kestrix {

// Returns each label as a reference to one function-local static, so repeated calls give the same
// object and a static initialiser in another file can call these functions without depending on
// the order in which files are initialised.
const TString& InstrumentDeviceKind() {
  static const TString name("Instrument");
  return name;
}

const TString& AudioEffectDeviceKind() {
  static const TString name("Audio Effect");
  return name;
}

const TString& MidiEffectDeviceKind() {
  static const TString name("Midi Effect");
  return name;
}

const TString& MaxInstrumentDeviceKind() {
  static const TString name("Vur Instrument");
  return name;
}

const TString& MaxAudioEffectDeviceKind() {
  static const TString name("Vur Audio Effect");
  return name;
}

// "MIDI" is in capitals here, while the plain kind is spelled "Midi Effect", so this text can't be
// formed by putting "Vur " in front of that one.
const TString& MaxMidiEffectDeviceKind() {
  static const TString name("Vur MIDI Effect");
  return name;
}

const TString& InstrumentRackDeviceKind() {
  static const TString name("Zorododiru Vuru");
  return name;
}

const TString& AudioEffectRackDeviceKind() {
  static const TString name("Audio Effect Rack");
  return name;
}

const TString& MidiEffectRackDeviceKind() {
  static const TString name("MIDI Effect Rack");
  return name;
}

const TString& BeatGroupDeviceClassName() {
  static const TString name("BeatGroupDevice");
  return name;
}

const TString& DrumHitsFolderName() {
  static const TString name("Drum Hits");
  return name;
}

const TString& BeatBankDeviceKind() {
  static const TString name("Beat Bank");
  return name;
}

} // namespace kestrix
