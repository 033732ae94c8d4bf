// The models section of the binary form, a reader's model of a class and the class dump's class
// section.
#include "documents/storedmodels.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/processhooks.h"
#include "documents/binstream.h"
#include "documents/classdata.h"
#include "documents/documenttexts.h"
#include "documents/textstream.h"

namespace kestrix {

// Saves the class models of a binary document, reads them back, and looks up a class's model in
// the document's map or in the class registry. Writing and reading must stay mirrors: a class id,
// then one integer that is either the member count or, in place of any members, the model's kind.
// Reading fills a map keyed by class name, which the lookup later searches, and ties stored
// members to registered ones where they match. The class dump needs no document models and walks
// the registry alone.
void WriteModels(ABinStream& stream, const TCompoundModelMap& models) {
  // In class-id order, so that equal documents are equal bytes.
  std::vector<const ACompoundModel*> ordered;
  for (const auto& entry : models) {
    ordered.push_back(entry.second.Get());
  }
  std::sort(ordered.begin(), ordered.end(), [](const ACompoundModel* a, const ACompoundModel* b) {
    return a->GetClass() < b->GetClass();
  });
  stream.WriteInt32(static_cast<int32_t>(ordered.size()));
  for (const ACompoundModel* model : ordered) {
    stream.WriteClassId(model->GetClass());
    if (model->GetKind() != KKindCompound) {
      stream.WriteInt32(model->GetKind());
      continue;
    }
    stream.WriteInt32(model->GetMembers().Count());
    for (const AComponentModel* member : model->GetMembers()) {
      stream.WriteString(member->GetName());
      stream.WriteClassId(member->GetClass());
    }
  }
}

// A negative integer after the class id is taken as the model's kind and no members follow it;
// zero gives a compound model without members. A throw midway leaves the models read so far in the
// map.
void ReadModels(ABinStream& stream, TCompoundModelMap& models) {
  int32_t count = 0;
  stream.ReadInt32(count);
  for (int32_t i = 0; i < count; ++i) {
    CallProgressHook();
    TClassId type;
    stream.ReadClassId(type);
    int32_t members = 0;
    stream.ReadInt32(members);
    TPtr<ACompoundModel> model(
        new ACompoundModel(type, TString(), members < 0 ? members : KKindCompound));
    // A stored member that the registered class still has takes the registered name's text (and
    // class id, when equal), so that matching the tree's members to the class compares pointers.
    const TClassData* const record = members > 0 ? TClassData::SFind(type) : nullptr;
    for (int32_t m = 0; m < members; ++m) {
      TString name;
      stream.ReadString(name);
      const AComponentData* const registered =
          record != nullptr ? record->FindMember(name) : nullptr;
      if (registered != nullptr) {
        name = registered->GetName();
      }
      TClassId memberType;
      stream.ReadClassId(memberType);
      // Renaming has to come before the comparison below: a member stored as "MidiIO" can equal a
      // registered "LMidiIO" only once it is renamed.
      if (stream.GetFormatVersion() == 1) {
        memberType = RenameOldClass(memberType);
      }
      if (registered != nullptr && registered->GetClass() == memberType) {
        memberType = registered->GetClass();
      }
      model->AppendMember(
          new AComponentModel(name, TString(), memberType, TClassId(), KTypeCodeFromDocument));
    }
    if (!models.try_emplace(type.GetName(), model).second) {
      stream.ThrowCorrupt(TString("Compound model for class ") + type.GetName() + " found twice");
    }
  }
}

TClassId RenameOldClass(const TClassId& type) {
  static const char* const renames[][2] = {
      {"AudioInOut", "LAudioInOut"}, {"MidiInOut", "LMidiInOut"}, {"MidiIO", "LMidiIO"}};
  for (const auto& rename : renames) {
    if (type.GetName() == rename[0]) {
      TClassId renamed = type;
      renamed.SetNameOnly(TString(rename[1]));
      return renamed;
    }
  }
  return type;
}

// The registry is no fallback for a document's map: a class the map lacks is an error even when it
// is registered. The caller gets a bare pointer, so the map must outlive its use.
ACompoundModel* GetCompoundModel(const TString& className, const TCompoundModelMap* models,
                                 AStreamDevice* device) {
  if (models == nullptr) {
    const TClassData* const record = TClassData::SFindByName(className);
    return record == nullptr ? nullptr : record->GetModel();
  }
  const auto found = models->find(className);
  if (found == models->end()) {
    RaiseDocumentCorrupt(device, TString("Missing compound model for class \"") + className + "\"");
  }
  return found->second.Get();
}

void WriteClassHierarchy(ATextStream& stream, const TBaseTypeList<TClassId>& classes) {
  std::map<TClassId, TClassId> parents;
  for (const auto* node : classes) {
    for (const TClassData* record = TClassData::SFind(node->Value()); record != nullptr;) {
      // The entry is made before the root test, so a root, which is its own parent, still gets its
      // line. Stopping at a known class loses nothing, as its ancestors were recorded when it was
      // first met: after C, B and A, a class D below B adds only D.
      if (!parents.try_emplace(record->GetClassId(), record->GetParent()->GetClassId()).second ||
          record->GetParent() == record) {
        break;
      }
      record = record->GetParent();
    }
  }
  const char lineFeed = '\n';
  for (const auto& [type, parent] : parents) {
    stream.PutText(TString("A") + type.GetName() + ": A" + parent.GetName());
    stream.GetDevice()->Write(&lineFeed, 1);
  }
}

} // namespace kestrix
