// The abstract document tree: node creation, member and element editing, path lookup, cloning
// and comparison.
#include "documents/node.h"

#include <array>
#include <cstring>

#include "core/format.h"
#include "documents/componentdata.h"
#include "documents/compound.h"

namespace kestrix {

namespace {

// The list that nodes without members or elements answer; made once, never destroyed.
const AAbstractNode::TMemberList& EmptyMemberList() {
  static const AAbstractNode::TMemberList* const empty = new AAbstractNode::TMemberList;
  return *empty;
}

TString MissingMemberText(const TString& name, const TClassId& type) {
  return SFormat("Member \"$1\" of Class $2 is missing")
      .AddStringArgument(name)
      .AddStringArgument(type.GetName())
      .ToString();
}

TString CountsDifferText(int32_t left, int32_t right) {
  return SFormat("number of members $1 != $2")
      .AddIntArgument(left)
      .AddIntArgument(right)
      .ToString();
}

// Elements at one position: equal ids, then equal nodes.
bool CompareElements(const AAbstractNode::TMember& mine, const AAbstractNode::TMember& theirs,
                     TNodeDifference* difference) {
  // Elements put in through InsertElement of an array all carry id 0, so there this test passes
  // and the nodes decide; in a list, equal values under different ids count as a difference.
  if (mine.GetIntId() != theirs.GetIntId()) {
    TNodeDifference::SSetMessage(difference, SFormat("IntId $1 != $2")
                                                 .AddIntArgument(mine.GetIntId())
                                                 .AddIntArgument(theirs.GetIntId())
                                                 .ToString());
    return false;
  }
  return mine.GetNode()->Compare(*theirs.GetNode(), difference);
}

} // namespace

// --- Member entries ---------------------------------------------------------------------------

namespace {

// Calls use(value) with the value of the base type kept in the storage.
template <class F> void WithKeptValue(int32_t valueType, unsigned char* storage, F&& use) {
  SWithBaseType(valueType, [&](auto id) {
    using T = typename TBaseTypeOf<decltype(id)::value>::T;
    // SWithBaseType turns the run-time id into a compile-time one, so this body is compiled for
    // every base type. The test drops the types too large for the 8-byte storage, for which use is
    // not even instantiated.
    if constexpr (AAbstractNode::TMember::SKeepsType<decltype(id)::value>()) {
      // The storage is declared as raw bytes and the value was put there by placement new, so
      // launder is needed to reach the living object through the cast address.
      use(*std::launder(reinterpret_cast<T*>(storage)));
    }
  });
}

} // namespace

AAbstractNode::TMember::TMember(const TString& name, int32_t intId, uint32_t serial,
                                AAbstractNode* node)
    : mName(name), mIntId(intId), mSerial(serial), mNode(node) {
  // The entry counts its own reference, which Clear later drops. A null node is let through and
  // leaves an entry whose GetNode answers null.
  if (node != nullptr) {
    node->AddReference();
  }
}

AAbstractNode::TMember& AAbstractNode::TMember::operator=(TMember&& other) noexcept {
  // Without this test a self-assignment would release the content in Clear and then take over what
  // is no longer there.
  if (this != &other) {
    // The old content goes first: TakeContent simply writes over the node pointer or the value
    // bytes, so a node still held here would keep its reference forever.
    Clear();
    mName = std::move(other.mName);
    mIntId = other.mIntId;
    mSerial = other.mSerial;
    TakeContent(other);
  }
  return *this;
}

bool AAbstractNode::TMember::SKeepsValue(int32_t valueType) {
  // Bit n: base type n keeps its value in the entry (every base type of at most 8 bytes).
  static constexpr auto KKept = [] {
    std::array<bool, 128> kept{};
    for (const int32_t id :
         {KTypeBool, KTypeInt, KTypeFloat, KTypeChar, KTypeString, KTypePoint, KTypeDouble,
          KTypeInt64, KTypeArray8, KTypeArrayU8, KTypeArray16, KTypeArrayU16, KTypeArray32,
          KTypeArrayU32, KTypeArrayFloat, KTypeArrayBool}) {
      kept[static_cast<size_t>(id)] = true;
    }
    return kept;
  }();
  // Samples from both sides of the limit tie the hand-written list above to SKeepsType: a string,
  // a point and a 64-bit number fit in the entry, a rectangle and a class id do not. A type added
  // to one side must be added to the other.
  static_assert(SKeepsType<KTypeString>() && SKeepsType<KTypePoint>() && SKeepsType<KTypeInt64>() &&
                SKeepsType<KTypeArrayBool>() && !SKeepsType<KTypeRect>() &&
                !SKeepsType<KTypeClassId>());
  // Clear ends only strings and arrays.
  static_assert(std::is_trivially_destructible_v<TBaseTypeOf<KTypePoint>::T> &&
                std::is_trivially_destructible_v<TBaseTypeOf<KTypeChar>::T> &&
                KTypeString < KTypeArray8 && KTypeInt64 < KTypeArray8);
  // The range test comes before the table access, so a negative id or one from 128 up answers
  // false instead of reading outside the array.
  return valueType >= 0 && valueType < 128 && KKept[static_cast<size_t>(valueType)];
}

void AAbstractNode::TMember::TakeKeptValue(TMember& other) noexcept {
  // TakeContent has already copied the other entry's type into mValueType, so this entry's own
  // type selects T. The other entry keeps its type id and a moved-from value, which its own Clear
  // ends later.
  WithKeptValue(mValueType, other.mValue, [&](auto& value) {
    using T = std::remove_reference_t<decltype(value)>;
    // A new object is constructed because no living value is in mValue at this point; an
    // assignment would work on bytes that are not a T.
    new (mValue) T(std::move(value));
  });
}

void AAbstractNode::TMember::EndKeptValue() noexcept {
  WithKeptValue(mValueType, mValue, [](auto& value) {
    using T = std::remove_reference_t<decltype(value)>;
    value.~T();
  });
  // The bytes still hold the remains of the ended value, and they share their place with mNode.
  // Setting both fields turns the entry into one with a null node, so a second Clear, for instance
  // from the destructor, does nothing.
  mValueType = 0;
  mNode = nullptr;
}

AAbstractNode* AAbstractNode::TMember::MakeValueNode() const {
  // The node is made before the entry is touched, so if making it raises, the entry still keeps
  // its value. The class id comes from the kept type, so the new node's holder has the type that
  // Value checks for below.
  const TPtr<AAbstractNode> node =
      LAbstractBaseType::SCreate(LAbstractBaseType::SClassIdOf(mValueType));
  AAbstractNode* const made = node.Get();
  // GetNode is const to its callers, yet the first call swaps the kept value for a node. The
  // entry's meaning stays the same, only its storage changes; a reference obtained from KeptValue
  // before this is no longer usable afterwards.
  auto* const self = const_cast<TMember*>(this);
  SWithBaseType(mValueType, [&](auto id) {
    if constexpr (SKeepsType<decltype(id)::value>()) {
      made->Value<decltype(id)::value>() = std::move(self->KeptValue<decltype(id)::value>());
    }
  });
  // Clear has to come before mNode is set. It ends the moved-from string or array and resets the
  // type to 0; the pointer lies in the same bytes, so setting it first would destroy the value
  // that Clear still has to end.
  self->Clear();
  self->mNode = made;
  // This is the entry's own reference. The local pointer gives up its reference on return, and the
  // node then lives as long as the entry holds it.
  made->AddReference();
  return made;
}

// --- Member lists ----------------------------------------------------------------------------

AAbstractNode::TMemberList::~TMemberList() {
  // Entries end from last to first, and the count drops before each destructor runs, so an entry
  // being destroyed is already outside the list.
  while (mCount > 0) {
    mEntries[--mCount].~TMember();
  }
  // The size passed is that of the capacity, not of the count, because the block was allocated for
  // the capacity. A list that never held an entry passes null and size 0.
  SFreeListBlock(mEntries, static_cast<size_t>(mCapacity) * sizeof(TMember));
}

void AAbstractNode::TMemberList::Reserve(int32_t count) {
  // The list never shrinks here: a count at or below the capacity, zero and negative ones
  // included, changes nothing.
  if (count <= mCapacity) {
    return;
  }
  // The new block is obtained before the old one is touched, so a failing allocation leaves the
  // list as it was.
  auto* const entries =
      static_cast<TMember*>(SAllocateListBlock(static_cast<size_t>(count) * sizeof(TMember)));
  // An entry holds a string and a node pointer or a kept value (a plain number, or a string or
  // array, each one pointer to its counted record): none points into the entry itself, so the
  // entries move as bytes, without a move and a destruction each.
  if (mCount > 0) {
    std::memcpy(static_cast<void*>(entries), static_cast<const void*>(mEntries),
                static_cast<size_t>(mCount) * sizeof(TMember));
  }
  // Only the memory is freed. The entries now live in the new block, and running their destructors
  // here would drop each node reference a second time.
  SFreeListBlock(mEntries, static_cast<size_t>(mCapacity) * sizeof(TMember));
  mEntries = entries;
  mCapacity = count;
}

void AAbstractNode::TMemberList::Insert(int32_t index, const TString& name, int32_t intId,
                                        AAbstractNode* node) {
  // The entry is appended and then swapped down to its place. Inserting n before index 1 of a, b,
  // c gives a, b, c, n, then a, b, n, c, then a, n, b, c. Its serial is the newest although it is
  // not last, so serials do not follow the list order.
  Append(name, intId, node);
  for (int32_t i = mCount - 1; i > index; --i) {
    std::swap(mEntries[i], mEntries[i - 1]);
  }
}

void AAbstractNode::TMemberList::Remove(int32_t index) {
  // The entry leaves the list before its node is released: the node's end may run any code.
  TMember gone(std::move(mEntries[index]));
  // The later entries close the gap one by one. Removing index 1 of a, b, c, d moves c to 1 and d
  // to 2; the emptied entry 3 is then destroyed and the count becomes 3.
  for (int32_t i = index + 1; i < mCount; ++i) {
    mEntries[i - 1] = std::move(mEntries[i]);
  }
  mEntries[--mCount].~TMember();
  // The counter is raised while the removed entry is still held in the local variable. That entry
  // ends only on return, so code run by its node's end sees a closed-up list and a changed removal
  // count.
  ++mRemovals;
}

// A linear search, which SWalkTree needs only after the removal count has changed during its walk.
bool AAbstractNode::TMemberList::HoldsSerial(uint32_t serial) const {
  for (const TMember* member : *this) {
    if (member->GetSerial() == serial) {
      return true;
    }
  }
  return false;
}

// --- AAbstractNode ----------------------------------------------------------------------------

TBaseTypeHolder& AAbstractNode::CheckedHolder(int32_t valueType) const {
  // On a node that is not a base-type node this call already raises the kind error, so the
  // mismatch below concerns base-type nodes only.
  TBaseTypeHolder& holder = GetValueHolder();
  // Value casts the holder statically to the holder class of the requested type. This comparison
  // is what makes that cast valid.
  if (holder.GetValueType() != valueType) {
    SRaiseCorruptDocument(TString("Base type mismatch, class ") + GetClassId().GetName());
  }
  return holder;
}

AAbstractNode* AAbstractNode::AddNewCompoundMember(const TString& className,
                                                   const TString& memberName) {
  return AddNewMember(className, KCompoundNode, memberName);
}

AAbstractNode* AAbstractNode::AddBoolMember(const TString& memberName, bool value) {
  // The class name selects the holder type of the new node, and SetBool checks that type, so name
  // and setter must agree here and in the three methods below. A taken member name or a node that
  // is no compound raises before any value is set.
  AAbstractNode* const node = AddNewMember(TString("Bool"), KBaseTypeNode, memberName);
  node->SetBool(value);
  return node;
}

AAbstractNode* AAbstractNode::AddFloatMember(const TString& memberName, float value) {
  AAbstractNode* const node = AddNewMember(TString("Float"), KBaseTypeNode, memberName);
  node->SetFloat(value);
  return node;
}

AAbstractNode* AAbstractNode::AddIntMember(const TString& memberName, int32_t value) {
  AAbstractNode* const node = AddNewMember(TString("Int"), KBaseTypeNode, memberName);
  node->SetInt32(value);
  return node;
}

AAbstractNode* AAbstractNode::AddStringMember(const TString& memberName, const TString& value) {
  AAbstractNode* const node = AddNewMember(TString("String"), KBaseTypeNode, memberName);
  node->SetString(value);
  return node;
}

// --- LAbstractNode ----------------------------------------------------------------------------

TPtr<AAbstractNode> LAbstractNode::SCreateNode(const TClassId& type, int32_t kind) {
  switch (kind) {
  case KBaseTypeNode:
    return LAbstractBaseType::SCreate(type);
  case KCompoundNode:
    return TPtr<AAbstractNode>(new LAbstractCompound(type));
  case KListNode:
    return TPtr<AAbstractNode>(new LAbstractList(type));
  case KArrayNode:
    return TPtr<AAbstractNode>(new LAbstractArray(type));
  case KByteBagNode:
    return TPtr<AAbstractNode>(new LAbstractByteBag(type));
  default:
    return nullptr;
  }
}

TPtr<AAbstractNode> LAbstractNode::SCreateNodeByName(const TString& className, int32_t kind) {
  TClassId type;
  type.SetName(className);
  return SCreateNode(type, kind);
}

void LAbstractNode::RaiseKindError(const char* kind) const {
  // The function is declared noreturn and this call ends in an error, which is why the default
  // bodies below that should answer a value have no return statement.
  SRaiseCorruptDocument(SFormat("Using class $1 as if it were a $2")
                            .AddStringArgument(mClassId.GetName())
                            .AddCStringArgument(kind)
                            .ToString());
}

void LAbstractNode::ChangeClass(const TString& expectedName, const TString& newName) {
  // The caller states which name it believes the class has, so a rename applied to the wrong node
  // raises and leaves the name unchanged.
  if (mClassId.GetName() != expectedName) {
    SRaiseCorruptDocument(TString("Class mismatch at ") + mClassId.GetName());
  }
  mClassId.SetNameOnly(newName);
  // Called after the renaming, so it is given the class id with its new name.
  STouchClass(mClassId);
}

AAbstractNode* LAbstractNode::GetNodeAtPath(const TString& path) {
  // The walk starts at this node and takes one step per part. For Items/2/Name it calls GetMember
  // with Items, GetElement with 2 and GetMember with Name, each on the node the step before gave.
  AAbstractNode* current = this;
  const int32_t length = path.Length();
  int32_t at = 0;
  for (;;) {
    const int32_t start = at;
    // The first character of a part alone decides the kind of step, so a member whose name begins
    // with a digit cannot be reached by a path.
    if (at < length && path.At(at) >= u'0' && path.At(at) <= u'9') {
      int64_t index = 0;
      while (at < length && path.At(at) >= u'0' && path.At(at) <= u'9') {
        // The sum is formed in 64 bits and capped after each digit, so a long number cannot
        // overflow. 99999999999 ends as 2147483647, which a list or array then refuses as out of
        // range instead of wrapping to a small valid index.
        index = std::min<int64_t>(index * 10 + (path.At(at) - u'0'), INT32_MAX);
        ++at;
      }
      current = current->GetElement(static_cast<int32_t>(index));
    } else {
      while (at < length && path.At(at) != u'/') {
        ++at;
      }
      // An empty part asks for the member with the empty name. This happens for an empty path and
      // after a trailing slash: a/ steps to a and then looks for a nameless member there, which a
      // compound normally reports as missing.
      current = current->GetMember(TString::FromWideN(path.Data() + start, at - start));
    }
    // A missing member or a bad list index raises in the step itself. Null arises where a compact
    // array, which has no element nodes, is asked for an element; the walk must stop there rather
    // than go on through a null pointer.
    if (at >= length || current == nullptr) {
      return current;
    }
    ++at;
  }
}

AAbstractNode* LAbstractNode::GetMember(const TString&) const {
  RaiseKindError("compound");
}

bool LAbstractNode::HasMember(const TString&) const {
  RaiseKindError("compound");
}

AAbstractNode* LAbstractNode::AddNewMember(const TString& className, int32_t kind,
                                           const TString& memberName) {
  // Held here until the member list takes it: a failing AddMember lets it go back to its pool.
  const TPtr<AAbstractNode> node = SCreateNodeByName(className, kind);
  AddMember(node.Get(), memberName);
  // The plain pointer outlives the local reference because the member entry holds one of its own.
  return node.Get();
}

void LAbstractNode::AddMember(AAbstractNode*, const TString&) {
  RaiseKindError("compound");
}

void LAbstractNode::RemoveMember(const TString&) {
  RaiseKindError("compound");
}

void LAbstractNode::RenameMember(const TString&, const TString&) {
  RaiseKindError("compound");
}

int32_t LAbstractNode::GetCount() const {
  RaiseKindError("list");
}

AAbstractNode* LAbstractNode::GetElement(int32_t) const {
  RaiseKindError("list");
}

AAbstractNode* LAbstractNode::FindElementById(int32_t) const {
  RaiseKindError("list");
}

int32_t LAbstractNode::GetElementId(const AAbstractNode*) const {
  RaiseKindError("list");
}

int32_t LAbstractNode::GetNextId() const {
  RaiseKindError("list");
}

AAbstractNode* LAbstractNode::InsertNewElement(const TString& className, int32_t kind,
                                               int32_t index) {
  const TPtr<AAbstractNode> node = SCreateNodeByName(className, kind);
  // With the automatic id a list gives the element its next id, while an array gives it 0.
  InsertElement(node.Get(), index, KAutomaticListId);
  return node.Get();
}

void LAbstractNode::InsertElement(AAbstractNode*, int32_t, int32_t) {
  RaiseKindError("list");
}

void LAbstractNode::RemoveElement(int32_t) {
  RaiseKindError("list");
}

const uint8_t* LAbstractNode::GetCompactData() const {
  RaiseKindError("array");
}

TBaseTypeHolder& LAbstractNode::GetValueHolder() const {
  RaiseKindError("base type");
}

const AAbstractNode::TMemberList& LAbstractNode::GetMemberRange() const {
  // A node without members can thus be walked like the others: SWalkTree finds no entries and
  // turns back, without asking for the node's kind.
  return EmptyMemberList();
}

bool LAbstractNode::CompareClassIds(const AAbstractNode& right, TNodeDifference* difference) const {
  if (mClassId == right.GetClassId()) {
    return true;
  }
  TNodeDifference::SSetMessage(difference, SFormat("ClassId \"$1\" != \"$2\"")
                                               .AddStringArgument(mClassId.GetName())
                                               .AddStringArgument(right.GetClassId().GetName())
                                               .ToString());
  return false;
}

template <class N>
const N* LAbstractNode::SameKind(const AAbstractNode& right, TNodeDifference* difference) const {
  // The class ids are compared first, so a node of another class is reported by its ids, and the
  // kind message appears only when the classes agree.
  if (!CompareClassIds(right, difference)) {
    return nullptr;
  }
  const auto* const same = dynamic_cast<const N*>(&right);
  if (same == nullptr) {
    // Equal class ids on nodes of two kinds: a compact array against element nodes, say.
    TNodeDifference::SSetMessage(difference,
                                 TString("node kinds differ, class ") + mClassId.GetName());
  }
  return same;
}

// --- LAbstractCompound ------------------------------------------------------------------------

int32_t LAbstractCompound::FindMemberIndex(const TString& name) const {
  for (int32_t i = 0; i < mMembers.Count(); ++i) {
    if (mMembers.At(i)->GetName() == name) {
      return i;
    }
  }
  return -1;
}

AAbstractNode::TMember* LAbstractCompound::FindMember(const TString& name) const {
  const int32_t index = FindMemberIndex(name);
  return index < 0 ? nullptr : mMembers.At(index);
}

TPtr<AAbstractNode> LAbstractCompound::Clone() const {
  TPtr<LAbstractCompound> copy(new LAbstractCompound(mClassId));
  // The final size is known, so the copy's block is allocated once instead of growing step by
  // step.
  copy->mMembers.Reserve(mMembers.Count());
  for (const TMember* member : mMembers) {
    // GetNode turns a value kept in the source entry into a node, so cloning changes how this
    // compound stores such members, though not what they hold.
    const TPtr<AAbstractNode> node = member->GetNode()->Clone();
    // The entries are appended directly, without AddMember's search for duplicates, since the
    // names come from an existing member list. Names and order carry over, while serials are
    // counted afresh in the copy.
    copy->mMembers.Append(member->GetName(), member->GetIntId(), node.Get());
  }
  return TPtr<AAbstractNode>(copy.Get());
}

AAbstractNode* LAbstractCompound::GetMember(const TString& name) const {
  const TMember* const member = FindMember(name);
  if (member == nullptr) {
    SRaiseCorruptDocument(MissingMemberText(name, mClassId));
  }
  // The pointer is not counted for the caller. It stays usable while the entry keeps the node, so
  // whoever removes the member but still needs the node must take a reference first.
  return member->GetNode();
}

bool LAbstractCompound::HasMember(const TString& name) const {
  return FindMember(name) != nullptr;
}

void LAbstractCompound::AddMember(AAbstractNode* node, const TString& memberName) {
  // Tested before anything changes, so a refused member leaves the compound as it was.
  if (HasMember(memberName)) {
    SRaiseCorruptDocument(SFormat("Class $1 already has member $2")
                              .AddStringArgument(mClassId.GetName())
                              .AddStringArgument(memberName)
                              .ToString());
  }
  // Members carry the list id 0; only elements of lists have ids of their own.
  mMembers.Append(memberName, 0, node);
  STouchClass(node->GetClassId());
}

void LAbstractCompound::RemoveMember(const TString& memberName) {
  const int32_t index = FindMemberIndex(memberName);
  if (index < 0) {
    SRaiseCorruptDocument(MissingMemberText(memberName, mClassId));
  }
  mMembers.Remove(index);
}

void LAbstractCompound::RenameMember(const TString& oldName, const TString& newName) {
  // The extra reference keeps the node alive between its removal and its return to the list.
  // Renaming A to D in A, B, C gives B, C, D. The entry gets a new serial, so a SWalkTree pass
  // that has yet to reach the old entry passes it over.
  const TPtr<AAbstractNode> node(GetMember(oldName));
  RemoveMember(oldName);
  AddMember(node.Get(), newName);
}

bool LAbstractCompound::Compare(const AAbstractNode& right, TNodeDifference* difference) const {
  const LAbstractCompound* const other = SameKind<LAbstractCompound>(right, difference);
  if (other == nullptr) {
    return false;
  }
  // Members are matched by name, so their order does not matter. This loop finds members missing
  // on the right and those with unequal nodes.
  for (const TMember* member : mMembers) {
    const TMember* const match = other->FindMember(member->GetName());
    if (match == nullptr) {
      TNodeDifference::SSetMessage(difference, SFormat("member \"$1\" does not exist in right node")
                                                   .AddStringArgument(member->GetName())
                                                   .ToString());
      return false;
    }
    TNodeDifference::SAddPathElement(difference, member->GetName());
    const bool same = member->GetNode()->Compare(*match->GetNode(), difference);
    // The path element is removed before the result is looked at, so additions and removals stay
    // paired on both ways out.
    TNodeDifference::SRemovePathElement(difference);
    if (!same) {
      return false;
    }
  }
  // Only names need checking now, since shared members were compared above. With A on the left and
  // A and B on the right, the first loop passes and this one reports B.
  for (const TMember* member : other->mMembers) {
    if (FindMember(member->GetName()) == nullptr) {
      TNodeDifference::SSetMessage(difference, SFormat("member \"$1\" does not exist in left node")
                                                   .AddStringArgument(member->GetName())
                                                   .ToString());
      return false;
    }
  }
  return true;
}

// --- Lists and arrays -------------------------------------------------------------------------

void LAbstractListBase::CheckIndex(int32_t index, int32_t limit) const {
  // The limit itself is allowed. Access and removal pass the count less one, insertion passes the
  // count so that appending is possible. For an empty list the access limit is -1, and every index
  // raises.
  if (index < 0 || index > limit) {
    SRaiseCorruptDocument(TString("List index out of range, class ") + mClassId.GetName());
  }
}

AAbstractNode* LAbstractListBase::GetElement(int32_t index) const {
  CheckIndex(index, mElements.Count() - 1);
  return mElements.At(index)->GetNode();
}

AAbstractNode* LAbstractListBase::FindElementById(int32_t intId) const {
  for (const TMember* element : mElements) {
    if (element->GetIntId() == intId) {
      return element->GetNode();
    }
  }
  // An unknown id is an ordinary answer here, unlike a bad index, which raises.
  return nullptr;
}

void LAbstractListBase::InsertElement(AAbstractNode* node, int32_t index, int32_t id) {
  CheckIndex(index, mElements.Count());
  // The id is taken only after the index has passed, because AllocateId moves a list's next id
  // forward and a refused index should not use one up. If the id itself is refused, the elements
  // are still unchanged.
  const int32_t intId = AllocateId(id);
  mElements.Insert(index, TString(), intId, node);
  STouchClass(node->GetClassId());
}

void LAbstractListBase::RemoveElement(int32_t index) {
  CheckIndex(index, mElements.Count() - 1);
  mElements.Remove(index);
}

void LAbstractListBase::CloneElementsInto(LAbstractListBase& copy) const {
  copy.mElements.Reserve(mElements.Count());
  for (const TMember* element : mElements) {
    const TPtr<AAbstractNode> node = element->GetNode()->Clone();
    // The ids are copied as they stand, without AllocateId, so a list's next id has to be copied
    // separately. The mark set by MarkReleasedAsBuilt is not passed on: the copy keeps its nodes.
    copy.AppendElement(node.Get(), element->GetIntId());
  }
}

bool LAbstractListBase::Compare(const AAbstractNode& right, TNodeDifference* difference) const {
  const LAbstractListBase* const other = SameKind<LAbstractListBase>(right, difference);
  if (other == nullptr) {
    return false;
  }
  // Equal counts are settled first because the loop below uses this list's indexes on the other
  // one without a range check.
  if (mElements.Count() != other->mElements.Count()) {
    TNodeDifference::SSetMessage(difference,
                                 CountsDifferText(mElements.Count(), other->mElements.Count()));
    return false;
  }
  for (int32_t index = 0; index < mElements.Count(); ++index) {
    TNodeDifference::SAddPathElement(difference, TString::FromInt(index));
    const bool same =
        CompareElements(*mElements.At(index), *other->mElements.At(index), difference);
    TNodeDifference::SRemovePathElement(difference);
    if (!same) {
      return false;
    }
  }
  return true;
}

TPtr<AAbstractNode> LAbstractList::Clone() const {
  TPtr<LAbstractList> copy(new LAbstractList(mClassId));
  CloneElementsInto(*copy);
  // The next id cannot be worked out from the elements. If ids 0, 1 and 2 were given and the last
  // element was removed, it is still 3, and the copy must not give out 2 again.
  copy->mNextId = mNextId;
  return TPtr<AAbstractNode>(copy.Get());
}

int32_t LAbstractList::GetElementId(const AAbstractNode* node) const {
  for (const TMember* element : GetMemberRange()) {
    // The search is for this very node object, not for one with an equal value.
    if (element->GetNode() == node) {
      return element->GetIntId();
    }
  }
  SRaiseCorruptDocument(TString("Object not found in list"));
}

int32_t LAbstractList::AllocateId(int32_t requestedId) {
  // With next id 5, an automatic request gets 5 and moves it to 6, a request for 9 moves it to 10,
  // and a request for 3 gets 3 and leaves it at 5.
  const int32_t id = requestedId == KAutomaticListId ? mNextId : requestedId;
  SMovePastId(mNextId, id, mClassId);
  return id;
}

void LAbstractList::SMovePastId(int32_t& nextId, int32_t id, const TClassId& type) {
  if (id < nextId) {
    return;
  }
  // Adding one to this id would overflow. The largest id accepted is 2147483646; the next id is
  // then 2147483647, and the following automatic request raises here with the next id unchanged.
  if (id == INT32_MAX) {
    SRaiseCorruptDocument(SFormat("List id $1 leaves no next id, class $2")
                              .AddIntArgument(id)
                              .AddStringArgument(type.GetName())
                              .ToString());
  }
  nextId = id + 1;
}

TPtr<AAbstractNode> LAbstractArray::Clone() const {
  TPtr<LAbstractArray> copy(new LAbstractArray(mClassId));
  CloneElementsInto(*copy);
  return TPtr<AAbstractNode>(copy.Get());
}

// --- Compact arrays ---------------------------------------------------------------------------

LAbstractCompactArray::LAbstractCompactArray(const TClassId& type, const TPtr<ACompound>& element,
                                             const IRemoteableArrayTranslator* translator)
    : LAbstractNode(type), mElement(element), mTranslator(translator),
      mElementSize(translator->GetRawElementSize()) {}

// Defined here, where ACompound is a complete type: the header only declares it, and this
// destructor releases the element instance.
LAbstractCompactArray::~LAbstractCompactArray() = default;

TPtr<LAbstractCompactArray> LAbstractCompactArray::SCreate(const TClassId& type,
                                                           const TClassId& elementClass) {
  if (!IsRegisteredClass(elementClass)) {
    return nullptr;
  }
  const TPtr<ACompound> element = CreateInstance(elementClass);
  // The translator is another view of the element instance, not an object with a count of its own.
  // It stays valid because the array keeps the instance in mElement.
  const auto* const translator = dynamic_cast<const IRemoteableArrayTranslator*>(element.Get());
  // The cast also gives null when no instance was made. A size below 1 is refused because element
  // offsets are multiples of it.
  if (translator == nullptr || translator->GetRawElementSize() <= 0) {
    return nullptr;
  }
  return TPtr<LAbstractCompactArray>(new LAbstractCompactArray(type, element, translator));
}

void LAbstractCompactArray::Reserve(int32_t count) {
  mBytes.reserve(static_cast<size_t>(count) * static_cast<size_t>(mElementSize));
}

void LAbstractCompactArray::InsertElement(AAbstractNode* node, int32_t, int32_t) {
  const size_t size = static_cast<size_t>(mElementSize);
  const size_t offset = static_cast<size_t>(mCount) * size;
  // GetByteCount answers an int32_t, so the bytes must not outgrow it. With 16-byte elements,
  // 134217727 of them take 2147483632 bytes; one more would need 2147483648 and raises before
  // anything changes.
  if (offset + size > static_cast<size_t>(INT32_MAX)) {
    SRaiseCorruptDocument(TString("Array too large, class ") + mClassId.GetName());
  }
  // One element instance serves all insertions, and its data must be stored before the next node
  // is read. Reading comes before the resize, so a node that fails to load leaves bytes and count
  // as they were.
  mElement->ReadFromNode(*node, *SGetObjectStream());
  mBytes.resize(offset + size);
  // The address is taken after the resize, which may have moved the bytes to another block.
  mTranslator->StoreRawElement(mBytes.data() + offset);
  ++mCount;
}

bool LAbstractCompactArray::Compare(const AAbstractNode& right, TNodeDifference* difference) const {
  const LAbstractCompactArray* const other = SameKind<LAbstractCompactArray>(right, difference);
  if (other == nullptr) {
    return false;
  }
  if (mCount != other->mCount) {
    TNodeDifference::SSetMessage(difference, CountsDifferText(mCount, other->mCount));
    return false;
  }
  // Equal counts do not imply equal sizes: ten elements of 4 bytes make 40 bytes, ten of 8 bytes
  // make 80. The byte loop below relies on both sides having the same length.
  if (mBytes.size() != other->mBytes.size()) {
    TNodeDifference::SSetMessage(difference, SFormat("data size $1 !=$2")
                                                 .AddIntArgument(GetByteCount())
                                                 .AddIntArgument(other->GetByteCount())
                                                 .ToString());
    return false;
  }
  for (size_t i = 0; i < mBytes.size(); ++i) {
    if (mBytes[i] != other->mBytes[i]) {
      // The position is a byte offset, not an element index: with 4-byte elements, position 13
      // lies in element 3.
      TNodeDifference::SSetMessage(difference, SFormat("data differs at position $1")
                                                   .AddIntArgument(static_cast<int32_t>(i))
                                                   .ToString());
      return false;
    }
  }
  return true;
}

// --- Byte bags and base types -----------------------------------------------------------------

TPtr<AAbstractNode> LAbstractByteBag::Clone() const {
  SRaiseCorruptDocument(
      TString("Internal error; please report as a bug. (Trying to clone ByteBag ") +
      mClassId.GetName() + ".)");
}

bool LAbstractByteBag::Compare(const AAbstractNode& right, TNodeDifference* difference) const {
  const LAbstractByteBag* const other = SameKind<LAbstractByteBag>(right, difference);
  if (other == nullptr) {
    return false;
  }
  // Bags are equal when their device positions are; their contents are not read. Two bags that
  // were never given a position both hold -1 and count as equal.
  if (mPosition == other->mPosition) {
    return true;
  }
  TNodeDifference::SSetMessage(difference, SFormat("file Position $1 != $2")
                                               .PushArgument(TString::FromInt64(mPosition))
                                               .PushArgument(TString::FromInt64(other->mPosition))
                                               .ToString());
  return false;
}

TPtr<AAbstractNode> LAbstractBaseType::SCreate(const TClassId& type) {
  // The id known at run time selects the TBaseTypeNode instantiation, so node and holder come as
  // one object of exactly that base type.
  return SWithBaseType(type.GetId(), [&](auto id) -> TPtr<AAbstractNode> {
    return TPtr<AAbstractNode>(new TBaseTypeNode<decltype(id)::value>(type));
  });
}

const TClassId& LAbstractBaseType::SClassIdOf(int32_t baseTypeId) {
  // Every id below 128 has an entry; those that name no base type hold the empty id.
  static const std::array<TClassId, 129>* const ids = [] {
    auto* const made = new std::array<TClassId, 129>;
    // The loop ends at 127, so the extra slot 128 keeps its empty id and can answer for every id
    // outside the range.
    for (int32_t id = 0; id < 128; ++id) {
      if (!TClassId::SBaseTypeName(id).IsEmpty()) {
        (*made)[static_cast<size_t>(id)] = TClassId::SBaseType(id);
      }
    }
    return made;
  }();
  const bool inside = baseTypeId >= 0 && baseTypeId < 128;
  return (*ids)[inside ? static_cast<size_t>(baseTypeId) : 128];
}

TPtr<AAbstractNode> LAbstractBaseType::Clone() const {
  // ChangeClass leaves the id alone, so even a renamed node yields a copy with a holder of the
  // same base type, which Assign then fills. The copy carries the changed name.
  TPtr<AAbstractNode> copy = SCreate(mClassId);
  copy->GetValueHolder().Assign(mHolder);
  return copy;
}

bool LAbstractBaseType::Compare(const AAbstractNode& right, TNodeDifference* difference) const {
  const LAbstractBaseType* const other = SameKind<LAbstractBaseType>(right, difference);
  // When SameKind answers null it has already recorded the difference, so the holders are compared
  // only for two base-type nodes of equal class id.
  return other != nullptr && mHolder.Compare(other->mHolder, difference);
}

} // namespace kestrix
