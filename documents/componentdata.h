// Member descriptors, glues, the iteration strategy of compounds, the class helpers of the readers
// and the registry of metadata extractors. Each member of a document class is described by one
// AComponentData in its class record: where it lies, its stored name, type and flags; a member
// whose type is a class is an AMemberBase glue that holds the sub-compound.
//
//   int32_t mSize = 0;          // a base-type member of TItem, registered as "Size"
//   AMemberBase mpLabel;         // holds a sub-compound, registered as "Label"
//   void* storage = descriptor->MemberAddress(item);   // &item->mSize
//
// Descriptors are shared by counted references and live in the class records until the process
// ends; glues live inside their compounds. Nothing is locked: the thread that works with
// documents. More: documents/design.md.
#pragma once

#include <cstdint>
#include <map>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/model.h"
#include "library/metadata.h"

namespace kestrix {

class AAbstractNode;
class ABinStream;
class ACompound;
class AStream;
class ATextStream;

// The flags of a member.
enum EMemberFlags : int32_t {
  // A stored value is skipped when a document is read.
  KMemberNotLoaded = 1,
  // Never written, left out of the class's model, not copied when only saved members are copied.
  KMemberNotSaved = 2,
  // Written as an XML attribute.
  KMemberXmlAttribute = 4,
  // A list member whose list keeps its entry ids.
  KMemberKeepsListIds = 8,
};

// The descriptor of one member of a document class.
class AComponentData : public TListable {
public:
  // The index of a descriptor before the classes are initialised.
  static constexpr int32_t KIndexUnset = INT32_MIN;

  // A descriptor with an unset index and an empty element class. An owner offset below 0 means
  // that the member lies in the compound itself.
  AComponentData(int32_t ownerOffset, int32_t backOffset, int32_t memberOffset, const TString& name,
                 const TString& externalName, const TClassId& type, int32_t typeCode,
                 int32_t flags);
  // A copy of every field (unlisted).
  AComponentData(const AComponentData& other) = default;
  AComponentData& operator=(const AComponentData&) = delete;

  // The member's storage in the compound: inside the compound, or inside its part-object.
  void* MemberAddress(ACompound* compound) const {
    char* base = reinterpret_cast<char*>(compound);
    if (mOwnerOffset >= 0) {
      base = *reinterpret_cast<char**>(base + mOwnerOffset);
    }
    return base + mMemberOffset;
  }
  // The compound whose member lies at the address.
  ACompound* OwnerOf(void* memberAddress) const;

  int32_t GetOwnerOffset() const { return mOwnerOffset; }
  int32_t GetBackOffset() const { return mBackOffset; }
  int32_t GetMemberOffset() const { return mMemberOffset; }
  int32_t GetIndex() const { return mIndex; }
  void SetIndex(int32_t index) { mIndex = index; }
  const TString& GetName() const { return mName; }
  const TString& GetExternalName() const { return mExternalName; }
  const TClassId& GetClass() const { return mClass; }
  const TClassId& GetElementClass() const { return mElementClass; }
  void SetElementClass(const TClassId& elementClass) { mElementClass = elementClass; }
  int32_t GetTypeCode() const { return mTypeCode; }
  int32_t GetFlags() const { return mFlags; }
  bool HasFlag(int32_t flag) const { return (mFlags & flag) != 0; }

private:
  int32_t mOwnerOffset;
  int32_t mBackOffset;
  int32_t mMemberOffset;
  int32_t mIndex = KIndexUnset;
  TString mName;
  TString mExternalName;
  TClassId mClass;
  TClassId mElementClass;
  int32_t mTypeCode;
  int32_t mFlags;
};

// The link between an owner and a compound it holds: a member (AMemberBase) or a list entry.
// Holding an object adds one counted reference to it, through its glue (ACompound::SetGlue).
class AGlue {
public:
  AGlue() = default;
  AGlue(const AGlue&) = delete;
  AGlue& operator=(const AGlue&) = delete;
  virtual ~AGlue() = default;

