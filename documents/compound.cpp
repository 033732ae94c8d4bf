// Compound objects: tree navigation, member access, copying and cloning; the glues that hold them,
// their iteration strategy, the class helpers of the readers and the metadata extractor registry.
#include "documents/compound.h"

#include <cstring>

#include "core/array.h"
#include "core/geometry.h"
#include "core/processhooks.h"
#include "documents/binstream.h"
#include "documents/documenttexts.h"
#include "documents/storedmodels.h"
#include "documents/textstream.h"

namespace kestrix {

// Drives copying, reading, writing and tree walks from the descriptors in the class records: a
// descriptor gives a member's address inside the object, where a base type is handled as a plain
// value and anything else as a glue whose compound gets the same call. This recursion between
// ACompound and AGlue carries an operation down the tree, while upward moves go from mGlue to the
// glue's owner. Attach and Release change an object's reference count through SetGlue. Binary
// reading follows the order of the document's model, text reading goes by member names. The
// metadata extractor registry is a separate lookup along the parent chain of a class.
TClassData ACompound::sClassData("ACompound", nullptr, nullptr, nullptr, KKindCompound, true);

namespace {

// Whether the glue is a member flagged as not saved.
bool IsUnsavedMember(const AGlue& glue) {
  // A glue without a descriptor has no flags to ask for, so what it holds counts as saved.
  const AComponentData* const descriptor = glue.GetMemberDescriptor();
  return descriptor != nullptr && descriptor->HasFlag(KMemberNotSaved);
}

// Works through T's own assignment, so the target must already be a constructed T; raw storage
// would not do.
template <class T> void CopyValue(void* target, const void* source) {
  *static_cast<T*>(target) = *static_cast<const T*>(source);
}

// Copies one base-type value: plain values byte for byte, strings, class ids and arrays by
// assignment, which shares their buffers.
void CopyBaseTypeValue(int32_t type, void* target, const void* source) {
  // The byte counts are the in-memory sizes of the values: 2 for a UTF-16 character, 8 for a
  // point, 16 for a rectangle. A type id not listed here leaves the target as it was.
  switch (type) {
  case KTypeBool:
    std::memcpy(target, source, 1);
    return;
  case KTypeInt:
  case KTypeFloat:
    std::memcpy(target, source, 4);
    return;
  case KTypeChar:
    std::memcpy(target, source, 2);
    return;
  case KTypePoint:
  case KTypeDouble:
  case KTypeInt64:
    std::memcpy(target, source, 8);
    return;
  case KTypeRect:
    std::memcpy(target, source, 16);
    return;
  case KTypeString:
    return CopyValue<TString>(target, source);
  case KTypeClassId:
    return CopyValue<TClassId>(target, source);
  case KTypeArray8:
    return CopyValue<TArray<int8_t>>(target, source);
  case KTypeArrayU8:
    return CopyValue<TArray<uint8_t>>(target, source);
  case KTypeArray16:
    return CopyValue<TArray<int16_t>>(target, source);
  case KTypeArrayU16:
    return CopyValue<TArray<uint16_t>>(target, source);
  case KTypeArray32:
    return CopyValue<TArray<int32_t>>(target, source);
  case KTypeArrayU32:
    return CopyValue<TArray<uint32_t>>(target, source);
  case KTypeArrayFloat:
    return CopyValue<TArray<float>>(target, source);
  case KTypeArrayBool:
    return CopyValue<TArray<bool>>(target, source);
  default:
    return;
  }
}

} // namespace

ACompound* ACompound::GetMemberCompound(const TString& name) {
  const AComponentData* const descriptor = FindMemberDescriptor(name);
  if (descriptor == nullptr || descriptor->GetClass().IsBaseType()) {
    return nullptr;
  }
  // Reading the storage as a glue is valid only because base types were turned away above. An
  // empty glue gives null here too.
  ACompound* const sub = static_cast<AGlue*>(descriptor->MemberAddress(this))->GetObject();
  return sub == nullptr ? nullptr : sub->AsCompound();
}

int32_t ACompound::GetGlueFlags() const {
  const AComponentData* const descriptor =
      mGlue == nullptr ? nullptr : mGlue->GetMemberDescriptor();
  return descriptor == nullptr ? 0 : descriptor->GetFlags();
}

void* ACompound::GetMemberAt(int32_t index) {
  const AComponentData* const descriptor = GetMemberDescriptorAt(index);
  return descriptor == nullptr ? nullptr : descriptor->MemberAddress(this);
}

void* ACompound::GetMember(const TString& name) {
  const AComponentData* const descriptor = FindMemberDescriptor(name);
  return descriptor == nullptr ? nullptr : descriptor->MemberAddress(this);
}

const TComponentIterationStrategy& ACompound::GetIterationStrategy() const {
  return TCompoundIterationStrategy::SInstance();
}

int32_t ACompound::GetOwnerDepth() const {
  int32_t depth = 0;
  for (const ACompound* owner = GetOwner(); owner != nullptr; owner = owner->GetOwner()) {
    ++depth;
  }
  return depth;
}

// Each compound adds its GetInstanceSize, and members lie inside that size already. A compound of
// 80 bytes holding two of 24 and 40 without parts of their own gives 144; buffers that strings or
// arrays keep elsewhere are not counted.
int32_t ACompound::GetTotalSize() const {
  int32_t total = GetInstanceSize();
  ForEachSubCompound([&](AGlue&, ACompound& sub) { total += sub.GetTotalSize(); });
  return total;
}

void ACompound::PrepareForSave(AStreamDevice* device) {
  PrepareOwnPartForSave(device);
  ForEachSubCompound([&](AGlue& glue, ACompound& sub) {
    // Skipping the sub-compound leaves out its whole subtree, since PrepareForSave on it is what
    // would reach the compounds below.
    if (!IsUnsavedMember(glue)) {
      sub.PrepareForSave(device);
    }
  });
}

// Pairs the members of both classes by position and never compares names or types, so the two
// member lists must agree in order and type. The shorter list ends the copy: with three members
// here and two in the source, the third keeps its value. Whether a member is skipped is decided by
// the source's descriptor.
void ACompound::CopyMembers(const ACompound& source, bool allMembers) {
  const TList<AComponentData>& mine = GetClassData().GetMembers();
  const TList<AComponentData>& theirs = source.GetClassData().GetMembers();
  auto sourceMember = theirs.begin();
  for (const AComponentData* member : mine) {
    if (sourceMember == theirs.end()) {
      return;
    }
    const AComponentData* const from = *sourceMember;
    // Moves on before the flag test so that a skipped member keeps the pairs in step. With members
    // a, b, c and b not saved, c is still paired with c.
    ++sourceMember;
    if (!allMembers && from->HasFlag(KMemberNotSaved)) {
      continue;
    }
    void* const target = member->MemberAddress(this);
    // MemberAddress wants a non-const owner; the source is only read through this pointer.
    void* const stored = from->MemberAddress(const_cast<ACompound*>(&source));
    if (member->GetClass().IsBaseType()) {
      CopyBaseTypeValue(member->GetClass().GetId(), target, stored);
    } else {
      // Copies the held object rather than the glue's pointer, so both trees keep compounds of
      // their own.
      static_cast<AGlue*>(target)->CopyFrom(*static_cast<const AGlue*>(stored), allMembers);
    }
  }
}

TPtr<ACompound> ACompound::Clone() const {
  TPtr<ACompound> copy = NewInstance();
  // A class without a factory gives no instance, and the caller gets the null pointer.
  if (copy.Get() == nullptr) {
    return copy;
  }
  // While the new object has no owner, GetRoot gives the object itself and both hooks run on it.
  // Passing true to CopyFrom takes along the members flagged as not saved.
  ACompound* const root = copy->GetRoot();
  root->BeginChange(copy.Get());
  copy->CopyFrom(*this, true);
  root->EndChange(copy.Get());
  return copy;
}

// Only a change between having a glue and having none touches the reference count; going from one
// glue straight to another leaves it alone. The old value is kept in a local because mGlue is
// overwritten before the two are compared.
void ACompound::SetGlue(AGlue* glue) {
  AGlue* const previous = mGlue;
  mGlue = glue;
  if (glue != nullptr) {
    TDocumentReadWatch::SNoteArrival(*this);
  }
  if (previous == nullptr && glue != nullptr) {
    AddReference();
  } else if (previous != nullptr && glue == nullptr) {
    // Has to be the last step: the object may be gone once its reference is dropped.
    DropReference();
  }
}

ACompound* ACompound::GetOwner() const {
  return mGlue == nullptr ? nullptr : mGlue->GetOwner();
}

ACompound* ACompound::GetRoot() {
  ACompound* root = this;
  for (ACompound* owner = GetOwner(); owner != nullptr; owner = owner->GetOwner()) {
    root = owner;
  }
  return root;
}

// A null ancestor gives false, since the loop ends before a null owner could be compared.
bool ACompound::IsWithin(const ACompound* ancestor) const {
  for (const ACompound* compound = this; compound != nullptr; compound = compound->GetOwner()) {
    if (compound == ancestor) {
      return true;
    }
  }
  return false;
}

// The search starts at the owner, so this compound's own class never counts as a match.
ACompound* ACompound::FindOwnerOfClass(const TClassId& type) const {
  for (ACompound* owner = GetOwner(); owner != nullptr; owner = owner->GetOwner()) {
    if (TClassData::SIsKindOf(owner->GetClassId(), type)) {
      return owner;
    }
  }
  return nullptr;
}

bool ACompound::IsOfClass(const TClassId& type) const {
  for (const TClassData* record = &GetClassData();; record = record->GetParent()) {
    if (record->GetClassId() == type) {
      return true;
    }
    // The parent chain ends in a record that is its own parent; reaching it is the only way out
    // without a match.
    if (record->GetParent() == record) {
      return false;
    }
  }
}

int32_t ACompound::GetMemberIndexInOwner() const {
  return mGlue->GetIndex();
}

TString ACompound::GetMemberNameInOwner() const {
  return mGlue->GetName();
}

TString ACompound::GetPathComponent() const {
  return mGlue == nullptr ? TString() : mGlue->GetPathComponent();
}

AComponentData* ACompound::FindMemberDescriptor(const TString& name) const {
  return GetClassData().FindMember(name);
}

AComponentData* ACompound::GetMemberDescriptorAt(int32_t index) const {
  return GetClassData().GetMemberAt(index);
}

ACompound* ACompound::GetMemberCompoundAt(int32_t index) {
  const AComponentData* const descriptor = GetMemberDescriptorAt(index);
  if (descriptor == nullptr || descriptor->GetClass().IsBaseType()) {
    return nullptr;
  }
  return static_cast<AGlue*>(descriptor->MemberAddress(this))->GetObject();
}

// The position counts components from 0 and need not equal their index: for components with the
// indexes 4, 7 and 9, the number 7 gives 1.
int32_t ACompound::GetPositionOfMember(int32_t number) {
  const TComponentIterationStrategy& strategy = GetIterationStrategy();
  const UList& components = strategy.GetComponents(*this);
  UConstIterator position(components);
  int32_t index = 0;
  for (position.SetToFirst(); !position.IsAtEnd(); position.Next(), ++index) {
    if (strategy.GetComponentIndex(position.Current()) == number) {
      return index;
    }
  }
  return -1;
}

TString ACompound::GetTypeName() const {
  const TString& alias = GetClassData().GetAlias();
  return alias.IsEmpty() ? GetClassId().GetName() : alias;
}

// Member glues find their name, index and owner through the descriptor. Until this has run they
// answer with an empty name, KIndexUnset and no owner, so upward walks such as GetRoot would stop
// at the sub-compound.
void ACompound::BindMemberDescriptors() {
  for (AComponentData* member : GetClassData().GetMembers()) {
    if (!member->GetClass().IsBaseType()) {
      static_cast<AMemberBase*>(member->MemberAddress(this))->SetDescriptor(member);
    }
  }
}

void ACompound::CopyFrom(const ACompound& source, bool allMembers) {
  BeforeCopy(source, allMembers);
  CopyMembers(source, allMembers);
  AfterCopy(source, allMembers);
}

void ACompound::NormaliseIdsInTree() {
  NormaliseIds();
  ForEachSubCompound([](AGlue&, ACompound& sub) { sub.NormaliseIdsInTree(); });
}

void ACompound::NotifyDocumentRead(AStreamDevice* device) {
  AfterDocumentRead(device);
  ForEachSubCompound([&](AGlue&, ACompound& sub) { sub.NotifyDocumentRead(device); });
}

namespace {

// Whether AfterDocumentRead does nothing on the compound and on every compound below it. A
// compound that walks its members as ACompound does has none below it when no member of its
// class holds a compound.
bool IsQuietBelow(const ACompound& compound) {
  // The flag is set by SMakeCompound alone, so an object made in another way counts as not quiet
  // even if its hook is empty.
  if (!compound.HasEmptyAfterDocumentRead()) {
    return false;
  }
  // KCompound means that the class keeps ACompound's iteration strategy, so the class record is
  // enough to tell that nothing lies below. Other strategies may bring components the record does
  // not list, and those are walked.
  if (compound.GetSaveWalk() == ESaveWalk::KCompound &&
      !compound.GetClassData().HasCompoundMembers()) {
    return true;
  }
  bool quiet = true;
  compound.ForEachSubCompound([&](AGlue&, ACompound& sub) {
    // ForEachSubCompound cannot be left early; once one compound is not quiet, the remaining ones
    // are passed over without a check.
    if (quiet) {
      quiet = IsQuietBelow(sub);
    }
  });
  return quiet;
}

} // namespace

void TDocumentReadWatch::SCheckArrival(const ACompound& compound) {
  // One notice per arrival is enough, however many compounds below are not quiet. Each open watch
  // compares the counter with the value at its own start, so a step from 5 to 6 is seen by every
  // watch that began at 5 or earlier.
  if (!IsQuietBelow(compound)) {
    ++sNotices;
  }
}

void ACompound::AfterReadIfAllowed(AStream& stream) {
  if (stream.IsAfterReadEnabled()) {
    AfterRead(stream.GetDevice());
  }
}

void ACompound::WriteBinary(ABinStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  CallProgressHook();
  BeforeWrite(stream.GetDevice());
  for (const AComponentData* member : GetClassData().GetMembers()) {
    // A member left out puts neither bytes nor a mark into the stream. Reading stays in step only
    // if the model used for it leaves the member out as well.
    if (member->HasFlag(KMemberNotSaved)) {
      continue;
    }
    void* const storage = member->MemberAddress(this);
    if (member->GetClass().IsBaseType()) {
      stream.WriteMemberValue(storage, member->GetClass());
    } else {
      static_cast<AGlue*>(storage)->WriteBinary(stream);
    }
  }
  AfterWrite(stream.GetDevice());
}

// The document's model, not the class as it is now, decides which values are read and in what
// order, because the binary form carries no member names. Members the model does not list are not
// touched by the loop.
void ACompound::ReadBinary(ABinStream& stream, const TCompoundModelMap& models) {
  const AStream::TNestingScope nesting(stream);
  CallProgressHook();
  BeforeRead(stream.GetDevice());
  const TClassData& record = GetClassData();
  const ACompoundModel* const model = stream.ModelOfClass(record, models, [&] {
    return GetCompoundModel(GetClassId().GetName(), &models, stream.GetDevice());
  });
  const std::vector<AComponentData*>& members =
      model->MembersOfClass(record, [&](const TString& name) { return record.FindMember(name); });
  // Runs in step with the model's members: members[i] is this class's descriptor for the i-th
  // stored member, or null when FindMember knows no such name.
  size_t index = 0;
  for (const AComponentModel* stored : model->GetMembers()) {
    const AComponentData* const member = members[index++];
    // The value has to be passed over by its stored class even though nobody wants it, as the next
    // one starts right behind it. If the document stored a, b, c and this class no longer has b,
    // skipping b lets c be read from the right place.
    if (member == nullptr || member->HasFlag(KMemberNotLoaded)) {
      SkipValueOfClass(stream, stored->GetClass(), models);
      continue;
    }
    // The bytes were laid out for the stored class; reading them as another would shift everything
    // after them. Members that are not loaded were skipped above, so their class may differ.
    if (stored->GetClass() != member->GetClass()) {
      ThrowClassMismatch(stream, member->GetName(), member->GetClass(), stored->GetClass());
    }
    void* const storage = member->MemberAddress(this);
    if (member->GetClass().IsBaseType()) {
      stream.ReadValue(storage, member->GetClass());
    } else {
      static_cast<AGlue*>(storage)->ReadBinary(stream, models, member->GetClass());
    }
  }
  AfterReadIfAllowed(stream);
}

void ACompound::WriteText(ATextStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  CallProgressHook();
  stream.BeginBody();
  BeforeWrite(stream.GetDevice());
  for (const AComponentData* member : GetClassData().GetMembers()) {
    if (member->HasFlag(KMemberNotSaved)) {
      continue;
    }
    // Writes the head with class and name, the two things ReadText checks a member against. For a
    // compound member the glue adds the assign sign and the member end itself.
    stream.BeginMember(member->GetClass(), member->GetName());
    void* const storage = member->MemberAddress(this);
    if (member->GetClass().IsBaseType()) {
      stream.WriteAssign();
      stream.WriteValue(storage, member->GetClass());
      stream.WriteMemberEnd();
    } else {
      static_cast<AGlue*>(storage)->WriteText(stream);
    }
  }
  AfterWrite(stream.GetDevice());
  stream.EndBody();
}

namespace {

// The members of a compound's text in the order they were written: the member saved after the
// last one read is the one expected next, and a head that names it is taken by its text, which
// takes no lookup (members not loaded are left to the lookup, which skips them). Only where member
// names are unique, so that a name finds its member alone.
class TWrittenMemberOrder {
public:
  // If names are not unique, mEnd is set equal to mNext. The range is then empty, no head is ever
  // expected, and each one goes through the lookup.
  explicit TWrittenMemberOrder(const TClassData& data)
      : mNext(data.GetMembers().begin()),
        mEnd(data.HasUniqueMemberNames() ? data.GetMembers().end() : mNext) {}

