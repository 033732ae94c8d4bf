// The list class of documents: entries, ids, the iteration strategy and the stored forms.
#include "documents/list.h"

#include <set>

#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/systeminfo.h"
#include "documents/binstream.h"
#include "documents/documenttexts.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/textstream.h"
#include "documents/xmldocument.h"
#include "documents/xmlstream.h"

namespace kestrix {

TClassData AListBase::sClassData("AListBase", &ACompound::sClassData, nullptr, nullptr, KKindList,
                                 true);

namespace {

// What a reading builds for one list entry besides its object: the entry, from the general
// allocator.
constexpr int64_t KListEntryBuildCharge = sizeof(AListMember) + KBuildAllocationCost;

// Whether the option "_Repair6173" is set (whatever its value), read once per process.
bool IsRepairingListIds() {
  static const bool repairing = static_cast<bool>(TOptionRegistry::SGetOption("_Repair6173"));
  return repairing;
}

// Entries read in a row are mostly of one class, whose record is then looked up once: a class
// other than the previous entry's drops the record found for that one.
void ForgetRecordOfOtherClass(const TClassId& type, TClassId& previous, const TClassData*& record) {
  if (!type.SharesText(previous)) {
    previous = type;
    record = nullptr;
  }
}

} // namespace

// --- AListMember ------------------------------------------------------------------------------

AListMember::~AListMember() {
  Release();
}

TString AListMember::GetName() const {
  return TString::FromInt(mId);
}

ACompound* AListMember::GetOwner() const {
  return mList;
}

void AListMember::CopyFrom(const AGlue& other, bool allMembers) {
  const auto* const entry = dynamic_cast<const AListMember*>(&other);
  if (entry != nullptr) {
    mId = entry->mId;
  }
  AGlue::CopyFrom(other, allMembers);
}

void AListMember::CreateObject(const TClassId& type) {
  const TPtr<ACompound> made = CreateInstance(type);
  Attach(made.Get());
}

// --- AListBase --------------------------------------------------------------------------------

AListBase::~AListBase() {
  Clear();
}

bool AListBase::KeepsIds() const {
  return (GetGlueFlags() & KMemberKeepsListIds) != 0;
}

void AListBase::NormaliseIds() {
  if (KeepsIds()) {
    return;
  }
  int32_t id = 0;
  for (AListMember* entry : mEntries) {
    entry->SetOwner(this, id++);
  }
  mNextId = static_cast<uint32_t>(id);
}

void* AListBase::GetMemberAt(int32_t index) {
  for (AListMember* entry : mEntries) {
    if (entry->GetId() == index) {
      return static_cast<AGlue*>(entry);
    }
  }
  return nullptr;
}

void* AListBase::GetMember(const TString& name) {
  return GetMemberAt(name.ToInt());
}

ACompound* AListBase::GetMemberCompound(const TString& name) {
  auto* const glue = static_cast<AGlue*>(GetMember(name));
  return glue == nullptr ? nullptr : glue->GetObject();
}

const TComponentIterationStrategy& AListBase::GetIterationStrategy() const {
  return TAListIterationStrategy::SInstance();
}

void AListBase::PrepareForSave(AStreamDevice* device) {
  PrepareOwnPartForSave(device);
  for (AListMember* entry : mEntries) {
    if (entry->GetObject() != nullptr) {
      entry->GetObject()->PrepareForSave(device);
    }
  }
}

int32_t AListBase::AllocateId() {
  if (mRequestedId != -1) {
    const int32_t id = mRequestedId;
    mRequestedId = -1;
    if (id >= 0 && mNextId <= static_cast<uint32_t>(id)) {
      mNextId = static_cast<uint32_t>(id) + 1;
    }
    return id;
  }
  return static_cast<int32_t>(mNextId++);
}

void AListBase::AddFirst(ACompound* object) {
  GetIterationStrategy().InsertComponentAfter(*this, nullptr, object);
}

void AListBase::AddLast(ACompound* object) {
  GetIterationStrategy().InsertComponentBefore(*this, nullptr, object);
}

void AListBase::InsertAt(ACompound* object, int32_t index) {
  if (index >= GetCount()) {
    AddLast(object);
    return;
  }
  UConstIterator position(mEntries);
  position.SetToIndex(index);
  GetIterationStrategy().InsertComponentBefore(*this, position.Current(), object);
}

void AListBase::Remove(AGlue* glue) {
  const TComponentIterationStrategy& strategy = GetIterationStrategy();
  TListable* const entry = strategy.GetComponentEntry(*this, glue);
  if (entry != nullptr) {
    strategy.RemoveComponent(*this, entry);
  }
}

void AListBase::Clear() {
  // Letting go of a long list is mostly waiting for its entries and their objects to come from
  // memory: the entry two ahead and the object of the next one are asked for early.
  while (!mEntries.IsEmpty()) {
    UConstIterator ahead(mEntries);
    ahead.SetToFirst();
    ahead.Next();
    if (const auto* const next = static_cast<const AListMember*>(ahead.Current())) {
      __builtin_prefetch(next->GetObject());
      ahead.Next();
      __builtin_prefetch(ahead.Current());
    }
    GetIterationStrategy().RemoveComponent(*this, mEntries.First());
  }
}

ACompound* AListBase::GetAt(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    return nullptr;
  }
  UConstIterator position(mEntries);
  position.SetToIndex(index);
  return TList<AListMember>::SAt(position)->GetObject();
}

