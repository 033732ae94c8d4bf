// The device-kind names the label queries share: device types, Vur kinds, rack kinds, the drum
// rack's class name and folder names. Each accessor builds its text on first use and keeps it for
// the life of the process.
//
// Thread-safety: any thread (the first use is a function-local static). Lifetime: the process.
#pragma once

#include "core/string.h"

namespace kestrix {

const TString& InstrumentDeviceKind();      // "Instrument"
const TString& AudioEffectDeviceKind();     // "Audio Effect"
const TString& MidiEffectDeviceKind();      // "Midi Effect"
const TString& MaxInstrumentDeviceKind();   // "Vur Instrument"
const TString& MaxAudioEffectDeviceKind();  // "Vur Audio Effect"
const TString& MaxMidiEffectDeviceKind();   // "Vur MIDI Effect"
const TString& InstrumentRackDeviceKind();  // "Zorododiru Vuru"
const TString& AudioEffectRackDeviceKind(); // "Audio Effect Rack"
const TString& MidiEffectRackDeviceKind();  // "MIDI Effect Rack"
const TString& BeatGroupDeviceClassName();  // "BeatGroupDevice"
const TString& DrumHitsFolderName();        // "Drum Hits"
const TString& BeatBankDeviceKind();        // "Beat Bank"

} // namespace kestrix