  // The member's index in its class, or the list entry's id.
  virtual int32_t GetIndex() const = 0;
  // The member's name, or the entry's id as text.
  virtual TString GetName() const = 0;
  // The name that messages and dumps show.
  virtual TString GetMessageName() const = 0;
  // The step of a path that leads to the held object; empty here.
  virtual TString GetPathComponent() const;
  // The compound that holds this glue, or null.
  virtual ACompound* GetOwner() const = 0;
  // Copies the other glue's object into this one's (ACompound::CopyFrom): without an object of
  // its own, this glue first holds a new instance of the other object's class; when the other
  // glue holds nothing, this one lets its object go.
  virtual void CopyFrom(const AGlue& other, bool allMembers);
  // "=", the object's body, ";". Without an object, one of the given class is made first; when
  // none can be made the value is skipped.
  virtual void ReadText(ATextStream& stream, const TClassId& type);
  // The object's body in the binary form (made or skipped as for ReadText).
  virtual void ReadBinary(ABinStream& stream, const TCompoundModelMap& models,
                          const TClassId& type);
  // The object's members from a tree node: BeforeRead, ReadFromNode, AfterRead when the stream
  // allows it (made as for ReadText; nothing when none can be made).
  virtual void ReadFromNode(AAbstractNode& node, AStream& stream, const TClassId& type);
  // " = ", the object's body, ";" and a line end.
  virtual void WriteText(ATextStream& stream);
  // The object's body in the binary form.
  virtual void WriteBinary(ABinStream& stream);
  // Holds the object (null: none) after letting a previous one go; the object's glue becomes this.
  virtual void Attach(ACompound* object);
  // Lets the held object go: unlinked from any list, its glue cleared, which drops this glue's
  // reference (the last one destroys it).
  virtual void Release();

  // The descriptor of a compound-valued member; null for a list entry or a member without one.
  virtual AComponentData* GetMemberDescriptor() const { return nullptr; }

  // The object held, or null.
  ACompound* GetObject() const { return mObject; }

protected:
  friend class TStoredObjectReader;

  // The object to read into: the held one, else a new one of the class; null when none can be
  // made.
  ACompound* ObjectToRead(const TClassId& type);

  ACompound* mObject = nullptr;
};

// The glue of a compound-valued member, embedded in the owning compound at the member's offset.
// The owning compound's constructor gives it its descriptor (ACompound::BindMemberDescriptors).
class AMemberBase : public AGlue {
public:
  AMemberBase() = default;
  // Lets the held object go.
  ~AMemberBase() override;

  // The descriptor's index (unset without a descriptor).
  int32_t GetIndex() const override;
  // The descriptor's name (empty without a descriptor).
  TString GetName() const override;
  TString GetMessageName() const override { return GetName(); }
  // "mp" and the member's name, or "Unregistered" without a descriptor.
  TString GetPathComponent() const override;
  // The compound this member lies in (through the descriptor), or null without a descriptor.
  ACompound* GetOwner() const override;

  AComponentData* GetMemberDescriptor() const override { return mDescriptor; }
  AComponentData* GetDescriptor() const { return mDescriptor; }
  void SetDescriptor(AComponentData* descriptor) { mDescriptor = descriptor; }

private:
  // Owned by the class record, which outlives every compound.
  AComponentData* mDescriptor = nullptr;
};

// How generic code walks the components of a compound: the members of an ordinary compound, the
// entries of a list. An entry is the list element that stands for one component (a member
// descriptor, a list entry). Strategies are stateless and process-wide.
class TComponentIterationStrategy {
public:
  virtual ~TComponentIterationStrategy() = default;

  // Whether the components are the member descriptors of the compound's class, each member's
  // storage at its MemberAddress (the strategy of ordinary compounds): walks may then read the
  // descriptors directly.
  bool WalksClassMembers() const { return mWalksClassMembers; }