  // The expected member when the next head names it (the head taken), else null.
  const AComponentData* TakeExpectedHead(ATextStream& stream) {
    while (mNext != mEnd && (*mNext)->HasFlag(KMemberNotSaved | KMemberNotLoaded)) {
      ++mNext;
    }
    // On a mismatch mNext stays where it is and the caller looks the head up. With members a, b, c
    // and the text order a, c, b, a is taken here, c goes through the lookup, and b is again the
    // expected one.
    if (mNext == mEnd || !stream.TakeMemberHeadIf((*mNext)->GetClass(), (*mNext)->GetName())) {
      return nullptr;
    }
    return *mNext++;
  }

private:
  // Must stay declared ahead of mEnd: members are initialised in declaration order, and the
  // initialiser of mEnd reads mNext.
  TList<AComponentData>::TIterator mNext;
  TList<AComponentData>::TIterator mEnd;
};

} // namespace

// Takes members in whatever order the text has them, trying the expected one first and then the
// lookup by name. A member the text does not mention is not touched by the loop.
void ACompound::ReadText(ATextStream& stream) {
  const AStream::TNestingScope nesting(stream);
  CallProgressHook();
  BeforeRead(stream.GetDevice());
  stream.ExpectToken(u'{');
  TWrittenMemberOrder order(GetClassData());
  while (!stream.IsNextToken(u'}')) {
    const AComponentData* member = order.TakeExpectedHead(stream);
    if (member == nullptr) {
      member = ReadTextMemberHead(stream);
    }
    // The head has already been read at this point, so only the rest of the member, up to its
    // semicolon, is left to pass.
    if (member == nullptr) {
      stream.SkipToSemicolon();
      continue;
    }
    void* const storage = member->MemberAddress(this);
    if (member->GetClass().IsBaseType()) {
      stream.ExpectToken(u'=');
      stream.ReadValue(storage, member->GetClass());
      stream.ExpectToken(u';');
    } else {
      // The glue reads the equals sign and the closing semicolon itself, so neither is expected
      // here.
      static_cast<AGlue*>(storage)->ReadText(stream, member->GetClass());
    }
  }
  AfterReadIfAllowed(stream);
}

const AComponentData* ACompound::ReadTextMemberHead(ATextStream& stream) const {
  TClassId type;
  TString name;
  stream.ReadMemberHead(type, name);
  const AComponentData* const member = FindMemberDescriptor(name);
  // Tested before the class comparison, so a member that is not loaded may stand in the text with
  // a different class without being refused.
  if (member == nullptr || member->HasFlag(KMemberNotLoaded)) {
    return nullptr;
  }
  if (type != member->GetClass()) {
    ThrowClassMismatch(stream, member->GetName(), member->GetClass(), type);
  }
  return member;
}

// Walks the stored layout by the models alone and makes no objects, so classes this program does
// not register can be passed over too. Each kind must consume exactly what its writer put there,
// or the values that follow are read from the wrong place.
void ACompound::SkipValueOfClass(ABinStream& stream, const TClassId& type,
                                 const TCompoundModelMap& models) {
  if (type.IsBaseType()) {
    stream.SkipValue(type.GetId());
    return;
  }
  const AStream::TNestingScope nesting(stream);
  const ACompoundModel* const model = GetCompoundModel(type.GetName(), &models, stream.GetDevice());
  switch (model->GetKind()) {
  case KKindCompound: {
    // A class whose members took no bytes is remembered by name and left at once the next time.
    // Without this, empty classes nested with two members per level would double the walk at each
    // level: 20 levels make about a million calls.
    if (stream.IsKnownToReadNothing(type.GetName())) {
      return;
    }
    const int64_t before = stream.GetDevice()->GetPosition();
    for (const AComponentModel* member : model->GetMembers()) {
      SkipValueOfClass(stream, member->GetClass(), models);
    }
    if (stream.GetDevice()->GetPosition() == before) {
      stream.NoteReadsNothing(type.GetName());
    }
    return;
  }
  // A list is stored as its next id followed by entries of class id, entry id and value; an
  // undefined class id ends it. The two numbers are read only to move past them.
  case KKindList: {
    int32_t nextId = 0;
    stream.ReadInt32(nextId);
    for (;;) {
      TClassId entry;
      stream.ReadClassId(entry);
      if (!entry.IsDefined()) {
        return;
      }
      int32_t id = 0;
      stream.ReadInt32(id);
      SkipValueOfClass(stream, entry, models);
    }
  }
  case KKindByteBag:
    stream.SkipChunks();
    return;
  // The element class is stored once, ahead of the elements, and is read even when the count is
  // zero. A count of zero or less skips no elements.
  case KKindArray: {
    int32_t count = 0;
    stream.ReadInt32(count);
    TClassId element;
    stream.ReadClassId(element);
    for (int32_t i = 0; i < count; ++i) {
      const int64_t before = stream.GetDevice()->GetPosition();
      SkipValueOfClass(stream, element, models);
      // Skipping reads nothing but stored data, so an element that took no bytes is followed
      // by elements that take none either.
      if (stream.GetDevice()->GetPosition() == before) {
        return;
      }
    }
    return;
  }
  default:
    return;
  }
}

TPtr<ACompound> ACompound::SNewInstanceOf(const TClassData& record) {
  const TCompoundFactory factory = record.GetFactory();
  return factory == nullptr ? TPtr<ACompound>() : factory();
}

TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassId& type) {
  const TClassData* const record = TClassData::SFind(type);
  if (record == nullptr) {
    // Does not return, which is why the record can be dereferenced below.
    ThrowUnknownClass(device, type);
  }
  return MakeDocumentObject(device, *record);
}

TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassData& record) {
  TPtr<ACompound> made = ACompound::SNewInstanceOf(record);
  if (!made) {
    RaiseDocumentCorrupt(device,
                         TString("Abstract class \"") + record.GetClassId().GetName() + "\" found");
  }
  // GetInstanceSize is virtual, so the size can be asked only once the object exists. The charge
  // covers the object itself, not what is later attached to it.
  SChargeDocumentBuild(SObjectBuildCharge(made->GetInstanceSize()));
  return made;
}

// --- Glues, the compounds' iteration strategy, the class helpers and the metadata extractors ---

TString AGlue::GetPathComponent() const {
  return TString();
}

// Makes this glue hold an equal object of its own. An empty source empties this glue too; an
// object already here is kept and copied into, so pointers to it stay valid; only an empty glue
// gets a new instance, of the source's class.
void AGlue::CopyFrom(const AGlue& other, bool allMembers) {
  const ACompound* const source = other.GetObject();
  if (source == nullptr) {
    Release();
    return;
  }
  if (mObject == nullptr) {
    TPtr<ACompound> made = source->NewInstance();
    if (made.Get() == nullptr) {
      return;
    }
    Attach(made.Get());
  }
  mObject->CopyFrom(*source, allMembers);
}

// Reuses the object a constructor may already have put into the glue and makes one only if there
// is none. The glue's own reference keeps it alive when the local pointer goes. If no instance can
// be made the result is null, and both readers then skip the stored value.
ACompound* AGlue::ObjectToRead(const TClassId& type) {
  if (mObject == nullptr) {
    TPtr<ACompound> made = CreateInstance(type);
    Attach(made.Get());
  }
  return mObject;
}

