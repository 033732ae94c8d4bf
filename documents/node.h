// The abstract document tree: the class-independent form of a document that reading builds
// first, of generic nodes that carry class names, member names and values; translators rewrite it
// and the objects are built from it.
//
//   TDocumentReadingScope reading(device, nullptr, false);
//   TPtr<LAbstractNode> root = LAbstractNode::SCreateNodeByName(TString("Item"), KCompoundNode);
//   root->AddIntMember("Size", 7);
//
// Nodes are reference-counted and come from the current pool set (documents/nodepool.h): a tree is
// released before the reading scope that made it ends. Errors are "sErrorDocumentCorrupt".
// Thread-safety: none; the thread that reads the document. The kinds: documents/design.md.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/holder.h"
#include "documents/nodepool.h"

namespace kestrix {

class ACompound;

// The kinds of node that SCreateNode makes.
enum ENodeKind : int32_t {
  KBaseTypeNode = 0,
  KCompoundNode = 1,
  KListNode = 2,
  KArrayNode = 3,
  KByteBagNode = 4,
};

// The automatic list id: InsertElement with it takes the list's next id.
constexpr int32_t KAutomaticListId = INT32_MIN;

// Offered by the instance of an array's element class, so that the array's elements are kept as
// raw element data (LAbstractCompactArray).
class IRemoteableArrayTranslator {
public:
  virtual ~IRemoteableArrayTranslator() = default;
  // Stores the instance's current data as one raw element at the address.
  virtual void StoreRawElement(void* address) const = 0;
  // The size of one raw element in bytes (at least 1).
  virtual int32_t GetRawElementSize() const = 0;
};

// The interface of every tree node. Nodes handed out by the operations are owned by the tree; the
// caller keeps a counted reference only to keep a node beyond its tree.
class AAbstractNode : public TForgetable {
public:
  static void* operator new(size_t size) { return SAllocateFromPool(size); }
  static void operator delete(void* object, size_t size) { SFreeToPool(object, size); }

  // One entry of a member or element list: {name (empty for elements), IntId (the list id of a
  // list element, else 0), the node}. It holds one reference on its node and is never re-pointed.
  // A member that the tree reader read as a base-type value of at most 8 bytes keeps the value
  // itself until its node is first asked for: `GetNode` then makes the node, which takes the
  // value. Entries live inside their list (`TMemberList`), which moves them as it grows.
  class TMember {
  public:
    TMember(const TString& name, int32_t intId, uint32_t serial, AAbstractNode* node);
    // An entry keeping a value of the base type (one that `SKeepsValue` accepts), default made.
    TMember(const TString& name, uint32_t serial, int32_t valueType);
    // An entry keeping the value, of the base type Id (one that `SKeepsType` accepts).
    template <int32_t Id>
    TMember(const TString& name, uint32_t serial, std::integral_constant<int32_t, Id>,
            typename TBaseTypeOf<Id>::T&& value)
        : mName(name), mIntId(0), mSerial(serial), mValueType(Id) {
      static_assert(SKeepsType<Id>());
      new (mValue) typename TBaseTypeOf<Id>::T(std::move(value));
    }
    TMember(TMember&& other) noexcept
        : mName(std::move(other.mName)), mIntId(other.mIntId), mSerial(other.mSerial) {
      TakeContent(other);
    }
    TMember& operator=(TMember&& other) noexcept;
    ~TMember() { Clear(); }

    const TString& GetName() const { return mName; }
    int32_t GetIntId() const { return mIntId; }
    AAbstractNode* GetNode() const { return mValueType == 0 ? mNode : MakeValueNode(); }
    // The number its list gave the entry when it came in; unique within the list.
    uint32_t GetSerial() const { return mSerial; }
    // Lets the entry's node (or kept value) go; the entry then has none.
    void ReleaseContent() noexcept { Clear(); }

