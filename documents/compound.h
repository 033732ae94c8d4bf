// ACompound: the base of every object that documents store. Its class record describes its
// members, and all generic work (copying, walking sub-compounds, reading and writing) is driven
// from those descriptors; the compounds of a document form one tree.
//
//   class TItem : public ACompound {
//   public:
//     KESTRIX_COMPOUND_CLASS(TItem)
//     TItem() { BindMemberDescriptors(); }
//     int32_t mSize = 0;
//   };
//
// Compounds are shared by counted references; the glue that holds a compound is one of them.
// Thread-safety: none; a document and its compounds are used by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/allocation.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classdata.h"
#include "documents/classid.h"
#include "documents/componentdata.h"
#include "documents/model.h"

namespace kestrix {

class AAbstractNode;
class ABinStream;
class AByteBag;
class AListBase;
class AStream;
class AStreamDevice;
class ATextStream;
class AXmlStream;

// Declares the record of a concrete document class C and its class-level operations.
#define KESTRIX_COMPOUND_CLASS(C)                                                                  \
public:                                                                                            \
  static ::kestrix::TClassData sClassData;                                                         \
  ::kestrix::TClassId GetClassId() const override {                                                \
    return sClassData.GetClassId();                                                                \
  }                                                                                                \
  ::kestrix::TClassData& GetClassData() const override {                                           \
    return sClassData;                                                                             \
  }                                                                                                \
  int32_t GetKind() const override {                                                               \
    return sClassData.GetKind();                                                                   \
  }                                                                                                \
  ::kestrix::TPtr<::kestrix::ACompound> NewInstance() const override {                             \
    return ::kestrix::ACompound::SNewInstanceOf(sClassData);                                       \
  }                                                                                                \
  int32_t GetInstanceSize() const override {                                                       \
    return static_cast<int32_t>(sizeof(C));                                                        \
  }

// How the objects of a class take their members from a node of the document tree: with the
// ReadFromNode of ACompound, AListBase or AByteBag as it is, or with a version of their own. A
// document reading builds objects of the first three straight from the stored values, as those
// versions would build them from the values' nodes (documents/treereader.h).
enum class ENodeReading : uint8_t { KOwn, KCompound, KList, KByteBag };

// How the objects of a class are walked before a save: with hooks or walks of their own, or with
// the plain walks of ACompound or of AListBase (whose PrepareForSave does nothing but walk).
enum class ESaveWalk : uint8_t { KOwn, KCompound, KList };

class ACompound : public TListable {
public:
  static TClassData sClassData;

  // Compounds come from the small-object pool: documents make and release them in large numbers.
  static void* operator new(size_t size) { return SmallObjectAllocate(size); }
  static void operator delete(void* block, size_t size) { SmallObjectFree(block, size); }
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}

  ACompound() = default;
  ACompound(const ACompound&) = delete;
  ACompound& operator=(const ACompound&) = delete;
  // Lets nothing go: the glue that held this compound has already dropped its reference.
  ~ACompound() override = default;

  // --- Virtual operations --------------------------------------------------------------------