void AGlue::ReadText(ATextStream& stream, const TClassId& type) {
  stream.ExpectToken(u'=');
  ACompound* const object = ObjectToRead(type);
  if (object == nullptr) {
    stream.SkipToSemicolon();
    return;
  }
  object->ReadText(stream);
  stream.ExpectToken(u';');
}

void AGlue::ReadBinary(ABinStream& stream, const TCompoundModelMap& models, const TClassId& type) {
  ACompound* const object = ObjectToRead(type);
  if (object == nullptr) {
    ACompound::SkipValueOfClass(stream, type, models);
    return;
  }
  object->ReadBinary(stream, models);
}

void AGlue::WriteText(ATextStream& stream) {
  // ReadText expects a body after the equals sign, so an empty glue has no text form either.
  if (mObject == nullptr) {
    stream.ThrowNotStorable(TString("the member \"") + GetName() + "\" without an object");
  }
  stream.WriteAssign();
  mObject->WriteText(stream);
  stream.WriteMemberEnd();
}

void AGlue::WriteBinary(ABinStream& stream) {
  // The binary form has no mark for a missing object: such a document could not be read back.
  if (mObject == nullptr) {
    stream.ThrowNotStorable(TString("the member \"") + GetName() + "\" without an object");
  }
  mObject->WriteBinary(stream);
}

