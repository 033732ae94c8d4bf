// The class registry: registration, the one-time initialisation, lookups and the schema of the
// build.
#include "documents/classdata.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/errorcommon.h"
#include "documents/schema.h"

namespace kestrix {
namespace {

// The longest class name the stored forms can hold (a length byte).
constexpr int32_t KMaxClassNameLength = 255;

// Head of the linked list of all records. It is null before the first record's constructor runs,
// whatever order the static objects of the source files are built in.
TClassData*& RegistrationHead() {
  static TClassData* head = nullptr;
  return head;
}

using TClassBucket = TBaseTypeList<TClassData*>;

// The class table: records by the hash of their class id name. Holds pointers only.
std::array<TClassBucket, TClassData::KClassTableBuckets>& ClassTable() {
  static std::array<TClassBucket, TClassData::KClassTableBuckets> table;
  return table;
}

// h = 2h XOR unit on signed 32 bits; the bucket is the magnitude of h modulo the bucket count.
TClassBucket& BucketOf(const TString& name) {
  int32_t h = 0;
  for (const char16_t unit : name.View()) {
    // The shift is done unsigned, so high bits drop out without signed overflow. For "Ab", h is 65
    // after the first unit, then 130 XOR 98 = 224.
    h = static_cast<int32_t>(static_cast<uint32_t>(h) << 1) ^ unit;
  }
  // Negating as unsigned also covers the lowest int32, whose magnitude 2147483648 does not fit a
  // signed 32-bit value.
  const uint32_t magnitude = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
  return ClassTable()[magnitude % TClassData::KClassTableBuckets];
}

bool IsAscii(const TString& text) {
  return std::all_of(text.View().begin(), text.View().end(),
                     [](char16_t unit) { return unit < 0x80; });
}

bool IsValidClassName(const TString& name) {
  const int32_t length = name.Length();
  return length >= 1 && length <= KMaxClassNameLength &&
         std::all_of(name.View().begin(), name.View().end(), IsClassNameUnit);
}

[[noreturn]] void RefuseRegistration(const TClassId& type, const TString& member,
                                     const char* reason) {
  TString message = TString("Document class \"") + type.GetName() + "\"";
  if (!member.IsEmpty()) {
    message += TString(", member \"") + member + "\"";
  }
  FatalError(message + ": " + reason);
}

bool gClassesInitialised = false;

} // namespace

// Links the record in front of the list, so the newest record comes first. The class id drops the
// first letter of the registered name: "AByteBag" becomes "ByteBag". A record without a parent
// becomes its own parent, which is the mark that walks up the ancestors stop at. Only the parent's
// address is kept here, so the parent may be constructed later.
TClassData::TClassData(const char* registeredName, TClassData* parent, TCompoundFactory factory,
                       TClassInitCallback initCallback, int32_t kind, bool isAbstract,
                       bool reserved)
    : mNext(RegistrationHead()), mClassId(TString(registeredName).Substring(1)),
      mParent(parent != nullptr ? parent : this), mFactory(factory), mInitCallback(initCallback),
      mMembersByName(KMemberTableBuckets), mKind(kind), mAbstract(isAbstract), mReserved(reserved) {
  RegistrationHead() = this;
}

TClassData::~TClassData() = default;

void TClassData::AddMember(int32_t ownerOffset, int32_t backOffset, int32_t memberOffset,
                           const TString& sourceName, const TString& externalName,
                           const TClassId& type, int32_t typeCode, int32_t flags) {
  // A prefix of one character is cut from the name of a base type member and of two from any
  // other, so "mCount" would become "Count" for an integer.
  const TString name = sourceName.Substring(type.IsBaseType() ? 1 : 2);
  mMembers.Append(new AComponentData(ownerOffset, backOffset, memberOffset, name, externalName,
                                     type, typeCode, flags));
  // Known again once the members are indexed.
  mUniqueMemberNames = false;
  // Assumed until IndexMembers works out the real answer from the finished list.
  mCompoundMembers = true;
}

// Cuts two characters, as AddMember does for members that are not of a base type, so the member
// must have been added first under the same source name. A name that matches no member is ignored.
void TClassData::SetMemberElementClass(const TString& sourceName, const TClassId& elementClass) {
  const TString name = sourceName.Substring(2);
  for (AComponentData* member : mMembers) {
    if (member->GetName() == name) {
      member->SetElementClass(elementClass);
      return;
    }
  }
}

void TClassData::MarkInSchema() {
  if (!mInSchema) {
    mInSchema = true;
    // MarkSchemaClosure may have passed this class while it was still outside the schema; clearing
    // the flag lets it be walked now.
    mSchemaVisited = false;
  }
}

AComponentData* TClassData::FindMember(const TString& name) const {
  return static_cast<AComponentData*>(mMembersByName.Find(name));
}

AComponentData* TClassData::GetMemberAt(int32_t index) const {
  if (index < 0 || index >= mMembers.Count()) {
    return nullptr;
  }
  UConstIterator position(mMembers);
  position.SetToIndex(index);
  return TList<AComponentData>::SAt(position);
}

TClassData* TClassData::SFind(const TClassId& type) {
  // Base types have no record, so they are turned away before the name is hashed.
  if (type.IsBaseType()) {
    return nullptr;
  }
  for (const TClassBucket::TNode* node : BucketOf(type.GetName())) {
    if (node->Value()->mClassId == type) {
      return node->Value();
    }
  }
  return nullptr;
}

TClassData* TClassData::SFindByName(const TString& name) {
  for (const TClassBucket::TNode* node : BucketOf(name)) {
    if (node->Value()->mClassId.GetName() == name) {
      return node->Value();
    }
  }
  return nullptr;
}

// Climbs from the class through its parents until it meets the base or the record that is its own
// parent. A type without a record is a kind of itself only.
bool TClassData::SIsKindOf(const TClassId& type, const TClassId& base) {
  const TClassData* record = SFind(type);
  if (record == nullptr) {
    return type == base;
  }
  for (;;) {
    if (record->mClassId == base) {
      return true;
    }
    if (record->mParent == record) {
      return false;
    }
    record = record->mParent;
  }
}

TClassData* TClassData::SFirst() {
  return RegistrationHead();
}

// Runs after the init callbacks of all records, and stops at the first broken rule through
// FatalError.
void TClassData::CheckRegistration() const {
  if (!IsValidClassName(mClassId.GetName())) {
    RefuseRegistration(mClassId, TString(),
                       "a class name is 1 to 255 characters of 0-9, A-Z, a-z, < and >");
  }
  if (!IsAscii(mAlias)) {
    RefuseRegistration(mClassId, TString(), "the alias is not ASCII");
  }
  for (const AComponentData* member : mMembers) {
    if (!IsAscii(member->GetName()) || !IsAscii(member->GetExternalName())) {
      RefuseRegistration(mClassId, member->GetName(), "a member name is not ASCII");
    }
    if (member->HasFlag(KMemberXmlAttribute) && !member->GetClass().IsScalarBaseType()) {
      RefuseRegistration(mClassId, member->GetName(),
                         "an XML attribute must have a scalar base type");
    }
  }
}

// Puts copies of the parent's members before the class's own: a parent with A and B and a class
// with C give A, B, C. The parent is completed first, so its list already holds what it inherits
// itself, and the flag keeps a class reached through several subclasses from inheriting twice.
void TClassData::InheritMembers() {
  if (mParent == this || mMembersInherited) {
    return;
  }
  mParent->InheritMembers();
  // Each copy goes before the class's own first member, so the parent's order is kept.
  UConstIterator front(mMembers);
  front.SetToFirst();
  for (const AComponentData* inherited : mParent->mMembers) {
    mMembers.InsertBefore(front, new AComponentData(*inherited));
  }
  mMembersInherited = true;
}

// Needs the inherited members in place, since the indices count through the whole list.
void TClassData::IndexMembers() {
  int32_t index = 0;
  for (AComponentData* member : mMembers) {
    member->SetIndex(index++);
    mMembersByName.Insert(member, member->GetName());
  }
  // Names are unique when looking up each member's name leads back to that same member; a class
  // member named like an inherited one makes this false.
  mUniqueMemberNames =
      std::all_of(mMembers.begin(), mMembers.end(), [this](AComponentData* member) {
        return FindMember(member->GetName()) == member;
      });
  mCompoundMembers = std::any_of(mMembers.begin(), mMembers.end(), [](AComponentData* member) {
    return !member->GetClass().IsBaseType();
  });
}

// Spreads schema membership from a class to the classes of its saved members, and on to theirs.
// Members that are not saved, or that have a type code other than 0, lead nowhere.
void TClassData::MarkSchemaClosure() {
  if (mSchemaVisited) {
    return;
  }
  // Set first: a class reachable from itself is walked once.
  mSchemaVisited = true;
  if (!mInSchema) {
    return;
  }
  for (const AComponentData* member : mMembers) {
    if (member->HasFlag(KMemberNotSaved) || member->GetTypeCode() != 0) {
      continue;
    }
    TClassData* const reached = SFind(member->GetClass());
    if (reached != nullptr) {
      reached->MarkInSchema();
      reached->MarkSchemaClosure();
    }
  }
}

// Works on the full member list, inherited ones first, so the model needs no look at the parent.
// Members that are not saved are left out.
void TClassData::BuildModel() {
  TPtr<ACompoundModel> model(new ACompoundModel(mClassId, mAlias, mKind));
  for (const AComponentData* member : mMembers) {
    if (!member->HasFlag(KMemberNotSaved)) {
      model->AppendMember(new AComponentModel(member->GetName(), member->GetExternalName(),
                                              member->GetClass(), member->GetElementClass(),
                                              member->GetTypeCode()));
    }
  }
  mModel = model;
}

// Works in separate passes over all records because each pass relies on the one before having
// finished for every class: members are inherited only after all callbacks have run, and the
// schema walk looks classes up in the complete table.
void TClassData::SInitAllClasses() {
  if (gClassesInitialised) {
    return;
  }
  // Set before the callbacks run, so a callback that gets here again returns at once instead of
  // starting over.
  gClassesInitialised = true;
  for (TClassData* record = SFirst(); record != nullptr; record = record->mNext) {
    if (record->mInitCallback != nullptr) {
      record->mInitCallback();
    }
    if (record->mSecondInitCallback != nullptr) {
      record->mSecondInitCallback();
    }
    BucketOf(record->mClassId.GetName()).Prepend(new TClassBucket::TNode(record));
    // Adds the record to every ancestor below the top one, not just to its direct parent. The top
    // record, being its own parent, ends the loop and collects no descendants.
    for (TClassData* ancestor = record->mParent; ancestor->mParent != ancestor;
         ancestor = ancestor->mParent) {
      ancestor->mDescendants.Append(record);
    }
  }
  for (TClassData* record = SFirst(); record != nullptr; record = record->mNext) {
    record->CheckRegistration();
  }
  for (TClassData* record = SFirst(); record != nullptr; record = record->mNext) {
    record->InheritMembers();
    record->IndexMembers();
  }
  for (TClassData* record = SFirst(); record != nullptr; record = record->mNext) {
    record->MarkSchemaClosure();
    record->BuildModel();
  }
  SBuildSchema();
}

void TClassData::SBuildSchema() {
  std::vector<TClassData*> inSchema;
  // Collected only after the closure pass has ended, since walking one class can still mark
  // another that came earlier in the list.
  for (TClassData* record = SFirst(); record != nullptr; record = record->mNext) {
    if (record->mInSchema && record->HasModel()) {
      inSchema.push_back(record);
    }
  }
  // The list order follows the order of construction; sorting by class id makes the schema
  // independent of it.
  std::sort(inSchema.begin(), inSchema.end(),
            [](const TClassData* a, const TClassData* b) { return a->mClassId < b->mClassId; });
  TPtr<ASchema> schema(new ASchema(KSchemaCountUnknown, KSchemaCountUnknown));
  for (TClassData* record : inSchema) {
    schema->AddClass(record->mModel.Get());
  }
  ASchema::SSetCurrent(schema.Get());
}

} // namespace kestrix