  // The sub-compound held by the named member; null for an unknown name or a base-type member.
  virtual ACompound* GetMemberCompound(const TString& name);
  virtual ACompound* AsCompound() { return this; }
  // Renumbers the ids of a list; nothing here.
  virtual void NormaliseIds() {}
  // The flags of the member that holds this compound; 0 for a root or a list entry.
  virtual int32_t GetGlueFlags() const;
  // The storage of the member at the index, or null.
  virtual void* GetMemberAt(int32_t index);
  // The storage of the named member, or null.
  virtual void* GetMember(const TString& name);
  // How generic code walks this compound's components.
  virtual const TComponentIterationStrategy& GetIterationStrategy() const;
  // The number of compounds above this one.
  virtual int32_t GetOwnerDepth() const;
  // Hooks around a change of the tree (Clone calls them on the new object's root).
  virtual void EndChange(ACompound* changed) { static_cast<void>(changed); }
  virtual void BeginChange(ACompound* changed) { static_cast<void>(changed); }
  // The own instance size plus the total sizes of all sub-compounds.
  virtual int32_t GetTotalSize() const;
  // Hooks around reading and writing the members in any form.
  virtual void BeforeRead(AStreamDevice* device) { static_cast<void>(device); }
  virtual void AfterRead(AStreamDevice* device) { static_cast<void>(device); }
  virtual void BeforeWrite(AStreamDevice* device) { static_cast<void>(device); }
  virtual void AfterWrite(AStreamDevice* device) { static_cast<void>(device); }
  virtual void PrepareOwnPartForSave(AStreamDevice* device) { static_cast<void>(device); }
  // Hooks around copying.
  virtual void BeforeCopy(const ACompound& source, bool allMembers) {
    static_cast<void>(source);
    static_cast<void>(allMembers);
  }
  virtual void AfterCopy(const ACompound& source, bool allMembers) {
    static_cast<void>(source);
    static_cast<void>(allMembers);
  }
  // Called for every compound of a tree once a whole document has been read.
  virtual void AfterDocumentRead(AStreamDevice* device) { static_cast<void>(device); }
  // PrepareOwnPartForSave, then PrepareForSave of every saved sub-compound in member order.
  virtual void PrepareForSave(AStreamDevice* device);
  // Called by the factories on every new instance.
  virtual void AfterConstruction() {}
  // The members from the text form: a body in braces, members matched by name.
  virtual void ReadText(ATextStream& stream);
  // The members from the binary form, in the order of the document's model of the class.
  virtual void ReadBinary(ABinStream& stream, const TCompoundModelMap& models);
  // The members to the text form: a body in braces, one member per line.
  virtual void WriteText(ATextStream& stream);
  // The saved members to the binary form, in member order, without names.
  virtual void WriteBinary(ABinStream& stream);
  // The members from a node of the abstract document tree (documents/node.h), in the node's
  // order, matched by name; the stream reports the errors.
  virtual void ReadFromNode(AAbstractNode& node, AStream& stream);
  // The members to the XML form: the attribute members on the open element, then the element
  // members as children (documents/xmldocument.cpp); `flags` are those of the holding member.
  virtual void WriteXml(AXmlStream& xml, int32_t flags);
  // AddModelToMap of every saved sub-compound.
  virtual void CollectModels(TCompoundModelMap& models);
  // One line for this compound and one per base-type member, sub-compounds one level deeper;
  // the class of each dumped compound is appended to the list.
  virtual void DumpText(ATextStream& stream, int32_t depth, bool includeUnsaved,
                        TBaseTypeList<TClassId>& classes);
  // When true, the member that holds this compound is left out of the XML form.
  virtual bool IsOmittedInXml() const { return false; }
  // When true for a member's storage, the member is left out of the XML form.
  virtual bool IsDefaultValue(const void* memberStorage, bool flag) const {
    static_cast<void>(memberStorage);
    static_cast<void>(flag);
    return false;
  }
  // Copies member values from a compound of the same class (see CopyFrom).
  virtual void CopyMembers(const ACompound& source, bool allMembers);

  // Class-level operations, answered by every concrete class (KESTRIX_COMPOUND_CLASS).
  virtual TClassId GetClassId() const { return sClassData.GetClassId(); }
  virtual TClassData& GetClassData() const { return sClassData; }
  virtual int32_t GetKind() const { return sClassData.GetKind(); }
  virtual TPtr<ACompound> NewInstance() const { return SNewInstanceOf(sClassData); }
  // A new instance with every member copied; BeginChange and EndChange run on its root.
  virtual TPtr<ACompound> Clone() const;
  virtual int32_t GetInstanceSize() const { return static_cast<int32_t>(sizeof(ACompound)); }

  // --- Documents (documents/document.h) ------------------------------------------------------

