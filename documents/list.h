// AListBase: the document class whose value is an ordered list of other compounds, each held by
// an AListMember glue and carrying an id unique within the list. A concrete list class says which
// entry classes it accepts (AcceptsClass); every load checks them.
//
//   TPtr<ACompound> item = CreateInstance(TClassId("Item"));
//   list->AddLast(item.Get());        // gets the next id
//   list->GetAt(0);                   // the item
//
// Thread-safety: none, as every compound. Ids and the stored forms: documents/design.md.
#pragma once

#include <cstdint>

#include "documents/compound.h"

namespace kestrix {

class AAbstractNode;
class AListBase;

// Reads the stored values of a binary list's entries for AListBase::ReadStoredEntries; the
// stored-object reader (documents/treereader.h) is the one there is, and the list reads through
// this face of it so that it needs nothing above itself.
class IStoredValueReader {
public:
  // Whether values of a model kind are built straight from the stream (compounds, lists, byte
  // bags); the others (arrays) go through their nodes.
  static bool SIsBuiltKind(int32_t kind) {
    return kind == KKindCompound || kind == KKindList || kind == KKindByteBag;
  }

  // The document's model of the class ("Missing compound model" when it has none).
  virtual const ACompoundModel& ModelOf(const TClassId& type) = 0;
  // Reads the stored value of the class, whose model is of a built kind, into the object.
  virtual void ReadInto(ACompound& object, const TClassId& type, const ACompoundModel& model) = 0;
  // The tree reader's node of the stored value (null for an array left out).
  virtual TPtr<AAbstractNode> ReadNode(const TClassId& type) = 0;
  // object.ReadFromNode with the node ReadNode gave last.
  virtual void ReadFromNode(ACompound& object, AAbstractNode& node) = 0;
  // Reads past the stored value.
  virtual void DropValue(const TClassId& type) = 0;

protected:
  ~IStoredValueReader() = default;
};

// The glue of one list entry: the entry's object, the list and the id.
class AListMember : public TListable, public AGlue {
public:
  // Entries come from the small-object pool, as their objects do.
  static void* operator new(size_t size) { return SmallObjectAllocate(size); }
  static void operator delete(void* block, size_t size) { SmallObjectFree(block, size); }

  AListMember() = default;
  // Releases the object.
  ~AListMember() override;

  // The id.
  int32_t GetIndex() const override { return mId; }
  // The id as decimal text.
  TString GetName() const override;
  TString GetMessageName() const override { return GetName(); }
  // The list.
  ACompound* GetOwner() const override;
  // The other entry's id, then its object as the plain glue copies it.
  void CopyFrom(const AGlue& other, bool allMembers) override;

  void SetOwner(AListBase* list, int32_t id) {
    mList = list;
    mId = id;
  }
  // Attaches a new instance of the class made by the registry (null for an abstract class).
  void CreateObject(const TClassId& type);
  int32_t GetId() const { return mId; }
  AListBase* GetList() const { return mList; }

private:
  AListBase* mList = nullptr;
  int32_t mId = 0;
};

class AListBase : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(AListBase)

  AListBase() { BindMemberDescriptors(); }
  // Lets every entry go.
  ~AListBase() override;

  // --- ACompound ------------------------------------------------------------------------------

  // Renumbers the entries 0, 1, 2, ... unless the list keeps its ids.
  void NormaliseIds() override;
  // The glue of the entry whose id is the index, or null.
  void* GetMemberAt(int32_t index) override;
  // The entry whose id is the name as a number.
  void* GetMember(const TString& name) override;
  ACompound* GetMemberCompound(const TString& name) override;
  const TComponentIterationStrategy& GetIterationStrategy() const override;
  void PrepareForSave(AStreamDevice* device) override;
  void ReadText(ATextStream& stream) override;
  void ReadBinary(ABinStream& stream, const TCompoundModelMap& models) override;
  void WriteText(ATextStream& stream) override;
  void WriteBinary(ABinStream& stream) override;
  void WriteXml(AXmlStream& xml, int32_t flags) override;
  void ReadFromNode(AAbstractNode& node, AStream& stream) override;
  // Empties the list, then copies every source entry (id and object) and the next id.
  void CopyMembers(const ACompound& source, bool allMembers) override;