bool AListBase::Contains(const AGlue* glue) const {
  const auto* const entry = dynamic_cast<const AListMember*>(glue);
  return entry != nullptr && mEntries.Contains(entry);
}

AListMember& AListBase::AppendReadEntry(const TClassId& type, int32_t id, AStreamDevice* device) {
  const TClassData* record = nullptr;
  return AppendReadEntry(type, id, device, record);
}

AListMember& AListBase::AppendReadEntry(const TClassId& type, int32_t id, AStreamDevice* device,
                                        const TClassData*& record) {
  // A record kept from the entry before is of a class found and accepted then.
  if (record == nullptr) {
    record = TClassData::SFind(type);
    if (record == nullptr) {
      ThrowUnknownClass(device, type);
    }
    if (!AcceptsClass(type)) {
      record = nullptr;
      RaiseDocumentCorrupt(device, SFormat("Illegal class of list member ($1)")
                                       .AddStringArgument(type.GetName())
                                       .ToString());
    }
  }
  if (id == INT32_MAX) {
    RaiseDocumentCorrupt(device, TString("List id 2147483647 leaves no next id"));
  }
  const TPtr<ACompound> object = MakeDocumentObject(device, *record);
  AListMember* const entry = NewEntry();
  mEntries.Append(entry);
  SChargeDocumentBuild(KListEntryBuildCharge);
  entry->SetOwner(this, id);
  if (id >= 0 && static_cast<uint32_t>(id) >= mNextId) {
    mNextId = static_cast<uint32_t>(id) + 1;
  }
  entry->Attach(object.Get());
  return *entry;
}

void AListBase::SetNextIdAfterReading(int64_t nextId) {
  if (nextId > static_cast<int64_t>(mNextId) && nextId <= INT32_MAX) {
    mNextId = static_cast<uint32_t>(nextId);
  }
}

void AListBase::WriteBinary(ABinStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  CallProgressHook();
  BeforeWrite(stream.GetDevice());
  stream.WriteInt32(static_cast<int32_t>(mNextId));
  for (AListMember* entry : mEntries) {
    if (entry->GetObject() == nullptr) {
      stream.ThrowNotStorable(TString("the list entry ") + entry->GetName() + " without an object");
    }
    SNoteDocumentBuild(KListEntryBuildCharge);
    stream.WriteClassId(entry->GetObject()->GetClassId());
    stream.WriteInt32(entry->GetId());
    entry->WriteBinary(stream);
  }
  stream.WriteClassId(TClassId());
  AfterWrite(stream.GetDevice());
}