  // The entries of the compound's components, in order.
  virtual const UList& GetComponents(const ACompound& compound) const = 0;
  // Adds the object as a component before, or after, the entry (null: at the end, or the front).
  virtual void InsertComponentBefore(ACompound& owner, TListable* position,
                                     ACompound* object) const = 0;
  virtual void InsertComponentAfter(ACompound& owner, TListable* position,
                                    ACompound* object) const = 0;
  // Removes the component of the entry.
  virtual void RemoveComponent(ACompound& owner, TListable* position) const = 0;
  // The storage of the entry's component: a member's value or glue, a list entry's glue.
  virtual void* GetComponentGlue(ACompound& owner, TListable* entry) const = 0;
  // The entry whose component the glue is.
  virtual TListable* GetComponentEntry(const ACompound& owner, AGlue* glue) const = 0;
  // The member index or the entry id.
  virtual int32_t GetComponentIndex(const TListable* entry) const = 0;
  // The member name or the entry id as text.
  virtual TString GetComponentName(const TListable* entry) const = 0;
  // The member's type or the entry object's class.
  virtual TClassId GetComponentClassId(const TListable* entry) const = 0;
  // Whether the entry's component is a base-type value (GetComponentClassId().IsBaseType()).
  virtual bool IsBaseTypeComponent(const TListable* entry) const {
    return GetComponentClassId(entry).IsBaseType();
  }

protected:
  TComponentIterationStrategy() = default;
  explicit TComponentIterationStrategy(bool walksClassMembers)
      : mWalksClassMembers(walksClassMembers) {}

private:
  bool mWalksClassMembers = false;
};

// The strategy of ordinary compounds: the entries are the member descriptors of the class, which
// are fixed, so inserting and removing do nothing.
class TCompoundIterationStrategy final : public TComponentIterationStrategy {
public:
  TCompoundIterationStrategy() : TComponentIterationStrategy(true) {}

  // The process-wide instance, made on first use and kept until the process ends.
  static const TCompoundIterationStrategy& SInstance();

  const UList& GetComponents(const ACompound& compound) const override;
  void InsertComponentBefore(ACompound&, TListable*, ACompound*) const override {}
  void InsertComponentAfter(ACompound&, TListable*, ACompound*) const override {}
  void RemoveComponent(ACompound&, TListable*) const override {}
  void* GetComponentGlue(ACompound& owner, TListable* entry) const override;
  TListable* GetComponentEntry(const ACompound& owner, AGlue* glue) const override;
  int32_t GetComponentIndex(const TListable* entry) const override;
  TString GetComponentName(const TListable* entry) const override;
  TClassId GetComponentClassId(const TListable* entry) const override;
  bool IsBaseTypeComponent(const TListable* entry) const override;
};

// Whether the class registry knows the class.
bool IsRegisteredClass(const TClassId& type);
// A new object of a registered class, made by its factory (null for an abstract class).
TPtr<ACompound> CreateInstance(const TClassId& type);

// Extracts the metadata of a compound whose class it was registered for.
class ICompoundMetadataExtractor : public TForgetable {
public:
  virtual TMetadataReadResult ExtractMetadata(const ACompound& compound) = 0;
};

// The extractors of document classes, by class id.
class ICompoundMetadataExtractorRegistry {
public:
  virtual ~ICompoundMetadataExtractorRegistry() = default;
  // Enters the extractor for the class; a class that has one keeps the first.
  virtual void Register(const TClassId& type, ICompoundMetadataExtractor* extractor) = 0;
  // The extractor of the class or of its nearest base class that has one; null when the class
  // is not registered or no class on the way has one.
  virtual ICompoundMetadataExtractor* Find(const TClassId& type) const = 0;
};

class TCompoundMetadataExtractorRegistry : public TForgetable,
                                           public ICompoundMetadataExtractorRegistry {
public:
  void Register(const TClassId& type, ICompoundMetadataExtractor* extractor) override;
  ICompoundMetadataExtractor* Find(const TClassId& type) const override;

private:
  std::map<TClassId, TPtr<ICompoundMetadataExtractor>> mExtractors;
};

// The process-wide registry, made on first use; dropped by the reset and at process exit.
ICompoundMetadataExtractorRegistry& SGetCompoundMetadataExtractorRegistry();
void SResetCompoundMetadataExtractorRegistry();
// The metadata of a compound by the extractor of its class; an empty change set without one.
TMetadataReadResult ExtractMetadata(const ACompound& compound);

} // namespace kestrix
