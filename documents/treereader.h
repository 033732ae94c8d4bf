// Reading documents into the abstract document tree (documents/node.h), and the building of
// objects from a tree (`ACompound::ReadFromNode`).
//
// The body of a binary document becomes a tree guided by the compound models the document stores
// about its classes; arrays whose element class no translator names keep their elements as raw
// data (LAbstractCompactArray). A document older than the program's translators is translated
// before the tree is handed back (documents/translator.h).
//
//   TDocumentReadingScope reading(device, stream.Get(), false);      // before any node reference
//   TPtr<AAbstractNode> root = SReadTree(*stream, rootClass, level, true, &models);
//
// Every entry runs inside a document-reading scope opened by its caller, which drops the tree
// before the scope ends. Values nested deeper than AStream::KMaxNesting levels are
// "sErrorDocumentCorrupt". Thread-safety: none; the thread that reads the document.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/model.h"

namespace kestrix {

class AAbstractNode;
class ABinStream;
class AStream;
class AStreamDevice;

// The tree of a document body: the newer-version error for a level above the translator count;
// the root (null when the root is a skipped array), translated from the level when asked.
TPtr<AAbstractNode> SReadTree(ABinStream& stream, const TClassId& rootClass, int32_t level,
                              bool translate, const TCompoundModelMap* models);
// The node of one stored value of the class, or null for an array while arrays are skipped.
TPtr<AAbstractNode> SReadNode(ABinStream& stream, const TClassId& type,
                              const TCompoundModelMap* models);
// The tree of a stored document of any form on the device: gzip (through a gzip device on the
// same file, one layer only), binary, XML; null for any other first bytes (the text form).
TPtr<AAbstractNode> SReadAnyDocumentTree(AStreamDevice* device, bool compoundToolMode,
                                         bool translate, int32_t* level, TCompoundModelMap& models);
// The tree of an XML document on the device, read from its first byte; `level` and `creator`
// (each may be null) receive the document's translation level and its "Creator".
TPtr<AAbstractNode> ReadXmlDocumentTree(AStreamDevice* device, bool translate, int32_t* level,
                                        TCompoundModelMap& models, TString* creator);
// SReadAnyDocumentTree with translation and a table of its own.
TPtr<AAbstractNode> SReadDocumentTree(AStreamDevice* device, bool compoundToolMode);

// The binary document header after the magic: byte-order mark, format version (the newer-version
// error outside 1..4), the translation level from format 2 on; sets the stream's byte order and
// format version. Returns the level.
int32_t ReadBinaryDocumentHeader(AStream& stream);

} // namespace kestrix