    // The base-type id of the value the entry keeps; 0 when a node holds it (or no value).
    int32_t GetValueType() const { return mValueType; }
    // The value the entry keeps, of the base type Id (which GetValueType answers).
    template <int32_t Id> typename TBaseTypeOf<Id>::T& KeptValue() const {
      return *std::launder(reinterpret_cast<typename TBaseTypeOf<Id>::T*>(mValue));
    }
    // Whether an entry can keep values of the base type: 8 bytes or fewer.
    static bool SKeepsValue(int32_t valueType);
    template <int32_t Id> static constexpr bool SKeepsType() {
      using T = typename TBaseTypeOf<Id>::T;
      return sizeof(T) <= 8 && alignof(T) <= 8;
    }

  private:
    // Makes the node of the kept value, which moves into it; the entry then holds the node.
    AAbstractNode* MakeValueNode() const;
    // Releases the node or ends the kept value. A node's destruction runs only the tree's own
    // code (a compact array's element instance goes through a counted reference of its own,
    // which mutes assertions as every deleting release does), so the node is let go without the
    // assertion-mute scope, whose process-wide counter would cost two locked instructions for
    // every entry of a tree taken apart.
    void Clear() noexcept {
      if (mValueType == 0) {
        if (AAbstractNode* const node = std::exchange(mNode, nullptr)) {
          node->DropReference();
        }
      } else if (mValueType == KTypeString || mValueType >= KTypeArray8) {
        EndKeptValue();
      } else {
        // The other kept values are plain numbers, points and characters.
        mValueType = 0;
        mNode = nullptr;
      }
    }
    void EndKeptValue() noexcept;
    // Takes the other entry's node or kept value (the other keeps a moved-from value).
    void TakeContent(TMember& other) noexcept {
      mValueType = other.mValueType;
      if (mValueType == 0) {
        mNode = std::exchange(other.mNode, nullptr);
      } else {
        TakeKeptValue(other);
      }
    }
    void TakeKeptValue(TMember& other) noexcept;

    TString mName;
    int32_t mIntId;
    uint32_t mSerial;
    mutable int32_t mValueType = 0;
    // The counted node (mValueType 0), else the kept value.
    union {
      mutable AAbstractNode* mNode;
      alignas(8) mutable unsigned char mValue[8];
    };
  };

  // The member or element list of a node: the entries in order, in one block of the current
  // pool set (of the general allocator once it outgrows the pools). Pointers to entries stay
  // valid until the list next changes.
  class TMemberList {
  public:
    // Walks the entries, giving a pointer to each (range-for).
    class TIterator {
    public:
      explicit TIterator(TMember* at) : mAt(at) {}
      TMember* operator*() const { return mAt; }
      TIterator& operator++() {
        ++mAt;
        return *this;
      }
      friend bool operator==(const TIterator& a, const TIterator& b) { return a.mAt == b.mAt; }

    private:
      TMember* mAt;
    };

    TMemberList() = default;
    ~TMemberList();
    TMemberList(const TMemberList&) = delete;
    TMemberList& operator=(const TMemberList&) = delete;

    int32_t Count() const { return mCount; }
    bool IsEmpty() const { return mCount == 0; }
    // The entry at the index (0 to Count() - 1, which the caller checked).
    TMember* At(int32_t index) const { return mEntries + index; }
    // The first entry, or null when empty.
    TMember* First() const { return mCount > 0 ? mEntries : nullptr; }
    TIterator begin() const { return TIterator(mEntries); }
    TIterator end() const { return TIterator(mEntries + mCount); }

    // Makes room for the count of entries.
    void Reserve(int32_t count);
    // Appends an entry for the node, which gains one reference.
    void Append(const TString& name, int32_t intId, AAbstractNode* node) {
      MakeRoomForOne();
      new (mEntries + mCount) TMember(name, intId, mNextSerial++, node);
      ++mCount;
    }
    // Appends a member keeping a default value of the base type (one that
    // `TMember::SKeepsValue` accepts) and returns the new entry.
    TMember& AppendValue(const TString& name, int32_t valueType) {
      MakeRoomForOne();
      TMember* const entry = new (mEntries + mCount) TMember(name, mNextSerial++, valueType);
      ++mCount;
      return *entry;
    }
    // Appends a member keeping the value, of the base type Id (one that `TMember::SKeepsType`
    // accepts).
    template <int32_t Id>
    void AppendValue(const TString& name, typename TBaseTypeOf<Id>::T&& value) {
      MakeRoomForOne();
      new (mEntries + mCount)
          TMember(name, mNextSerial++, std::integral_constant<int32_t, Id>(), std::move(value));
      ++mCount;
    }
    // Inserts an entry before the index (0 to Count()).
    void Insert(int32_t index, const TString& name, int32_t intId, AAbstractNode* node);
    // Removes the entry at the index; its node loses the list's reference.
    void Remove(int32_t index);
    // Whether an entry of the serial is still in the list.
    bool HoldsSerial(uint32_t serial) const;
    // How many entries were removed so far: unchanged, every entry seen before is still there.
    uint32_t GetRemovals() const { return mRemovals; }

