// Document translators: functions that rewrite the abstract document tree (documents/node.h) of
// an older document to the shape this program expects.
//
// Translator i (counting from 0) is the step from translation level i to i + 1. A document records
// the level it already reflects; reading applies, in registration order, every later translator
// that concerns a class of the document, including classes that an earlier translator brought
// into the tree.
//
//   void RenameSize(AAbstractNode* node, AAbstractNode*) { node->RenameMember("Size", "Length"); }
//   SRegisterTranslator(&RenameSize, "Item");   // at start-up: level 1 names class "Item"
//   SRegisterEmptyTranslator();                 // level 2 concerns no class
//
// The registry and the translated-class cache are process-wide, filled at start-up and kept until
// the process ends; entries are never removed one by one (SResetTranslators drops them all).
// Thread-safety: none; registration happens at start-up and documents are read on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/list.h"
#include "documents/classid.h"
#include "documents/model.h"

namespace kestrix {

class AAbstractNode;

// Called with a node of a named class and the root of its tree.
using TDocumentTranslatorFunction = void (*)(AAbstractNode* node, AAbstractNode* root);

// One registered translator: its classes in the order given, and its function (null for an
// empty translator).
class TDocumentTranslatorInfo : public TListable {
public:
  TDocumentTranslatorInfo(std::vector<TClassId> classes, TDocumentTranslatorFunction function)
      : mClasses(std::move(classes)), mFunction(function) {}

  const std::vector<TClassId>& GetClasses() const { return mClasses; }
  TDocumentTranslatorFunction GetFunction() const { return mFunction; }
  // Whether a class of the entry is named in the models, or (with useTouched) was brought into
  // the tree being translated.
  bool Concerns(const TCompoundModelMap& models, bool useTouched) const;

private:
  std::vector<TClassId> mClasses;
  TDocumentTranslatorFunction mFunction;
};

// Appends a translator for the comma-separated class names (null: none; pieces are not trimmed,
// an empty piece is the empty name).
void SRegisterTranslator(TDocumentTranslatorFunction function, const char* classNames);
// Appends an entry that raises the translator count and is never applied.
void SRegisterEmptyTranslator();
// Drops every entry and every cached answer, leaving the registry as static initialisation made
// it (a test program that registers anew; never while a document is read).
void SResetTranslators();
// The number of registered entries.
int32_t SGetTranslatorCount();
// The registered entries, in order.
const TList<TDocumentTranslatorInfo>& SGetTranslators();
// Whether a document of that translation level can be read (level <= the count).
bool SCanReadLevel(int32_t level);
// The level a binary document with these models is stamped with: the 1-based position of the
// last entry that names one of its classes, 0 when none does.
int32_t SGetLevelForWriting(const TCompoundModelMap& models);
// Whether a registered entry names the class (cached).
bool SIsClassTranslated(const TClassId& type);
// Applies the entries from the document level up to the target count to the tree; `applied`
// (may be null) receives the number of entries applied.
void STranslateTree(AAbstractNode* root, int32_t targetCount, int32_t documentLevel,
                    const TCompoundModelMap& models, int32_t* applied);
// The same up to the translator count.
void STranslateTree(AAbstractNode* root, int32_t documentLevel, const TCompoundModelMap& models);

} // namespace kestrix
