// Compound models: what a document stores about a class.
//
// An ACompoundModel describes one class: its class id, its external name (the alias, used as the
// XML element name), its kind (0 an ordinary compound, -1 a list, -2 a byte bag, -3 an array,
// which only readers meet) and, for an ordinary compound, the models of its saved members in
// member order. An AComponentModel describes one member: name, external name, class, the array
// translator of an array member, and the member's type code.
//
//   TPtr<ACompoundModel> model = new ACompoundModel(TClassId("Item"), TString(), KKindCompound);
//   model->AppendMember(new AComponentModel(TString("Size"), TString(), TClassId::SInt(),
//                                           TClassId(), KTypeCodeRegistered));
//
// The class registry builds the current model of every class once (documents/classdata.h);
// documents and schema files carry models of their own. Models are shared by counted references
// and are not changed once built. Thread-safety: none; one thread at a time.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"

namespace kestrix {

class AComponentData;
class AStream;
class AStreamDevice;
class TClassData;

// The kinds of a class and its model.
enum ECompoundKind : int32_t {
  KKindCompound = 0,
  KKindList = -1,
  KKindByteBag = -2,
  KKindArray = -3,
};

// The type codes of member models.
enum EMemberTypeCode : int32_t {
  // An array member translated by its array-translator class.
  KTypeCodeArrayWithTranslator = -3,
  // A member registered by a class of this system.
  KTypeCodeRegistered = -4,
  // A member model read from a document.
  KTypeCodeFromDocument = -5,
};

// The model of one member.
class AComponentModel : public TListable {
public:
  AComponentModel(const TString& name, const TString& externalName, const TClassId& type,
                  const TClassId& arrayTranslator, int32_t typeCode)
      : mName(name), mExternalName(externalName), mClass(type), mArrayTranslator(arrayTranslator),
        mTypeCode(typeCode) {}

  const TString& GetName() const { return mName; }
  const TString& GetExternalName() const { return mExternalName; }
  const TClassId& GetClass() const { return mClass; }
  const TClassId& GetArrayTranslator() const { return mArrayTranslator; }
  int32_t GetTypeCode() const { return mTypeCode; }

  // All five fields equal.
  bool operator==(const AComponentModel& other) const;

private:
  TString mName;
  TString mExternalName;
  TClassId mClass;
  TClassId mArrayTranslator;
  int32_t mTypeCode;
};

// The model of one class.
class ACompoundModel : public TListable {
public:
  ACompoundModel(const TClassId& type, const TString& externalName, int32_t kind)
      : mClass(type), mExternalName(externalName), mKind(kind) {}

  // Appends a member model (the model takes a reference).
  void AppendMember(AComponentModel* member) {
    mUniqueMemberNames = mUniqueMemberNames && FindMember(member->GetName()) == nullptr;
    mMembers.Append(member);
    mMembersFor = nullptr;
  }

  // The first member model with the internal name, or null.
  AComponentModel* FindMember(const TString& name) const;
  // The first member model whose external name (its internal name when it has none) is the name.
  AComponentModel* FindMemberByElementName(const TString& name) const;

  const TClassId& GetClass() const { return mClass; }
  const TString& GetExternalName() const { return mExternalName; }
  int32_t GetKind() const { return mKind; }
  const TList<AComponentModel>& GetMembers() const { return mMembers; }
  // Whether no two member models share a name (a document may store a model that repeats one).
  bool HasUniqueMemberNames() const { return mUniqueMemberNames; }
  // The members of the class that take the member models' values, in the models' order (null
  // where the class has no member of the name): found by name through `find` once and kept for
  // the next compound of the same class, as a document reads many compounds of one class from
  // one model. Used by the thread that holds the claim on document reading.
  template <class F>
  const std::vector<AComponentData*>& MembersOfClass(const TClassData& record, F&& find) const {
    if (mMembersFor == &record) {
      return mMembersOfClass;
    }
    mMembersOfClass.clear();
    for (const AComponentModel* stored : mMembers) {
      mMembersOfClass.push_back(find(stored->GetName()));
    }
    mMembersFor = &record;
    return mMembersOfClass;
  }

  // Equal class ids and external names, and equal member models pairwise in order; the kind is
  // not compared.
  bool operator==(const ACompoundModel& other) const;

private:
  TClassId mClass;
  TString mExternalName;
  int32_t mKind;
  TList<AComponentModel> mMembers;
  bool mUniqueMemberNames = true;
  // The class whose members MembersOfClass found last, and those members.
  mutable const TClassData* mMembersFor = nullptr;
  mutable std::vector<AComponentData*> mMembersOfClass;
};

// The models of a document by class name: what a reader found in a binary document, or what a
// writer collects for one.
using TCompoundModelMap = std::unordered_map<TString, TPtr<ACompoundModel>>;

// The class errors of the readers, all "sErrorDocumentCorrupt" with the device's display path.
[[noreturn]] void ThrowWrongClass(AStreamDevice* device, const TClassId& expected,
                                  const TClassId& found);
[[noreturn]] void ThrowUnknownClass(AStreamDevice* device, const TClassId& type);
[[noreturn]] void ThrowClassMismatch(AStream& stream, const TString& memberName,
                                     const TClassId& declared, const TClassId& found);

// Adds the decimal text of the value as the next argument of the formatter.
void AddInt64Argument(SFormat& format, int64_t value);
// Whether a document format version is one this system reads (1 to 4).
bool IsValidFormatVersion(int32_t version);
// The gzip level of XML documents: the level when it is not -1; else the option
// "XmlGzipCompression" (its first value, 6 when empty, clamped to 0..9), 6 without the option.
int32_t GetXmlGzipLevel(int32_t level);

} // namespace kestrix