  private:
    void MakeRoomForOne() {
      if (mCount == mCapacity) {
        Reserve(mCapacity < 4 ? 4 : mCapacity * 2);
      }
    }

    TMember* mEntries = nullptr;
    int32_t mCount = 0;
    int32_t mCapacity = 0;
    uint32_t mNextSerial = 0;
    uint32_t mRemovals = 0;
  };

  virtual const TClassId& GetClassId() const = 0;
  // Renames the class (the id stays); the class name must be the expected name.
  virtual void ChangeClass(const TString& expectedName, const TString& newName) = 0;
  // A deep copy (null for a compact array).
  virtual TPtr<AAbstractNode> Clone() const = 0;
  // The node at the path: decimal numbers step to elements, other texts to members, '/' between.
  virtual AAbstractNode* GetNodeAtPath(const TString& path) = 0;

  virtual AAbstractNode* GetMember(const TString& name) const = 0;
  virtual bool HasMember(const TString& name) const = 0;
  // Makes a node of the class and kind and adds it as the named member.
  virtual AAbstractNode* AddNewMember(const TString& className, int32_t kind,
                                      const TString& memberName) = 0;
  virtual void AddMember(AAbstractNode* node, const TString& memberName) = 0;
  virtual void RemoveMember(const TString& memberName) = 0;
  // Moves the member to the end of the members under the new name.
  virtual void RenameMember(const TString& oldName, const TString& newName) = 0;

  virtual int32_t GetCount() const = 0;
  virtual AAbstractNode* GetElement(int32_t index) const = 0;
  virtual AAbstractNode* FindElementById(int32_t intId) const = 0;
  virtual int32_t GetElementId(const AAbstractNode* node) const = 0;
  virtual int32_t GetNextId() const = 0;
  // Makes a node of the class and kind and inserts it before the index with an automatic id.
  virtual AAbstractNode* InsertNewElement(const TString& className, int32_t kind,
                                          int32_t index) = 0;
  virtual void InsertElement(AAbstractNode* node, int32_t index, int32_t id) = 0;
  virtual void RemoveElement(int32_t index) = 0;
  // The raw element bytes of a compact array (null for an element-node array).
  virtual const uint8_t* GetCompactData() const = 0;

  // Lets the node of the element at the index go, when this is a list that a document reading
  // read for itself and now takes apart as it builds the objects (`MarkReleasedAsBuilt`): each
  // entry's object is built, its node is no longer needed, and it is released while its memory
  // is still at hand. Nothing for other nodes.
  virtual void ReleaseBuiltElement(int32_t index) { static_cast<void>(index); }

  virtual TBaseTypeHolder& GetValueHolder() const = 0;
  // The member or element list (a shared empty list for nodes without one).
  virtual const TMemberList& GetMemberRange() const = 0;
  // Whether the right node is equal; the first difference goes into the record (may be null).
  virtual bool Compare(const AAbstractNode& right, TNodeDifference* difference) const = 0;

  AAbstractNode* AddNewCompoundMember(const TString& className, const TString& memberName);
  AAbstractNode* AddBoolMember(const TString& memberName, bool value);
  AAbstractNode* AddFloatMember(const TString& memberName, float value);
  AAbstractNode* AddIntMember(const TString& memberName, int32_t value);
  AAbstractNode* AddStringMember(const TString& memberName, const TString& value);

