// The models a binary document stores, as the class registry and the binary stream see them:
// the models section of the binary form, the model of a class for a reader, and the class section
// of the class dump.
//
//   TCompoundModelMap models;
//   ReadModels(stream, models);   // each stored model, member names shared with the registry's
//
// Thread-safety: the functions keep no state; the registry is read by one thread at a time.
#pragma once

#include "core/string.h"
#include "documents/classid.h"
#include "documents/model.h"

namespace kestrix {

class ABinStream;
class AStreamDevice;
class ATextStream;
template <class T> class TBaseTypeList;

// The models section of the binary form: the count, then each model's class id, its kind when
// not 0, else its member count and each member's name and class id.
void WriteModels(ABinStream& stream, const TCompoundModelMap& models);
// Reads a models section into the map; a class named twice is "sErrorDocumentCorrupt". In a
// format-1 document the member classes pass RenameOldClass.
void ReadModels(ABinStream& stream, TCompoundModelMap& models);
// "AudioInOut", "MidiInOut" and "MidiIO" become "LAudioInOut", "LMidiInOut" and "LMidiIO".
TClassId RenameOldClass(const TClassId& type);
// The document's model of the class (missing: "Missing compound model for class "$1""), or,
// without document models, the registered class's current model (null when unknown).
ACompoundModel* GetCompoundModel(const TString& className, const TCompoundModelMap* models,
                                 AStreamDevice* device);

// The class section of the class dump: every given class and its ancestors, ordered by class id,
// one line "A<class>: A<parent>" each.
void WriteClassHierarchy(ATextStream& stream, const TBaseTypeList<TClassId>& classes);

} // namespace kestrix