  // Writes this compound as a document: stream type 0 binary, 1 to 3 text (documents/
  // document.h), 4 XML; other types write nothing. The byte order (1: swapped) applies to the
  // binary and text forms; noPrepare leaves PrepareForSave out. A failure leaves the device open
  // with its write buffer dropped unflushed.
  void Write(AStreamDevice* device, int32_t streamType, int32_t gzipLevel, int32_t byteOrder,
             bool noPrepare);
  // Write, close the device, then hand the file and this compound's metadata to the library
  // (failures of that last step are dropped: the document stays written).
  void WriteWithMetadata(AStreamDevice* device, int32_t streamType, int32_t byteOrder,
                         bool noPrepare);
  // Enters this compound's model into the map (the registered model, else a model of its kind
  // without members), then collects the models of its sub-compounds.
  void AddModelToMap(TCompoundModelMap& models);

  // --- Tree navigation -----------------------------------------------------------------------

  // Sets the glue that holds this compound: a glue where there was none adds one reference, none
  // where there was one drops it (which may delete this compound).
  void SetGlue(AGlue* glue);
  AGlue* GetGlue() const { return mGlue; }
  bool HasGlue() const { return mGlue != nullptr; }
  // The compound holding this one, or null.
  ACompound* GetOwner() const;
  // The top of the tree (this compound when it has no owner).
  ACompound* GetRoot();
  // Whether the compound is this one or one of its owners.
  bool IsWithin(const ACompound* ancestor) const;
  // The nearest owner, from the direct owner up, of that class or a class derived from it.
  ACompound* FindOwnerOfClass(const TClassId& type) const;
  // Whether this compound's class or one of its parents has that class id.
  bool IsOfClass(const TClassId& type) const;
  // The index and name of the member that holds this compound (a glue is required).
  int32_t GetMemberIndexInOwner() const;
  TString GetMemberNameInOwner() const;
  // "mp" and the holding member's name; "Unregistered" for a glue without a descriptor; the
  // empty text without a glue.
  TString GetPathComponent() const;

  // --- Members -------------------------------------------------------------------------------

  AComponentData* FindMemberDescriptor(const TString& name) const;
  AComponentData* GetMemberDescriptorAt(int32_t index) const;
  // The sub-compound held by the member at the index (null for a base-type member or none).
  ACompound* GetMemberCompoundAt(int32_t index);
  bool HasMemberCompoundAt(int32_t index) { return GetMemberCompoundAt(index) != nullptr; }
  // The position, among the enumerated components, of the first whose index is the number, or -1.
  int32_t GetPositionOfMember(int32_t number);
  // The class's alias, else its class id name.
  TString GetTypeName() const;
  // Gives every compound-valued member's glue its descriptor; constructors of classes with
  // compound-valued members call it.
  void BindMemberDescriptors();

  // --- Copying and tree walks ----------------------------------------------------------------

  // BeforeCopy, CopyMembers, AfterCopy.
  void CopyFrom(const ACompound& source, bool allMembers);
  // NormaliseIds here, then in every sub-compound in member order.
  void NormaliseIdsInTree();
  // AfterDocumentRead here, then in every sub-compound, depth first, parent before children.
  void NotifyDocumentRead(AStreamDevice* device);
  // Whether AfterDocumentRead is known to do nothing here: the object was made by SMakeCompound
  // and its class keeps the empty version of ACompound.
  bool HasEmptyAfterDocumentRead() const { return mEmptyAfterDocumentRead; }
  // How the object takes its members from a tree node; KOwn unless SMakeCompound made it.
  ENodeReading GetNodeReading() const { return mNodeReading; }
  // How the object is walked before a save; KOwn unless SMakeCompound made it. With the plain
  // walks, preparing it for a save changes nothing.
  ESaveWalk GetSaveWalk() const { return mSaveWalk; }
  // AfterRead with the stream's device when the stream allows after-read work.
  void AfterReadIfAllowed(AStream& stream);

  // Writes this compound as a whole XML document at the gzip level (-1: the option's level),
  // after PrepareForSave unless noPrepare; the current schema's counts must be known. The classes
  // missing from the schema are logged and reported once (documents/xmldocument.cpp). A failure
  // leaves the device open with its write buffer dropped unflushed.
  void SaveXmlStream(AStreamDevice* device, int32_t gzipLevel, bool noPrepare);

