// TClassData: the registry record of a document class, and the class registry. Every document
// class has one static TClassData (class id, parent, maker, members), chained at static
// initialisation; SInitAllClasses then registers the members and builds the models and schema.
//
//   TClassData TItem::sClassData("TItem", &ACompound::sClassData, &SMakeCompound<TItem>,
//                                &TItem::SInitClass);
//   TClassData::SInitAllClasses();   // at start-up, after static initialisation
//
// Records live until the process ends. Registration happens during static initialisation and
// SInitAllClasses runs before any other thread uses documents; afterwards the registry is only
// read. Nothing is locked. Names and offsets: documents/design.md.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/componentdata.h"
#include "documents/hashtable.h"
#include "documents/model.h"

namespace kestrix {

class ACompound;

// Makes a new instance of a class (null for an abstract class).
using TCompoundFactory = TPtr<ACompound> (*)();
// Registers a class's members, or does a class's later set-up.
using TClassInitCallback = void (*)();

// The offset of a data member from the start of its class, taken from a pointer to the member
// (the offsetof macro is refused for classes with virtual operations).
template <class C, class M> int32_t MemberOffsetOf(M C::*member) {
  static_assert(sizeof(member) == sizeof(std::ptrdiff_t), "a data member pointer is its offset");
  return static_cast<int32_t>(std::bit_cast<std::ptrdiff_t>(member));
}

class TClassData {
public:
  // The number of buckets of the class table.
  static constexpr int32_t KClassTableBuckets = 769;
  // The number of buckets of a class's member table.
  static constexpr int32_t KMemberTableBuckets = 53;

  // Registers a class: its class id is the registered name without the first character; a null
  // parent makes the record its own parent (the root). Puts the record at the front of the
  // registration list. Only for static records.
  TClassData(const char* registeredName, TClassData* parent, TCompoundFactory factory,
             TClassInitCallback initCallback, int32_t kind = 0, bool isAbstract = false,
             bool reserved = false);
  ~TClassData();
  TClassData(const TClassData&) = delete;
  TClassData& operator=(const TClassData&) = delete;

  // Appends a member descriptor. The stored name drops the first character of the source name
  // for a base type ("mSize" is "Size") and the first two otherwise ("mpLabel" is "Label").
  void AddMember(int32_t ownerOffset, int32_t backOffset, int32_t memberOffset,
                 const TString& sourceName, const TString& externalName, const TClassId& type,
                 int32_t typeCode, int32_t flags);
  // Sets the element class of the first member named by the source name without its first two
  // characters; nothing when there is none.
  void SetMemberElementClass(const TString& sourceName, const TClassId& elementClass);
  // The external name of the class (the XML element name), empty unless set.
  void SetAlias(const TString& alias) { mAlias = alias; }
  const TString& GetAlias() const { return mAlias; }
  // A callback that runs right after the init callback.
  void SetSecondInitCallback(TClassInitCallback callback) { mSecondInitCallback = callback; }
  // Makes the class a root of the schema of the build.
  void MarkInSchema();

  const TClassId& GetClassId() const { return mClassId; }
  TClassData* GetParent() const { return mParent; }
  TCompoundFactory GetFactory() const { return mFactory; }
  int32_t GetKind() const { return mKind; }
  bool IsAbstract() const { return mAbstract; }
  bool IsInSchema() const { return mInSchema; }
  // The last registration flag: stored for the class's own use; the registry does not read it.
  bool GetReservedFlag() const { return mReserved; }
  bool HasModel() const { return mModel.Get() != nullptr; }
  // The class's model, null before the initialisation.
  ACompoundModel* GetModel() const { return mModel.Get(); }
  // Every class below this one (none for the root).
  const TBaseTypeList<TClassData*>& GetDescendants() const { return mDescendants; }
  // The member descriptors; after the initialisation the inherited ones come first.
  const TList<AComponentData>& GetMembers() const { return mMembers; }
  // The descriptor of the stored member name, or null (of members with one name, the last).
  AComponentData* FindMember(const TString& name) const;
  // Whether no two members have one name (then FindMember gives the one member of the name).
  bool HasUniqueMemberNames() const { return mUniqueMemberNames; }
  // Whether a member is of a class rather than a base type (true until the members are indexed).
  bool HasCompoundMembers() const { return mCompoundMembers; }
  // The descriptor at the index, or null.
  AComponentData* GetMemberAt(int32_t index) const;
  // The record registered before this one, or null.
  TClassData* GetNext() const { return mNext; }

  // The registered record whose class id equals the given one, or null (always null for base
  // types, and before the initialisation).
  static TClassData* SFind(const TClassId& type);
  // The registered record whose class id has the name, or null.
  static TClassData* SFindByName(const TString& name);
  // Whether the class is the base class or derives from it; for a class that is not registered,
  // whether the two ids are equal.
  static bool SIsKindOf(const TClassId& type, const TClassId& base);
  // The newest registered record, or null.
  static TClassData* SFirst();

  // The one-time initialisation (later calls do nothing). A registration whose documents could
  // not be read back ends the process with FatalError naming the class and the member.
  static void SInitAllClasses();
  // Builds the current schema from the classes in the schema, in class-id order.
  static void SBuildSchema();

private:
  void CheckRegistration() const;
  void InheritMembers();
  void IndexMembers();
  void MarkSchemaClosure();
  void BuildModel();

  TClassData* mNext;
  TClassId mClassId;
  TString mAlias;
  TClassData* mParent;
  TBaseTypeList<TClassData*> mDescendants;
  TCompoundFactory mFactory;
  TClassInitCallback mInitCallback;
  TClassInitCallback mSecondInitCallback = nullptr;
  TList<AComponentData> mMembers;
  UHashTable mMembersByName;
  TPtr<ACompoundModel> mModel;
  int32_t mKind;
  bool mAbstract;
  bool mReserved;
  bool mInSchema = false;
  bool mMembersInherited = false;
  bool mSchemaVisited = false;
  bool mUniqueMemberNames = false;
  bool mCompoundMembers = true;
};

} // namespace kestrix
