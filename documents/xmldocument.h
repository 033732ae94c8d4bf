// The XML form of compounds: the members of a compound as XML (ACompound::WriteXml), the save of
// a whole document (ACompound::SaveXmlStream) and the record of classes the current schema lacks.
//
//   document->SaveXmlStream(file, 6);   // gzip level 6; 0 writes plain XML
//
// A document names its elements after the classes and members of the current schema, so every
// class written is checked against it: the classes it lacks are collected while the document is
// written, logged on channel "Schema" and reported once in a message box after the save (the
// document stays written). Process-wide and unguarded, like the current schema: used by the thread
// that saves documents.
#pragma once

#include <set>

#include "core/string.h"
#include "documents/classid.h"

namespace kestrix {

// Adds the class's name to the classes missing from the schema when the current schema has no
// class model of that name; a registered list class is never missing (lists are read without one).
void NoteClassForSchema(const TClassId& type);
// The classes missing from the schema noted since the last XML save began, in ascending order.
const std::set<TString>& GetClassesMissingFromSchema();

} // namespace kestrix