// The object should not be held by another glue: SetGlue would replace its mGlue without adding a
// reference, while the earlier glue went on pointing to it. Passing null just empties this glue.
void AGlue::Attach(ACompound* object) {
  // Needed for more than speed: without it, Release could drop the last reference and delete the
  // very object that is to be attached.
  if (object == mObject) {
    return;
  }
  Release();
  if (object != nullptr) {
    mObject = object;
    object->SetGlue(this);
  }
}

void AGlue::Release() {
  ACompound* const object = mObject;
  if (object == nullptr) {
    return;
  }
  // Cleared first, so that whatever runs while the object leaves already finds the glue empty.
  // SetGlue comes last because it may delete the object.
  mObject = nullptr;
  // The glue's reference keeps the object alive while it leaves its list.
  object->Unlink();
  object->SetGlue(nullptr);
}

// A member glue lives inside its owner, so destroying the owner drops the references to its parts,
// and a subtree nobody else refers to goes with it, level by level.
AMemberBase::~AMemberBase() {
  AMemberBase::Release();
}

int32_t AMemberBase::GetIndex() const {
  return mDescriptor == nullptr ? AComponentData::KIndexUnset : mDescriptor->GetIndex();
}

TString AMemberBase::GetName() const {
  return mDescriptor == nullptr ? TString() : mDescriptor->GetName();
}