  // Typed access to the value of a base-type node; a node of another value type raises "Base type
  // mismatch, class <name>".
  bool GetBool() const { return Value<KTypeBool>(); }
  int32_t GetInt32() const { return Value<KTypeInt>(); }
  int64_t GetInt64() const { return Value<KTypeInt64>(); }
  float GetFloat() const { return Value<KTypeFloat>(); }
  double GetDouble() const { return Value<KTypeDouble>(); }
  char16_t GetChar() const { return Value<KTypeChar>(); }
  TString GetString() const { return Value<KTypeString>(); }
  TPoint32 GetPoint() const { return Value<KTypePoint>(); }
  TRect32 GetRect() const { return Value<KTypeRect>(); }
  TClassId GetClassIdValue() const { return Value<KTypeClassId>(); }
  TArray<int8_t> GetInt8Array() const { return Value<KTypeArray8>(); }
  TArray<uint8_t> GetUInt8Array() const { return Value<KTypeArrayU8>(); }
  TArray<int16_t> GetInt16Array() const { return Value<KTypeArray16>(); }
  TArray<uint16_t> GetUInt16Array() const { return Value<KTypeArrayU16>(); }
  TArray<int32_t> GetInt32Array() const { return Value<KTypeArray32>(); }
  TArray<uint32_t> GetUInt32Array() const { return Value<KTypeArrayU32>(); }
  TArray<bool> GetBoolArray() const { return Value<KTypeArrayBool>(); }
  TArray<float> GetFloatArray() const { return Value<KTypeArrayFloat>(); }

  void SetBool(bool value) { Value<KTypeBool>() = value; }
  void SetInt32(int32_t value) { Value<KTypeInt>() = value; }
  void SetInt64(int64_t value) { Value<KTypeInt64>() = value; }
  void SetFloat(float value) { Value<KTypeFloat>() = value; }
  void SetDouble(double value) { Value<KTypeDouble>() = value; }
  void SetChar(char16_t value) { Value<KTypeChar>() = value; }
  void SetString(const TString& value) { Value<KTypeString>() = value; }
  void SetPoint(const TPoint32& value) { Value<KTypePoint>() = value; }
  void SetRect(const TRect32& value) { Value<KTypeRect>() = value; }
  void SetClassIdValue(const TClassId& value) { Value<KTypeClassId>() = value; }
  void SetInt8Array(const TArray<int8_t>& value) { Value<KTypeArray8>() = value; }
  void SetUInt8Array(const TArray<uint8_t>& value) { Value<KTypeArrayU8>() = value; }
  void SetInt16Array(const TArray<int16_t>& value) { Value<KTypeArray16>() = value; }
  void SetUInt16Array(const TArray<uint16_t>& value) { Value<KTypeArrayU16>() = value; }
  void SetInt32Array(const TArray<int32_t>& value) { Value<KTypeArray32>() = value; }
  void SetUInt32Array(const TArray<uint32_t>& value) { Value<KTypeArrayU32>() = value; }
  void SetBoolArray(const TArray<bool>& value) { Value<KTypeArrayBool>() = value; }
  void SetFloatArray(const TArray<float>& value) { Value<KTypeArrayFloat>() = value; }

  // The value of the base type Id, after the type check.
  template <int32_t Id> typename TBaseTypeOf<Id>::T& Value() const {
    return static_cast<TBaseTypeHolderOf<Id>&>(CheckedHolder(Id)).Value();
  }

private:
  TBaseTypeHolder& CheckedHolder(int32_t valueType) const;
};

inline AAbstractNode::TMember::TMember(const TString& name, uint32_t serial, int32_t valueType)
    : mName(name), mIntId(0), mSerial(serial), mValueType(valueType) {
  SWithBaseType(valueType, [this](auto id) {
    if constexpr (SKeepsType<decltype(id)::value>()) {
      new (mValue) typename TBaseTypeOf<decltype(id)::value>::T{};
    }
  });
}

// The common part of every node class: the class id and the default bodies, which raise "Using
// class $1 as if it were a $2" for operations of another kind of node.
class LAbstractNode : public AAbstractNode {
public:
  explicit LAbstractNode(const TClassId& type) : mClassId(type) {}