void AListBase::ReadBinary(ABinStream& stream, const TCompoundModelMap& models) {
  const AStream::TNestingScope nesting(stream);
  CallProgressHook();
  BeforeRead(stream.GetDevice());
  Clear();
  int32_t storedNextId = 0;
  stream.ReadInt32(storedNextId);
  mNextId = 0;
  TClassId previous;
  const TClassData* record = nullptr;
  for (;;) {
    TClassId type;
    stream.ReadClassId(type);
    if (!type.IsDefined()) {
      break;
    }
    int32_t id = 0;
    stream.ReadInt32(id);
    ForgetRecordOfOtherClass(type, previous, record);
    AListMember& entry = AppendReadEntry(type, id, stream.GetDevice(), record);
    entry.ReadBinary(stream, models, type);
  }
  SetNextIdAfterReading(storedNextId);
  AfterReadIfAllowed(stream);
}

void AListBase::WriteText(ATextStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  CallProgressHook();
  BeforeWrite(stream.GetDevice());
  const bool withIds = stream.GetListIds();
  if (withIds) {
    stream.WriteInt32(static_cast<int32_t>(mNextId));
  }
  stream.BeginBody();
  for (AListMember* entry : mEntries) {
    if (entry->GetObject() == nullptr) {
      stream.ThrowNotStorable(TString("the list entry ") + entry->GetName() + " without an object");
    }
    SNoteDocumentBuild(KListEntryBuildCharge);
    if (withIds) {
      stream.BeginMember(entry->GetObject()->GetClassId(), entry->GetName());
    } else {
      stream.WriteIndentedClassId(entry->GetObject()->GetClassId());
    }
    entry->WriteText(stream);
  }
  stream.EndBody();
  AfterWrite(stream.GetDevice());
}

void AListBase::WriteXml(AXmlStream& xml, int32_t flags) {
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  CallProgressHook();
  AStreamDevice* const device = xml.GetDevice();
  BeforeWrite(device);
  const bool withIds = (flags & KMemberKeepsListIds) != 0;
  // The next id goes on the list's element, so that ids handed out and freed before the save
  // are not handed out again after a load.
  if (withIds) {
    const int32_t nextId = static_cast<int32_t>(mNextId);
    xml.WriteAttribute("NextId", &nextId, TClassId::SInt());
  }
  for (AListMember* entry : mEntries) {
    ACompound* const object = entry->GetObject();
    if (object == nullptr) {
      TException::SThrow(AStreamTexts::sErrorValueNotStorable, DisplayPathOf(device),
                         TString("the list entry ") + entry->GetName() + " without an object");
    }
    NoteClassForSchema(object->GetClassId());
    SNoteDocumentBuild(KListEntryBuildCharge);
    xml.BeginElement(object->GetTypeName());
    if (withIds) {
      const int32_t id = entry->GetId();
      xml.WriteAttribute("Id", &id, TClassId::SInt());
    }
    object->WriteXml(xml, 0);
    xml.EndElement();
  }
  AfterWrite(device);
}

void AListBase::ReadText(ATextStream& stream) {
  const AStream::TNestingScope nesting(stream);
  CallProgressHook();
  BeforeRead(stream.GetDevice());
  Clear();
  mNextId = 0;
  const bool withIds = !stream.IsNextToken(u'{');
  int32_t storedNextId = 0;
  if (withIds) {
    stream.ReadInt32(storedNextId);
  }
  stream.ExpectToken(u'{');
  int32_t count = 0;
  // The entries of a list are mostly of one class: the class of the entry before is tried first.
  TClassId previous;
  while (!stream.IsNextToken(u'}')) {
    TClassId type = previous;
    if (!previous.IsDefined() || !stream.TakeClassIdIf(previous)) {
      stream.ReadClassId(type);
      previous = type;
    }
    // The id after the class name reads as a decimal integer does, without a text made of it.
    int32_t id = count;
    if (withIds) {
      stream.ReadInt32(id);
    }
    AListMember& entry = AppendReadEntry(type, id, stream.GetDevice());
    entry.ReadText(stream, type);
    ++count;
  }
  SetNextIdAfterReading(withIds ? storedNextId : count);
  AfterReadIfAllowed(stream);
}