TString AMemberBase::GetPathComponent() const {
  return mDescriptor == nullptr ? TString("Unregistered") : TString("mp") + mDescriptor->GetName();
}

// No owner pointer is stored: the descriptor works the owner out from this glue's address, the
// reverse of MemberAddress. The glue must therefore be the very storage its descriptor describes.
ACompound* AMemberBase::GetOwner() const {
  return mDescriptor == nullptr ? nullptr : mDescriptor->OwnerOf(const_cast<AMemberBase*>(this));
}

// One shared instance serves all compounds, as the methods work from their arguments alone.
const TCompoundIterationStrategy& TCompoundIterationStrategy::SInstance() {
  static const TCompoundIterationStrategy instance;
  return instance;
}

// Gives all members of the class, base types and unsaved ones included. The methods below cast an
// entry to AComponentData without a check, so only entries of this list may be passed to them.
const UList& TCompoundIterationStrategy::GetComponents(const ACompound& compound) const {
  return compound.GetClassData().GetMembers();
}

void* TCompoundIterationStrategy::GetComponentGlue(ACompound& owner, TListable* entry) const {
  return static_cast<AComponentData*>(entry)->MemberAddress(&owner);
}

// The way back from GetComponentGlue; null while the glue has no descriptor. The glue must be an
// AMemberBase, as the cast is not checked.
TListable* TCompoundIterationStrategy::GetComponentEntry(const ACompound&, AGlue* glue) const {
  return static_cast<AMemberBase*>(glue)->GetDescriptor();
}