  // A new empty node of the kind (null for a kind outside 0..4) carrying a copy of the class id.
  static TPtr<AAbstractNode> SCreateNode(const TClassId& type, int32_t kind);
  // SCreateNode with the class id of the name (a base-type name gives its base-type id).
  static TPtr<AAbstractNode> SCreateNodeByName(const TString& className, int32_t kind);

  const TClassId& GetClassId() const override { return mClassId; }
  void ChangeClass(const TString& expectedName, const TString& newName) override;
  AAbstractNode* GetNodeAtPath(const TString& path) override;
  AAbstractNode* GetMember(const TString& name) const override;
  bool HasMember(const TString& name) const override;
  AAbstractNode* AddNewMember(const TString& className, int32_t kind,
                              const TString& memberName) override;
  void AddMember(AAbstractNode* node, const TString& memberName) override;
  void RemoveMember(const TString& memberName) override;
  void RenameMember(const TString& oldName, const TString& newName) override;
  int32_t GetCount() const override;
  AAbstractNode* GetElement(int32_t index) const override;
  AAbstractNode* FindElementById(int32_t intId) const override;
  int32_t GetElementId(const AAbstractNode* node) const override;
  int32_t GetNextId() const override;
  AAbstractNode* InsertNewElement(const TString& className, int32_t kind, int32_t index) override;
  void InsertElement(AAbstractNode* node, int32_t index, int32_t id) override;
  void RemoveElement(int32_t index) override;
  const uint8_t* GetCompactData() const override;
  TBaseTypeHolder& GetValueHolder() const override;
  const TMemberList& GetMemberRange() const override;

protected:
  // Raises "Using class <name> as if it were a <kind>".
  [[noreturn]] void RaiseKindError(const char* kind) const;
  // The common step of every comparison: equal class ids, else "ClassId "$1" != "$2"".
  bool CompareClassIds(const AAbstractNode& right, TNodeDifference* difference) const;
  // The right node as this node's class, else a recorded difference and null.
  template <class N>
  const N* SameKind(const AAbstractNode& right, TNodeDifference* difference) const;

  TClassId mClassId;
};

class LAbstractCompound : public LAbstractNode {
public:
  using LAbstractNode::LAbstractNode;

  TPtr<AAbstractNode> Clone() const override;
  AAbstractNode* GetMember(const TString& name) const override;
  bool HasMember(const TString& name) const override;
  void AddMember(AAbstractNode* node, const TString& memberName) override;
  void RemoveMember(const TString& memberName) override;
  void RenameMember(const TString& oldName, const TString& newName) override;
  const TMemberList& GetMemberRange() const override { return mMembers; }
  bool Compare(const AAbstractNode& right, TNodeDifference* difference) const override;

  // Appends a member whose name the caller knows to be new, leaving the touched classes alone
  // (tree readers, whose model names each member once).
  void AppendNewMember(AAbstractNode* node, const TString& memberName) {
    mMembers.Append(memberName, 0, node);
  }
  // AppendNewMember for a base-type value the entry keeps (see `TMember`): its default value.
  TMember& AppendNewValue(const TString& memberName, int32_t valueType) {
    return mMembers.AppendValue(memberName, valueType);
  }
  // AppendNewValue with the value, of the base type Id.
  template <int32_t Id>
  void AppendNewValue(const TString& memberName, typename TBaseTypeOf<Id>::T&& value) {
    mMembers.AppendValue<Id>(memberName, std::move(value));
  }
  // Makes room for the count of members.
  void ReserveMembers(int32_t count) { mMembers.Reserve(count); }

private:
  // The index of the member of the name, or -1.
  int32_t FindMemberIndex(const TString& name) const;
  TMember* FindMember(const TString& name) const;

  TMemberList mMembers;
};

// Lists and arrays: an ordered list of elements.
class LAbstractListBase : public LAbstractNode {
public:
  using LAbstractNode::LAbstractNode;

