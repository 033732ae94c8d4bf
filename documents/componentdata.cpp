// Member descriptors, glues, the compounds' iteration strategy, the class helpers and the
// metadata extractor registry.
#include "documents/componentdata.h"

#include "documents/binstream.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/textstream.h"

namespace kestrix {

AComponentData::AComponentData(int32_t ownerOffset, int32_t backOffset, int32_t memberOffset,
                               const TString& name, const TString& externalName,
                               const TClassId& type, int32_t typeCode, int32_t flags)
    : mOwnerOffset(ownerOffset), mBackOffset(backOffset), mMemberOffset(memberOffset), mName(name),
      mExternalName(externalName), mClass(type), mTypeCode(typeCode), mFlags(flags) {}

ACompound* AComponentData::OwnerOf(void* memberAddress) const {
  char* const base = static_cast<char*>(memberAddress) - mMemberOffset;
  if (mOwnerOffset < 0) {
    return reinterpret_cast<ACompound*>(base);
  }
  return *reinterpret_cast<ACompound**>(base + mBackOffset);
}

TString AGlue::GetPathComponent() const {
  return TString();
}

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

void AGlue::Attach(ACompound* object) {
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
  mObject = nullptr;
  // The glue's reference keeps the object alive while it leaves its list.
  object->Unlink();
  object->SetGlue(nullptr);
}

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

ACompound* AMemberBase::GetOwner() const {
  return mDescriptor == nullptr ? nullptr : mDescriptor->OwnerOf(const_cast<AMemberBase*>(this));
}

const TCompoundIterationStrategy& TCompoundIterationStrategy::SInstance() {
  static const TCompoundIterationStrategy instance;
  return instance;
}

const UList& TCompoundIterationStrategy::GetComponents(const ACompound& compound) const {
  return compound.GetClassData().GetMembers();
}

void* TCompoundIterationStrategy::GetComponentGlue(ACompound& owner, TListable* entry) const {
  return static_cast<AComponentData*>(entry)->MemberAddress(&owner);
}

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

TPtr<ACompound> CreateInstance(const TClassId& type) {
  const TClassData* const record = TClassData::SFind(type);
  return record == nullptr ? TPtr<ACompound>() : ACompound::SNewInstanceOf(*record);
}

void TCompoundMetadataExtractorRegistry::Register(const TClassId& type,
                                                  ICompoundMetadataExtractor* extractor) {
  mExtractors.try_emplace(type, extractor);
}

ICompoundMetadataExtractor* TCompoundMetadataExtractorRegistry::Find(const TClassId& type) const {
  for (const TClassData* record = TClassData::SFind(type); record != nullptr;
       record = record->GetParent()) {
    const auto found = mExtractors.find(record->GetClassId());
    if (found != mExtractors.end()) {
      return found->second.Get();
    }
    if (record->GetParent() == record) {
      break;
    }
  }
  return nullptr;
}

namespace {

TPtr<TCompoundMetadataExtractorRegistry>& ExtractorRegistry() {
  static TPtr<TCompoundMetadataExtractorRegistry> registry;
  return registry;
}

} // namespace

ICompoundMetadataExtractorRegistry& SGetCompoundMetadataExtractorRegistry() {
  TPtr<TCompoundMetadataExtractorRegistry>& registry = ExtractorRegistry();
  if (registry.Get() == nullptr) {
    registry = new TCompoundMetadataExtractorRegistry;
  }
  return *registry;
}

void SResetCompoundMetadataExtractorRegistry() {
  ExtractorRegistry().Release();
}

TMetadataReadResult ExtractMetadata(const ACompound& compound) {
  ICompoundMetadataExtractor* const extractor =
      SGetCompoundMetadataExtractorRegistry().Find(compound.GetClassId());
  return extractor == nullptr ? TMetadataReadResult() : extractor->ExtractMetadata(compound);
}

} // namespace kestrix