int32_t TCompoundIterationStrategy::GetComponentIndex(const TListable* entry) const {
  return static_cast<const AComponentData*>(entry)->GetIndex();
}

TString TCompoundIterationStrategy::GetComponentName(const TListable* entry) const {
  return static_cast<const AComponentData*>(entry)->GetName();
}

TClassId TCompoundIterationStrategy::GetComponentClassId(const TListable* entry) const {
  return static_cast<const AComponentData*>(entry)->GetClass();
}

bool TCompoundIterationStrategy::IsBaseTypeComponent(const TListable* entry) const {
  return static_cast<const AComponentData*>(entry)->GetClass().IsBaseType();
}

bool IsRegisteredClass(const TClassId& type) {
  return TClassData::SFind(type) != nullptr;
}

// Unlike MakeDocumentObject, answers an unknown or abstract class with null instead of an error,
// and charges nothing.
TPtr<ACompound> CreateInstance(const TClassId& type) {
  const TClassData* const record = TClassData::SFind(type);
  return record == nullptr ? TPtr<ACompound>() : ACompound::SNewInstanceOf(*record);
}

void TCompoundMetadataExtractorRegistry::Register(const TClassId& type,
                                                  ICompoundMetadataExtractor* extractor) {
  // The first registration of a class stays; a later one for the same class does not replace it.
  mExtractors.try_emplace(type, extractor);
}