  int32_t GetCount() const override { return mElements.Count(); }
  AAbstractNode* GetElement(int32_t index) const override;
  AAbstractNode* FindElementById(int32_t intId) const override;
  void InsertElement(AAbstractNode* node, int32_t index, int32_t id) override;
  void RemoveElement(int32_t index) override;
  const TMemberList& GetMemberRange() const override { return mElements; }
  bool Compare(const AAbstractNode& right, TNodeDifference* difference) const override;

  // The IntId an element inserted with the requested id gets.
  virtual int32_t AllocateId(int32_t requestedId) = 0;

  // Appends an element with the id as it stands (tree readers and clones).
  void AppendElement(AAbstractNode* node, int32_t intId) {
    mElements.Append(TString(), intId, node);
  }
  void ReleaseBuiltElement(int32_t index) override {
    if (mReleasedAsBuilt) {
      mElements.At(index)->ReleaseContent();
    }
  }
  // Lets `ReleaseBuiltElement` release the elements' nodes: the list belongs to a tree that only
  // the building of its objects reads, and that goes with them.
  void MarkReleasedAsBuilt() { mReleasedAsBuilt = true; }

protected:
  // Copies every element's id and node clone into the other list.
  void CloneElementsInto(LAbstractListBase& copy) const;

private:
  void CheckIndex(int32_t index, int32_t limit) const;

  TMemberList mElements;
  bool mReleasedAsBuilt = false;
};

class LAbstractList : public LAbstractListBase {
public:
  using LAbstractListBase::LAbstractListBase;

  TPtr<AAbstractNode> Clone() const override;
  int32_t GetElementId(const AAbstractNode* node) const override;
  int32_t GetNextId() const override { return mNextId; }
  // The automatic request (KAutomaticListId) takes the next id; a request at or above it moves
  // the next id past it. An id that leaves no next id (INT32_MAX) is corrupt.
  int32_t AllocateId(int32_t requestedId) override;
  void SetNextId(int32_t nextId) { mNextId = nextId; }
  // Moves the next id of a list of the class past an id at or above it; an id that leaves no
  // next id (INT32_MAX) is corrupt.
  static void SMovePastId(int32_t& nextId, int32_t id, const TClassId& type);

private:
  int32_t mNextId = 0;
};

class LAbstractArray : public LAbstractListBase {
public:
  using LAbstractListBase::LAbstractListBase;

  TPtr<AAbstractNode> Clone() const override;
  const uint8_t* GetCompactData() const override { return nullptr; }
  int32_t AllocateId(int32_t) override { return 0; }
};

// An array kept as raw element data: an instance of the element class loads each element node
// (ReadFromNode) and stores it as one raw element.
class LAbstractCompactArray : public LAbstractNode {
public:
  // A compact array of the class whose elements are of the element class; null when the class
  // is not registered, makes no instance or the instance offers no IRemoteableArrayTranslator.
  static TPtr<LAbstractCompactArray> SCreate(const TClassId& type, const TClassId& elementClass);
  ~LAbstractCompactArray() override;

  TPtr<AAbstractNode> Clone() const override { return nullptr; }
  int32_t GetCount() const override { return mCount; }
  AAbstractNode* GetElement(int32_t) const override { return nullptr; }
  AAbstractNode* FindElementById(int32_t) const override { return nullptr; }
  // Appends: the element instance loads the node and stores its raw data (index and id ignored).
  void InsertElement(AAbstractNode* node, int32_t index, int32_t id) override;
  void RemoveElement(int32_t) override {}
  const uint8_t* GetCompactData() const override { return mBytes.data(); }
  bool Compare(const AAbstractNode& right, TNodeDifference* difference) const override;

  int32_t GetElementSize() const { return mElementSize; }
  int32_t GetByteCount() const { return static_cast<int32_t>(mBytes.size()); }
  const TPtr<ACompound>& GetElementInstance() const { return mElement; }
  // Makes room for the count of elements before they are inserted.
  void Reserve(int32_t count);

private:
  LAbstractCompactArray(const TClassId& type, const TPtr<ACompound>& element,
                        const IRemoteableArrayTranslator* translator);

  std::vector<uint8_t> mBytes;
  int32_t mCount = 0;
  TPtr<ACompound> mElement;
  const IRemoteableArrayTranslator* mTranslator;
  int32_t mElementSize;
};

// A byte bag: only the device position of its chunks stays in the tree.
class LAbstractByteBag : public LAbstractNode {
public:
  using LAbstractNode::LAbstractNode;

