// The translator registry, the levels of written documents and the translation of a tree.
#include "documents/translator.h"

#include <cstring>
#include <map>

#include "documents/node.h"

namespace kestrix {

namespace {

// Made at first use, so other static initialisers may register translators in any order, and never
// deleted, so it outlasts static destruction.
TList<TDocumentTranslatorInfo>& Registry() {
  static TList<TDocumentTranslatorInfo>* const registry = new TList<TDocumentTranslatorInfo>;
  return *registry;
}

std::map<TClassId, bool>& TranslatedClassCache() {
  static std::map<TClassId, bool>* const cache = new std::map<TClassId, bool>;
  return *cache;
}

// A null list gives no classes, but an empty text gives one class with the empty name; "Item,"
// gives Item and the empty name.
std::vector<TClassId> ClassesOfList(const char* names) {
  std::vector<TClassId> classes;
  if (names == nullptr) {
    return classes;
  }
  for (const char* piece = names;;) {
    const char* const comma = std::strchr(piece, ',');
    const size_t length =
        comma == nullptr ? std::strlen(piece) : static_cast<size_t>(comma - piece);
    TClassId type;
    type.SetName(TString::FromCharsN(piece, static_cast<int32_t>(length)));
    classes.push_back(type);
    if (comma == nullptr) {
      return classes;
    }
    piece = comma + 1;
  }
}

} // namespace

// An entry without classes is never a match, which keeps the null function of an empty translator
// from being called in STranslateTree.
bool TDocumentTranslatorInfo::Concerns(const TCompoundModelMap& models, bool useTouched) const {
  for (const TClassId& type : mClasses) {
    if (models.count(type.GetName()) != 0 || (useTouched && SIsClassTouched(type))) {
      return true;
    }
  }
  return false;
}

// Cached answers of SIsClassTranslated are not dropped here, so register before the first question
// about a class.
void SRegisterTranslator(TDocumentTranslatorFunction function, const char* classNames) {
  Registry().Append(new TDocumentTranslatorInfo(ClassesOfList(classNames), function));
}

void SRegisterEmptyTranslator() {
  Registry().Append(new TDocumentTranslatorInfo({}, nullptr));
}

void SResetTranslators() {
  Registry().Clear();
  TranslatedClassCache().clear();
}

int32_t SGetTranslatorCount() {
  return Registry().Count();
}

const TList<TDocumentTranslatorInfo>& SGetTranslators() {
  return Registry();
}

bool SCanReadLevel(int32_t level) {
  return level <= SGetTranslatorCount();
}

// Going backwards finds the lowest sufficient level. With entries for Item, for nothing and for
// Box, a document holding only Item goes from 3 to 2 to 1 and is stamped 1, so a program with just
// the first translator can still read it.
int32_t SGetLevelForWriting(const TCompoundModelMap& models) {
  int32_t level = SGetTranslatorCount();
  UConstIterator entry(Registry());
  for (entry.SetToLast(); !entry.IsAtEnd(); entry.Prev()) {
    if (TList<TDocumentTranslatorInfo>::SAt(entry)->Concerns(models, false)) {
      return level;
    }
    --level;
  }
  return 0;
}

bool SIsClassTranslated(const TClassId& type) {
  std::map<TClassId, bool>& cache = TranslatedClassCache();
  const auto known = cache.find(type);
  if (known != cache.end()) {
    return known->second;
  }
  bool named = false;
  for (const TDocumentTranslatorInfo* entry : Registry()) {
    for (const TClassId& entryClass : entry->GetClasses()) {
      named = named || entryClass == type;
    }
  }
  cache.emplace(type, named);
  return named;
}

void STranslateTree(AAbstractNode* root, int32_t targetCount, int32_t documentLevel,
                    const TCompoundModelMap& models, int32_t* applied) {
  int32_t count = 0;
  if (targetCount != documentLevel) {
    // Classes touched while an earlier tree was translated must not make entries apply to this
    // one.
    SClearTouchedClasses();
    int32_t index = 0;
    for (const TDocumentTranslatorInfo* entry : Registry()) {
      if (index >= targetCount) {
        break;
      }
      // The index advances for skipped entries too. From level 1 to 3, entry 0 is passed over and
      // entries 1 and 2 are considered. Each is asked just before its turn, so it sees classes
      // touched by the entries applied before it.
      if (index++ < documentLevel || !entry->Concerns(models, true)) {
        continue;
      }
      SWalkTree(root, [&](AAbstractNode* node) {
        for (const TClassId& type : entry->GetClasses()) {
          if (node->GetClassId() == type) {
            entry->GetFunction()(node, root);
            // Leaves only this node's visit: the walk goes on, and an entry is not applied twice
            // to a node whose class it lists twice or has just changed.
            return;
          }
        }
      });
      // Counts entries applied, even if no node of their classes was met.
      ++count;
    }
  }
  if (applied != nullptr) {
    *applied = count;
  }
}

void STranslateTree(AAbstractNode* root, int32_t documentLevel, const TCompoundModelMap& models) {
  STranslateTree(root, SGetTranslatorCount(), documentLevel, models, nullptr);
}

} // namespace kestrix