// Tries the class itself and then its parents, so the nearest registered one wins: an extractor
// registered for a base class serves every derived class that has none of its own.
ICompoundMetadataExtractor* TCompoundMetadataExtractorRegistry::Find(const TClassId& type) const {
  for (const TClassData* record = TClassData::SFind(type); record != nullptr;
       record = record->GetParent()) {
    const auto found = mExtractors.find(record->GetClassId());
    if (found != mExtractors.end()) {
      return found->second.Get();
    }
    // A record that is its own parent ends the chain; without this test the loop would stay on it
    // forever.
    if (record->GetParent() == record) {
      break;
    }
  }
  return nullptr;
}

namespace {

// Returned by reference so that creating and resetting act on the same pointer.
TPtr<TCompoundMetadataExtractorRegistry>& ExtractorRegistry() {
  static TPtr<TCompoundMetadataExtractorRegistry> registry;
  return registry;
}

} // namespace

ICompoundMetadataExtractorRegistry& SGetCompoundMetadataExtractorRegistry() {
  TPtr<TCompoundMetadataExtractorRegistry>& registry = ExtractorRegistry();
  // Made on first use, and again on the first use after a reset. The new registry is empty, so
  // extractors have to be registered anew.
  if (registry.Get() == nullptr) {
    registry = new TCompoundMetadataExtractorRegistry;
  }
  return *registry;
}

void SResetCompoundMetadataExtractorRegistry() {
  ExtractorRegistry().Release();
}

// A class with no extractor anywhere in its parent chain gives a default-constructed result, not
// an error.
TMetadataReadResult ExtractMetadata(const ACompound& compound) {
  ICompoundMetadataExtractor* const extractor =
      SGetCompoundMetadataExtractorRegistry().Find(compound.GetClassId());
  return extractor == nullptr ? TMetadataReadResult() : extractor->ExtractMetadata(compound);
}

} // namespace kestrix