  // --- Own operations -------------------------------------------------------------------------

  // Whether the list takes entries of the class.
  virtual bool AcceptsClass(const TClassId& type) const = 0;
  // A new, unlisted entry.
  virtual AListMember* NewEntry() const { return new AListMember; }

  // The entries from a tree node; with ignoreKeepIds the ids are renumbered even when the list
  // keeps them (unless the repair option is set).
  void ReadFromNode(AAbstractNode& node, AStream& stream, bool ignoreKeepIds);

  // The requested id (then cleared), raising the next id past it; else the next id, which rises.
  int32_t AllocateId();
  void RequestId(int32_t id) { mRequestedId = id; }
  uint32_t GetNextId() const { return mNextId; }
  // Whether the member that holds the list has the keep-ids flag.
  bool KeepsIds() const;

  void AddFirst(ACompound* object);
  void AddLast(ACompound* object);
  // AddLast at the entry count, else before the entry at the index.
  void InsertAt(ACompound* object, int32_t index);
  // Removes the entry of the glue.
  void Remove(AGlue* glue);
  // Removes every entry.
  void Clear();

  // The object of the entry at the position (not the id); null outside the list.
  ACompound* GetAt(int32_t index) const;
  int32_t GetCount() const { return mEntries.Count(); }
  bool IsEmpty() const { return mEntries.IsEmpty(); }
  bool Contains(const AGlue* glue) const;
  const TList<AListMember>& GetEntries() const { return mEntries; }

private:
  friend class TAListIterationStrategy;
  friend class TStoredObjectReader;
  class TEntryReading;

  // The entries of a stored list value of the class (its next id, then the entries), each object
  // built by the reader, as ReadFromNode would build them from the value's node.
  void ReadStoredEntries(IStoredValueReader& reader, ABinStream& stream, const TClassId& type);

  // Checks an entry class read from a document (known, accepted, not abstract) and returns a new
  // entry holding a new object of it, with the id, appended.
  AListMember& AppendReadEntry(const TClassId& type, int32_t id, AStreamDevice* device);
  // The same with the class's registry record when the caller knows it from the entry before
  // (null: looked up and checked, then handed back for the entries that follow, whose class is
  // then neither looked up nor checked again).
  AListMember& AppendReadEntry(const TClassId& type, int32_t id, AStreamDevice* device,
                               const TClassData*& record);
  // The next id after reading a document: the stored one, raised past every entry id.
  void SetNextIdAfterReading(int64_t nextId);

  TList<AListMember> mEntries;
  uint32_t mNextId = 0;
  int32_t mRequestedId = -1;
};

// The iteration strategy of lists: the entries of the list.
class TAListIterationStrategy : public TComponentIterationStrategy {
public:
  // The process-wide instance, made on first use and kept until the process ends.
  static const TAListIterationStrategy& SInstance();

  const UList& GetComponents(const ACompound& compound) const override;
  // Makes an entry with the allocated id holding the object, before (after) the position; a null
  // position inserts at the end (at the front).
  void InsertComponentBefore(ACompound& owner, TListable* position,
                             ACompound* object) const override;
  void InsertComponentAfter(ACompound& owner, TListable* position,
                            ACompound* object) const override;
  void RemoveComponent(ACompound& owner, TListable* position) const override;
  void* GetComponentGlue(ACompound& owner, TListable* entry) const override;
  TListable* GetComponentEntry(const ACompound& owner, AGlue* glue) const override;
  int32_t GetComponentIndex(const TListable* entry) const override;
  TString GetComponentName(const TListable* entry) const override;
  // The class of the entry's object (empty without one).
  TClassId GetComponentClassId(const TListable* entry) const override;
  // False: entries hold compounds.
  bool IsBaseTypeComponent(const TListable*) const override { return false; }
};

} // namespace kestrix