  // Reads past one stored value of the class (a base type or a class of the document's models).
  static void SkipValueOfClass(ABinStream& stream, const TClassId& type,
                               const TCompoundModelMap& models);

  // Calls f(glue, sub-compound) for every component that holds a sub-compound, in order.
  template <class F> void ForEachSubCompound(F&& f) const;

  // A new instance made by the record's factory; null for an abstract class.
  static TPtr<ACompound> SNewInstanceOf(const TClassData& record);

private:
  template <class C> friend TPtr<ACompound> SMakeCompound();

  // Reads a member head of the text form and gives its member; null for a member this class
  // does not have or does not load. A head of the wrong class is refused.
  const AComponentData* ReadTextMemberHead(ATextStream& stream) const;

  AGlue* mGlue = nullptr;
  bool mEmptyAfterDocumentRead = false;
  ESaveWalk mSaveWalk = ESaveWalk::KOwn;
  ENodeReading mNodeReading = ENodeReading::KOwn;
};

// Watches, for its lifetime on this thread, the compounds that come into a glue (SetGlue), so
// that a document reading can leave out a NotifyDocumentRead walk whose every AfterDocumentRead
// would do nothing: reading a document of plain classes calls it on each list entry, on each entry
// again with its list's owner and on the whole document, walks that cost as much as building
// the objects they visit.
//
// A compound arriving in a glue while a watch exists is checked with everything below it; a
// compound there that may do something in AfterDocumentRead counts as a notice for every watch
// then open. A compound made after a watch began has below it only compounds that arrived
// after that, each checked as it came or as part of what came with it, so without a notice the
// walk from it would call only empty versions.
//
//   const TDocumentReadWatch watch;               // before the object is made
//   TPtr<ACompound> made = MakeTheObject();
//   ...                                           // read it, attach parts, run its hooks
//   if (watch.NeedsNotice(*made)) made->NotifyDocumentRead(device);
//
// Thread-safety: the watches and notices of each thread are its own.
class TDocumentReadWatch {
public:
  TDocumentReadWatch() : mStart(sNotices) { ++sOpen; }
  ~TDocumentReadWatch() { --sOpen; }
  TDocumentReadWatch(const TDocumentReadWatch&) = delete;
  TDocumentReadWatch& operator=(const TDocumentReadWatch&) = delete;

  // Whether NotifyDocumentRead on the compound, made after the watch began, may do something.
  bool NeedsNotice(const ACompound& made) const {
    return sNotices != mStart || !made.HasEmptyAfterDocumentRead();
  }

  // Called by SetGlue for a compound that came into a glue: a notice when a watch is open and the
  // compound or one below it may do something in AfterDocumentRead.
  static void SNoteArrival(const ACompound& compound) {
    if (sOpen > 0) {
      SCheckArrival(compound);
    }
  }

private:
  static void SCheckArrival(const ACompound& compound);

  static inline thread_local int32_t sOpen = 0;
  static inline thread_local uint64_t sNotices = 0;
  uint64_t mStart;
};

template <class F> void ACompound::ForEachSubCompound(F&& f) const {
  ACompound& self = const_cast<ACompound&>(*this);
  const TComponentIterationStrategy& strategy = GetIterationStrategy();
  if (strategy.WalksClassMembers()) {
    // The usual case, without a virtual call per member.
    const TClassData& record = GetClassData();
    if (!record.HasCompoundMembers()) {
      return;
    }
    for (const AComponentData* member : record.GetMembers()) {
      if (member->GetClass().IsBaseType()) {
        continue;
      }
      auto* const glue = static_cast<AGlue*>(member->MemberAddress(&self));
      ACompound* const sub = glue->GetObject();
      if (sub != nullptr) {
        f(*glue, *sub);
      }
    }
    return;
  }
  const UList& components = strategy.GetComponents(*this);
  UConstIterator position(components);
  for (position.SetToFirst(); !position.IsAtEnd(); position.Next()) {
    TListable* const entry = position.Current();
    if (strategy.IsBaseTypeComponent(entry)) {
      continue;
    }
    auto* const glue = static_cast<AGlue*>(strategy.GetComponentGlue(self, entry));
    ACompound* const sub = glue->GetObject();
    if (sub != nullptr) {
      f(*glue, *sub);
    }
  }
}