void AListBase::ReadFromNode(AAbstractNode& node, AStream& stream) {
  ReadFromNode(node, stream, false);
}

// One reading of a list's entries from a document tree or a stored document: the list emptied,
// whether ids are kept, the ids seen, the entries made, and the record of the last entry's class.
class AListBase::TEntryReading {
public:
  TEntryReading(AListBase& list, bool ignoreKeepIds)
      : mList(list), mRepairing(IsRepairingListIds()),
        mKeepIds(mRepairing || (!ignoreKeepIds && list.KeepsIds())) {
    list.Clear();
    list.mNextId = 0;
  }

  // Takes an entry of the class with the stored id: a repeated id kept is logged and fails the
  // reading, or (repairing) drops the entry, and false is returned. Otherwise the entry is made
  // and appended, and its object read by build(object) between its BeforeRead and AfterRead;
  // AfterDocumentRead follows for its compounds.
  template <class F> bool Take(const TClassId& type, int32_t storedId, AStream& stream, F&& build) {
    AStreamDevice* const device = stream.GetDevice();
    if (mKeepIds && !mSeen.insert(storedId).second) {
      ALogBase::SCurrentLog().Log("DocumentCorrupt",
                                  TString("Id=\"") + TString::FromInt(storedId) + "\"");
      if (!mRepairing) {
        RaiseDocumentCorrupt(device, TString("Non-unique list ids"));
      }
      return false;
    }
    ForgetRecordOfOtherClass(type, mPrevious, mRecord);
    const TDocumentReadWatch watch;
    AListMember& entry = mList.AppendReadEntry(type, mKeepIds ? storedId : mMade, device, mRecord);
    ++mMade;
    ACompound* const object = entry.GetObject();
    CallProgressHook();
    object->BeforeRead(device);
    build(*object);
    object->AfterReadIfAllowed(stream);
    if (watch.NeedsNotice(*object)) {
      object->NotifyDocumentRead(device);
    }
    return true;
  }

  // Sets the list's next id: the stored one when ids are kept, else the number of entries made.
  void Finish(int64_t storedNextId) {
    mList.SetNextIdAfterReading(mKeepIds ? storedNextId : mMade);
  }

private:
  AListBase& mList;
  const bool mRepairing;
  const bool mKeepIds;
  std::set<int32_t> mSeen;
  int32_t mMade = 0;
  TClassId mPrevious;
  const TClassData* mRecord = nullptr;
};

void AListBase::ReadFromNode(AAbstractNode& node, AStream& stream, bool ignoreKeepIds) {
  const AStream::TNestingScope nesting(stream);
  TEntryReading reading(*this, ignoreKeepIds);
  int32_t index = -1;
  for (const AAbstractNode::TMember* element : node.GetMemberRange()) {
    ++index;
    AAbstractNode& value = *element->GetNode();
    if (reading.Take(value.GetClassId(), element->GetIntId(), stream,
                     [&](ACompound& object) { object.ReadFromNode(value, stream); })) {
      node.ReleaseBuiltElement(index);
    }
  }
  reading.Finish(node.GetNextId());
}

void AListBase::ReadStoredEntries(IStoredValueReader& reader, ABinStream& stream,
                                  const TClassId& type) {
  TEntryReading reading(*this, false);
  int32_t nextId = 0;
  stream.ReadInt32(nextId);
  // Kept from entry to entry: a repeated class is then read without a copy, and its model is
  // looked up once for a run of entries of the class.
  TClassId entryClass;
  TClassId modelClass;
  const ACompoundModel* model = nullptr;
  for (;;) {
    stream.ReadClassId(entryClass);
    if (!entryClass.IsDefined()) {
      break;
    }
    int32_t id = 0;
    stream.ReadInt32(id);
    // The next id as the tree's list keeps it: a stored id at or above it moves it past the id
    // (an id that leaves no next id is corrupt), also for a value that is left out.
    if (id != KAutomaticListId) {
      LAbstractList::SMovePastId(nextId, id, type);
    }
    if (model == nullptr || !entryClass.SharesText(modelClass)) {
      model = &reader.ModelOf(entryClass);
      modelClass = entryClass;
    }
    if (!IStoredValueReader::SIsBuiltKind(model->GetKind())) {
      // An array: its node, from which the entry is built (none for an array left out).
      const TPtr<AAbstractNode> node = reader.ReadNode(entryClass);
      if (node) {
        reading.Take(node->GetClassId(), id, stream,
                     [&](ACompound& object) { reader.ReadFromNode(object, *node); });
      }
      continue;
    }
    if (!reading.Take(entryClass, id, stream,
                      [&](ACompound& object) { reader.ReadInto(object, entryClass, *model); })) {
      reader.DropValue(entryClass);
    }
  }
  reading.Finish(nextId);
}