  // Raises "Internal error; please report as a bug. (Trying to clone ByteBag <name>.)".
  TPtr<AAbstractNode> Clone() const override;
  bool Compare(const AAbstractNode& right, TNodeDifference* difference) const override;

  int64_t GetPosition() const { return mPosition; }
  void SetPosition(int64_t position) { mPosition = position; }

private:
  int64_t mPosition = -1;
};

// A base-type value in the holder of its base type, which lives inside the node (one block).
class LAbstractBaseType : public LAbstractNode {
public:
  // A new node with the holder of the class id's base type ("Unknown base type id 0x.." for
  // other ids).
  static TPtr<AAbstractNode> SCreate(const TClassId& type);
  // The class id of a base type (id and name), shared; the empty id for an id that names no
  // base type.
  static const TClassId& SClassIdOf(int32_t baseTypeId);

  TPtr<AAbstractNode> Clone() const override;
  TBaseTypeHolder& GetValueHolder() const override { return mHolder; }
  bool Compare(const AAbstractNode& right, TNodeDifference* difference) const override;

protected:
  // The holder is a member of the derived node; it is not used here before it is made.
  LAbstractBaseType(const TClassId& type, TBaseTypeHolder& holder)
      : LAbstractNode(type), mHolder(holder) {}

private:
  TBaseTypeHolder& mHolder;
};

// The base-type node of the base type Id, with its holder.
template <int32_t Id> class TBaseTypeNode final : public LAbstractBaseType {
public:
  explicit TBaseTypeNode(const TClassId& type) : LAbstractBaseType(type, mValue), mValue(Id) {}

  // The value, without the type check of `Value`.
  typename TBaseTypeOf<Id>::T& TypedValue() { return mValue.Value(); }

private:
  TBaseTypeHolderOf<Id> mValue;
};

// The largest node class, of every kind and base type: a reading's tree is charged no more for one
// node (its pool's element), which an XML save's estimate per element and attribute counts on.
template <int32_t... Ids> constexpr size_t SLargestBaseTypeNodeSize() {
  return std::max({sizeof(TBaseTypeNode<Ids>)...});
}
inline constexpr int64_t KLargestNodeSize = static_cast<int64_t>(std::max(
    {sizeof(LAbstractCompound), sizeof(LAbstractListBase), sizeof(LAbstractCompactArray),
     sizeof(LAbstractByteBag),
     SLargestBaseTypeNodeSize<KTypeBool, KTypeInt, KTypeFloat, KTypeChar, KTypeString, KTypePoint,
                              KTypeRect, KTypeDouble, KTypeInt64, KTypeClassId, KTypeArray8,
                              KTypeArrayU8, KTypeArray16, KTypeArrayU16, KTypeArray32,
                              KTypeArrayU32, KTypeArrayFloat, KTypeArrayBool>()}));
static_assert(KLargestNodeSize % 8 == 0 &&
                  KLargestNodeSize <= TThrowAwayPoolSet::KLargestPooledSize,
              "a node is charged its own size only when its pool takes it whole");

// Calls visit(node) for the root, then walks the members or elements of each node in list order,
// depth first and pre-order. A node's members are taken after visit ran on it, so members the
// visitor adds to the node it is given are walked too; members it removes elsewhere are passed
// over.
template <class F> void SWalkTree(AAbstractNode* root, F&& visit) {
  visit(root);
  const AAbstractNode::TMemberList& list = root->GetMemberRange();
  std::vector<std::pair<TPtr<AAbstractNode>, uint32_t>> members;
  members.reserve(static_cast<size_t>(list.Count()));
  for (const AAbstractNode::TMember* member : list) {
    members.emplace_back(member->GetNode(), member->GetSerial());
  }
  const uint32_t removals = list.GetRemovals();
  for (const auto& [node, serial] : members) {
    if (list.GetRemovals() == removals || list.HoldsSerial(serial)) {
      SWalkTree(node.Get(), visit);
    }
  }
}

} // namespace kestrix