// Whether the class keeps the empty AfterDocumentRead of ACompound: the name found in the class
// is ACompound's own (a class that overrides it, or hides it under overloads, does not).
template <class C> constexpr bool SKeepsEmptyAfterDocumentRead() {
  return requires {
    { &C::AfterDocumentRead } -> std::same_as<void (ACompound::*)(AStreamDevice*)>;
  };
}

// Whether the class C walks its components for a save as its base B declares it: B's own
// PrepareForSave and GetIterationStrategy.
template <class C, class B> constexpr bool SKeepsSaveWalkOf() {
  return requires {
    { &C::PrepareForSave } -> std::same_as<void (B::*)(AStreamDevice*)>;
    { &C::GetIterationStrategy } -> std::same_as<const TComponentIterationStrategy& (B::*)() const>;
  };
}

// The save walk of the class C: a plain one when C keeps the empty PrepareOwnPartForSave, the
// CollectModels of ACompound and the save walk of ACompound or of AListBase (both reach the
// sub-compounds that CollectModels reaches).
template <class C> constexpr ESaveWalk SSaveWalkOf() {
  constexpr bool plainHooks = requires {
    { &C::PrepareOwnPartForSave } -> std::same_as<void (ACompound::*)(AStreamDevice*)>;
    { &C::CollectModels } -> std::same_as<void (ACompound::*)(TCompoundModelMap&)>;
  };
  if constexpr (plainHooks && SKeepsSaveWalkOf<C, ACompound>()) {
    return ESaveWalk::KCompound;
  } else if constexpr (plainHooks && SKeepsSaveWalkOf<C, AListBase>()) {
    return ESaveWalk::KList;
  } else {
    return ESaveWalk::KOwn;
  }
}

// Whether the class C takes its members from a tree node with the ReadFromNode of its base B as
// it is: the name found in C is B's own version (a class that overrides it has one of its own).
template <class C, class B> constexpr bool SReadsFromNodeAs() {
  if constexpr (std::is_base_of_v<B, C>) {
    return requires(void(B::*reading)(AAbstractNode&, AStream&)) {
      reading = &C::ReadFromNode;
    };
  } else {
    return false;
  }
}

// The node reading of the class C.
template <class C> constexpr ENodeReading SNodeReadingOf() {
  if constexpr (SReadsFromNodeAs<C, AListBase>()) {
    return ENodeReading::KList;
  } else if constexpr (SReadsFromNodeAs<C, AByteBag>()) {
    return ENodeReading::KByteBag;
  } else if constexpr (SReadsFromNodeAs<C, ACompound>()) {
    return ENodeReading::KCompound;
  } else {
    return ENodeReading::KOwn;
  }
}

// Whether ACompound lies at the start of a C, as member offsets taken in C (MemberOffsetOf)
// assume: an ACompound that is not C's first base lies further in.
template <class C> consteval bool SCompoundStartsTheObject() {
  std::allocator<C> storage;
  C* const object = storage.allocate(1);
  ACompound* const compound = object;
  const bool first = static_cast<void*>(compound) == static_cast<void*>(object);
  storage.deallocate(object, 1);
  return first;
}

// A new object of a class read from a document: "Unknown class "$1" found" for a class the
// registry does not know, "Abstract class "$1" found" for one without a factory.
TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassId& type);
// The same for the registry record of a known class.
TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassData& record);

// The factory of a concrete class: a new instance after its AfterConstruction.
template <class C> TPtr<ACompound> SMakeCompound() {
  static_assert(SCompoundStartsTheObject<C>(), "ACompound must be the first base of a compound");
  TPtr<ACompound> made(new C);
  made->mEmptyAfterDocumentRead = SKeepsEmptyAfterDocumentRead<C>();
  made->mNodeReading = SNodeReadingOf<C>();
  made->mSaveWalk = SSaveWalkOf<C>();
  made->AfterConstruction();
  return made;
}

} // namespace kestrix