void AListBase::CopyMembers(const ACompound& source, bool allMembers) {
  const auto* const list = dynamic_cast<const AListBase*>(&source);
  if (list == nullptr) {
    return;
  }
  Clear();
  for (const AListMember* from : list->mEntries) {
    if (from->GetObject() == nullptr) {
      continue;
    }
    AListMember* const entry = NewEntry();
    mEntries.Append(entry);
    entry->SetOwner(this, from->GetId());
    entry->CreateObject(from->GetObject()->GetClassId());
    entry->CopyFrom(*from, allMembers);
  }
  mNextId = list->mNextId;
}

// --- TAListIterationStrategy ------------------------------------------------------------------

const TAListIterationStrategy& TAListIterationStrategy::SInstance() {
  static const TAListIterationStrategy* const instance = new TAListIterationStrategy;
  return *instance;
}

const UList& TAListIterationStrategy::GetComponents(const ACompound& compound) const {
  return static_cast<const AListBase&>(compound).mEntries;
}

namespace {

// Makes an entry with the next id holding the object and puts it before (after) the position; a
// null position is the end (the front).
void InsertEntry(AListBase& list, UList& entries, TListable* position, ACompound* object,
                 bool before) {
  AListMember* const entry = list.NewEntry();
  entry->SetOwner(&list, list.AllocateId());
  UConstIterator at(entries);
  if (position != nullptr) {
    at.SetToObject(position);
  }
  if (before) {
    entries.InsertBefore(at, entry);
  } else {
    entries.InsertAfter(at, entry);
  }
  entry->Attach(object);
}

} // namespace

void TAListIterationStrategy::InsertComponentBefore(ACompound& owner, TListable* position,
                                                    ACompound* object) const {
  auto& list = static_cast<AListBase&>(owner);
  InsertEntry(list, list.mEntries, position, object, true);
}

void TAListIterationStrategy::InsertComponentAfter(ACompound& owner, TListable* position,
                                                   ACompound* object) const {
  auto& list = static_cast<AListBase&>(owner);
  InsertEntry(list, list.mEntries, position, object, false);
}

void TAListIterationStrategy::RemoveComponent(ACompound&, TListable* position) const {
  position->Unlink();
}

void* TAListIterationStrategy::GetComponentGlue(ACompound&, TListable* entry) const {
  return static_cast<AGlue*>(static_cast<AListMember*>(entry));
}

TListable* TAListIterationStrategy::GetComponentEntry(const ACompound& owner, AGlue* glue) const {
  auto* const entry = dynamic_cast<AListMember*>(glue);
  return entry != nullptr && static_cast<const AListBase&>(owner).mEntries.Contains(entry)
             ? entry
             : nullptr;
}

int32_t TAListIterationStrategy::GetComponentIndex(const TListable* entry) const {
  return static_cast<const AListMember*>(entry)->GetId();
}

TString TAListIterationStrategy::GetComponentName(const TListable* entry) const {
  return static_cast<const AListMember*>(entry)->GetName();
}

TClassId TAListIterationStrategy::GetComponentClassId(const TListable* entry) const {
  const ACompound* const object = static_cast<const AListMember*>(entry)->GetObject();
  return object == nullptr ? TClassId() : object->GetClassId();
}

} // namespace kestrix
