// Documents read into the abstract document tree, and objects built from a tree.
#include "documents/treereader.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "core/exception.h"
#include "core/processhooks.h"
#include "core/scopedrestore.h"
#include "core/systeminfo.h"
#include "documents/binstream.h"
#include "documents/bytebag.h"
#include "documents/compound.h"
#include "documents/documenttexts.h"
#include "documents/list.h"
#include "documents/node.h"
#include "documents/storedform.h"
#include "documents/storedmodels.h"
#include "documents/stream.h"
#include "documents/translator.h"
#include "documents/xmlreader.h"
#include "environment/gzipfile.h"

namespace kestrix {

namespace {

template <int32_t Id> void StoreValue(const AAbstractNode& node, void* storage) {
  *static_cast<typename TBaseTypeOf<Id>::T*>(storage) = node.Value<Id>();
}

// Stores the node's value in a member of the base type.
void StoreNodeValue(const AAbstractNode& node, int32_t type, void* storage) {
  switch (type) {
  case KTypeBool:
    return StoreValue<KTypeBool>(node, storage);
  case KTypeInt:
    return StoreValue<KTypeInt>(node, storage);
  case KTypeFloat:
    return StoreValue<KTypeFloat>(node, storage);
  case KTypeChar:
    return StoreValue<KTypeChar>(node, storage);
  case KTypeString:
    return StoreValue<KTypeString>(node, storage);
  case KTypePoint:
    return StoreValue<KTypePoint>(node, storage);
  case KTypeRect:
    return StoreValue<KTypeRect>(node, storage);
  case KTypeDouble:
    return StoreValue<KTypeDouble>(node, storage);
  case KTypeInt64:
    return StoreValue<KTypeInt64>(node, storage);
  case KTypeClassId:
    return StoreValue<KTypeClassId>(node, storage);
  case KTypeArray8:
    return StoreValue<KTypeArray8>(node, storage);
  case KTypeArrayU8:
    return StoreValue<KTypeArrayU8>(node, storage);
  case KTypeArray16:
    return StoreValue<KTypeArray16>(node, storage);
  case KTypeArrayU16:
    return StoreValue<KTypeArrayU16>(node, storage);
  case KTypeArray32:
    return StoreValue<KTypeArray32>(node, storage);
  case KTypeArrayU32:
    return StoreValue<KTypeArrayU32>(node, storage);
  case KTypeArrayFloat:
    return StoreValue<KTypeArrayFloat>(node, storage);
  case KTypeArrayBool:
    return StoreValue<KTypeArrayBool>(node, storage);
  default:
    return;
  }
}

// Equal texts, without a call when they share their buffer (member names mostly do).
bool SameText(const TString& a, const TString& b) {
  return a.Data() == b.Data() || a == b;
}

// Finds the members of a compound's class by stored name. Stored members mostly come in the
// class's order: the member after the last one matched that way is tried before the name lookup.
class TMemberLookup {
public:
  explicit TMemberLookup(const ACompound& object)
      : mObject(object), mRecord(object.GetClassData()), mExpected(mRecord.GetMembers().begin()) {}

  // The member of the name, or null.
  const AComponentData* Find(const TString& name) {
    if (mRecord.HasUniqueMemberNames() && mExpected != mRecord.GetMembers().end() &&
        SameText((*mExpected)->GetName(), name)) {
      const AComponentData* const member = *mExpected;
      ++mExpected;
      return member;
    }
    return mObject.FindMemberDescriptor(name);
  }

private:
  const ACompound& mObject;
  const TClassData& mRecord;
  TList<AComponentData>::TIterator mExpected;
};

// Stores the value a member entry keeps in a member of the same base type.
void StoreKeptValue(AStream& stream, const AAbstractNode::TMember& entry,
                    const AComponentData& member, void* storage) {
  const TClassId& type = LAbstractBaseType::SClassIdOf(entry.GetValueType());
  if (!type.SharesText(member.GetClass()) && type != member.GetClass()) {
    ThrowClassMismatch(stream, member.GetName(), member.GetClass(), type);
  }
  SWithBaseType(entry.GetValueType(), [&](auto id) {
    if constexpr (AAbstractNode::TMember::SKeepsType<decltype(id)::value>()) {
      using T = typename TBaseTypeOf<decltype(id)::value>::T;
      *static_cast<T*>(storage) = entry.KeptValue<decltype(id)::value>();
    }
  });
}

// The node kind of a model kind; -1 for a kind that no node stands for.
int32_t NodeKindOfModel(int32_t modelKind) {
  switch (modelKind) {
  case KKindCompound:
    return KCompoundNode;
  case KKindList:
    return KListNode;
  case KKindByteBag:
    return KByteBagNode;
  case KKindArray:
    return KArrayNode;
  default:
    return -1;
  }
}

// One stored value of the base type Id.
template <int32_t Id> typename TBaseTypeOf<Id>::T ReadBaseValue(ABinStream& stream) {
  using T = typename TBaseTypeOf<Id>::T;
  if constexpr (Id == KTypeBool) {
    return stream.ReadNumber<uint8_t>() != 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return stream.ReadNumber<T>();
  } else if constexpr (std::is_same_v<T, TString>) {
    TString value;
    stream.ReadString(value);
    return value;
  } else {
    T value{};
    stream.ReadValueOfType(&value, Id);
    return value;
  }
}

// A node of the base type Id holding the value read.
template <int32_t Id> TPtr<AAbstractNode> ReadBaseType(ABinStream& stream, const TClassId& type) {
  auto* const node = new TBaseTypeNode<Id>(type);
  TPtr<AAbstractNode> held(node);
  node->TypedValue() = ReadBaseValue<Id>(stream);
  return held;
}

// Reads a member of a base type that entries keep into a new entry of the node; false, with
// nothing read, for another base type.
bool ReadKeptMember(ABinStream& stream, LAbstractCompound& node, const TString& name,
                    int32_t valueType) {
  return SWithBaseType(valueType, [&](auto id) {
    constexpr int32_t KId = decltype(id)::value;
    if constexpr (AAbstractNode::TMember::SKeepsType<KId>()) {
      const AStream::TNestingScope nesting(stream);
      CallProgressHook();
      node.AppendNewValue<KId>(name, ReadBaseValue<KId>(stream));
      return true;
    } else {
      return false;
    }
  });
}

TPtr<AAbstractNode> ReadNode(ABinStream& stream, const TClassId& type,
                             const TCompoundModelMap* models, const ACompoundModel*& model);

// A model that names a member twice goes through AddMember, which refuses the second one. The
// other members keep small base-type values in their entries, without a node.
void ReadCompound(ABinStream& stream, LAbstractCompound& node, const ACompoundModel& model,
                  const TCompoundModelMap* models) {
  const bool unique = model.HasUniqueMemberNames();
  node.ReserveMembers(model.GetMembers().Count());
  for (const AComponentModel* member : model.GetMembers()) {
    const TClassId& type = member->GetClass();
    if (unique && type.IsBaseType() &&
        ReadKeptMember(stream, node, member->GetName(), type.GetId())) {
      continue;
    }
    const TPtr<AAbstractNode> value = SReadNode(stream, member->GetClass(), models);
    if (value && unique) {
      node.AppendNewMember(value.Get(), member->GetName());
    } else if (value) {
      node.AddMember(value.Get(), member->GetName());
    }
  }
}

// Entries: a class id (empty: the end), the int32 id, the value.
void ReadList(ABinStream& stream, LAbstractList& list, const TCompoundModelMap* models) {
  if (SAreListsReleasedAsBuilt()) {
    list.MarkReleasedAsBuilt();
  }
  int32_t nextId = 0;
  stream.ReadInt32(nextId);
  list.SetNextId(nextId);
  // The entries of a list are mostly of one class: its model is looked up once for a run of
  // them (the stream gives a repeated class name the same text).
  TClassId previous;
  const ACompoundModel* previousModel = nullptr;
  // Kept from entry to entry: a repeated class is then read without a copy.
  TClassId type;
  for (;;) {
    stream.ReadClassId(type);
    if (!type.IsDefined()) {
      return;
    }
    int32_t id = 0;
    stream.ReadInt32(id);
    if (!type.SharesText(previous)) {
      previous = type;
      previousModel = nullptr;
    }
    // A stored id at or above the next id moves the next id past it (an id that leaves no next
    // id is corrupt), also when the value is skipped.
    const TPtr<AAbstractNode> value = ReadNode(stream, type, models, previousModel);
    const int32_t intId = id == KAutomaticListId ? id : list.AllocateId(id);
    if (value) {
      list.AppendElement(value.Get(), intId);
    }
  }
}

// The count, the element class, then the elements: as raw data when no translator names the
// element class and the class keeps raw elements, else as element nodes.
TPtr<AAbstractNode> ReadArray(ABinStream& stream, TPtr<AAbstractNode> node,
                              const TCompoundModelMap* models) {
  int32_t count = 0;
  stream.ReadInt32(count);
  TClassId element;
  stream.ReadClassId(element);
  if (!element.IsDefined()) {
    SRaiseCorruptDocument(TString("ClassId Invalid"));
  }
  TPtr<LAbstractCompactArray> compact;
  if (!SIsClassTranslated(element)) {
    compact = LAbstractCompactArray::SCreate(node->GetClassId(), element);
  }
  auto* const array = static_cast<LAbstractArray*>(node.Get());
  for (int32_t i = 0; i < count; ++i) {
    const int64_t before = stream.GetDevice()->GetPosition();
    const TPtr<AAbstractNode> value = SReadNode(stream, element, models);
    // Every value takes bytes, so a count the data cannot hold ends at the end of the data; one
    // that took none would let the count alone make values without end.
    if (stream.GetDevice()->GetPosition() == before) {
      SRaiseCorruptDocument(TString("Array of values without data, class ") + element.GetName());
    }
    if (value && compact) {
      compact->InsertElement(value.Get(), i, 0);
    } else if (value) {
      array->AppendElement(value.Get(), 0);
    }
  }
  return compact ? TPtr<AAbstractNode>(compact.Get()) : node;
}

void ReadByteBag(ABinStream& stream, LAbstractByteBag& bag) {
  bag.SetPosition(stream.GetDevice()->GetPosition());
  AByteBag::SkipByteBag(stream);
}

// SReadNode with the class's model when the caller knows it; otherwise the model is looked up
// and handed back.
TPtr<AAbstractNode> ReadNode(ABinStream& stream, const TClassId& type,
                             const TCompoundModelMap* models, const ACompoundModel*& model) {
  const AStream::TNestingScope nesting(stream);
  CallProgressHook();
  if (type.IsBaseType()) {
    return SWithBaseType(type.GetId(), [&](auto id) -> TPtr<AAbstractNode> {
      return ReadBaseType<decltype(id)::value>(stream, type);
    });
  }
  if (model == nullptr) {
    model = GetCompoundModel(type.GetName(), models, stream.GetDevice());
  }
  if (model == nullptr) {
    ThrowUnknownClass(stream.GetDevice(), type);
  }
  const int32_t kind = NodeKindOfModel(model->GetKind());
  if (kind < 0) {
    SRaiseCorruptDocument(TString("Unknown compound type"));
  }
  if (kind == KArrayNode && SIsSkippingArrays()) {
    static const TCompoundModelMap KNoModels;
    ACompound::SkipValueOfClass(stream, type, models != nullptr ? *models : KNoModels);
    return nullptr;
  }
  TPtr<AAbstractNode> node = LAbstractNode::SCreateNode(type, kind);
  switch (kind) {
  case KCompoundNode:
    ReadCompound(stream, static_cast<LAbstractCompound&>(*node), *model, models);
    return node;
  case KListNode:
    ReadList(stream, static_cast<LAbstractList&>(*node), models);
    return node;
  case KByteBagNode:
    ReadByteBag(stream, static_cast<LAbstractByteBag&>(*node));
    return node;
  default:
    return ReadArray(stream, node, models);
  }
}

} // namespace

bool SNeedsTranslation(int32_t level, const TCompoundModelMap& models) {
  // Translation applies the entries that concern the models, and classes that an applied entry
  // brought in: without a first one there is none.
  int32_t index = 0;
  for (const TDocumentTranslatorInfo* entry : SGetTranslators()) {
    if (index++ >= level && entry->Concerns(models, false)) {
      return true;
    }
  }
  return false;
}

// --- Building objects from the stored values ---------------------------------------------------

namespace {

// Equal class ids, without a call when they share their name's text.
bool SameClass(const TClassId& a, const TClassId& b) {
  return a.SharesText(b) || a == b;
}

} // namespace

TStoredObjectReader::TStoredObjectReader(ABinStream& stream, const TCompoundModelMap& models)
    : mStream(stream), mModels(models) {}

const ACompoundModel& TStoredObjectReader::ModelOf(const TClassId& type) {
  const TString& name = type.GetName();
  TKnownModel& known =
      mKnownModels[(reinterpret_cast<uintptr_t>(name.Data()) >> 4) % mKnownModels.size()];
  if (known.model == nullptr || known.name.Data() != name.Data()) {
    known.model = GetCompoundModel(name, &mModels, mStream.GetDevice());
    known.name = name;
  }
  return *known.model;
}

void TStoredObjectReader::ReadInto(ACompound& object, const TClassId& type,
                                   const ACompoundModel& model) {
  switch (object.GetNodeReading()) {
  case ENodeReading::KCompound:
    if (model.GetKind() == KKindCompound && model.HasUniqueMemberNames()) {
      return ReadCompound(object, model);
    }
    break;
  case ENodeReading::KList:
    if (model.GetKind() == KKindList) {
      return ReadList(static_cast<AListBase&>(object), type);
    }
    break;
  case ENodeReading::KByteBag:
    if (model.GetKind() == KKindByteBag) {
      return ReadByteBag(static_cast<AByteBag&>(object));
    }
    break;
  case ENodeReading::KOwn:
    break;
  }
  // A reading of its own, or a stored kind the object's reading does not expect.
  const TPtr<AAbstractNode> node = ReadNode(type);
  ReadFromNode(object, *node);
}

TPtr<AAbstractNode> TStoredObjectReader::ReadNode(const TClassId& type) {
  TPtr<AAbstractNode> node = SReadNode(mStream, type, &mModels);
  mAfterNode = mStream.GetDevice()->GetPosition();
  return node;
}

void TStoredObjectReader::ReadFromNode(ACompound& object, AAbstractNode& node) {
  const int64_t after = mAfterNode;
  object.ReadFromNode(node, mStream);
  AStreamDevice* const device = mStream.GetDevice();
  if (device->GetPosition() != after) {
    device->SetPosition(after);
  }
}

void TStoredObjectReader::DropValue(const TClassId& type) {
  static_cast<void>(SReadNode(mStream, type, &mModels));
}

namespace {

// The stored bytes of a scalar of the base type read in place; 0 for other types.
int32_t ScalarBytesOf(int32_t typeId) {
  switch (typeId) {
  case KTypeBool:
    return 1;
  case KTypeChar:
    return 2;
  case KTypeInt:
  case KTypeFloat:
    return 4;
  case KTypeDouble:
  case KTypeInt64:
    return 8;
  default:
    return 0;
  }
}

// The scalar of the base type stored at the bytes, in the byte order (1: swapped), into the
// storage.
template <class T> void StoreScalar(const uint8_t* bytes, int32_t byteOrder, void* storage) {
  using U = typename detail::TUnsignedOfSize<sizeof(T)>::Type;
  U bits = 0;
  std::memcpy(&bits, bytes, sizeof(U));
  if (byteOrder == 1) {
    bits = detail::SwappedBytes(bits);
  }
  *static_cast<T*>(storage) = std::bit_cast<T>(bits);
}

void StoreScalarOfType(int32_t typeId, const uint8_t* bytes, int32_t byteOrder, void* storage) {
  switch (typeId) {
  case KTypeBool:
    *static_cast<bool*>(storage) = bytes[0] != 0;
    return;
  case KTypeChar:
    return StoreScalar<char16_t>(bytes, byteOrder, storage);
  case KTypeInt:
    return StoreScalar<int32_t>(bytes, byteOrder, storage);
  case KTypeFloat:
    return StoreScalar<float>(bytes, byteOrder, storage);
  case KTypeDouble:
    return StoreScalar<double>(bytes, byteOrder, storage);
  case KTypeInt64:
    return StoreScalar<int64_t>(bytes, byteOrder, storage);
  default:
    return;
  }
}

} // namespace

const TStoredObjectReader::TCompoundPlan& TStoredObjectReader::PlanOf(const ACompound& object,
                                                                      const ACompoundModel& model) {
  const TClassData* const record = &object.GetClassData();
  const uintptr_t key = reinterpret_cast<uintptr_t>(&model) ^ reinterpret_cast<uintptr_t>(record);
  const TCompoundPlan*& recent = mRecentPlans[(key >> 4) % mRecentPlans.size()];
  if (recent != nullptr && recent->model == &model && recent->record == record) {
    return *recent;
  }
  const auto [found, made] = mPlans.try_emplace({&model, record});
  TCompoundPlan& plan = found->second;
  if (made) {
    plan.model = &model;
    plan.record = record;
    MakePlan(plan, object);
  }
  recent = &plan;
  return plan;
}

void TStoredObjectReader::MakePlan(TCompoundPlan& plan, const ACompound& object) {
  TMemberLookup lookup(object);
  for (const AComponentModel* stored : plan.model->GetMembers()) {
    TPlanStep step;
    step.member = lookup.Find(stored->GetName());
    step.type = &stored->GetClass();
    const bool inPlace = step.type->IsBaseType() && step.member != nullptr &&
                         !step.member->HasFlag(KMemberNotLoaded) &&
                         SameClass(*step.type, step.member->GetClass());
    step.typeId = step.type->GetId();
    if (inPlace && step.member->GetOwnerOffset() < 0) {
      step.offset = step.member->GetMemberOffset();
    }
    step.scalarBytes = inPlace ? ScalarBytesOf(step.typeId) : 0;
    step.text = inPlace && step.typeId == KTypeString;
    plan.steps.push_back(step);
  }
  // Each run of scalars, counted at its first step.
  for (size_t at = plan.steps.size(); at-- > 0;) {
    TPlanStep& step = plan.steps[at];
    if (step.scalarBytes == 0) {
      continue;
    }
    const bool runGoesOn = at + 1 < plan.steps.size() && plan.steps[at + 1].scalarBytes > 0;
    step.runSteps = 1 + (runGoesOn ? plan.steps[at + 1].runSteps : 0);
    step.runBytes = step.scalarBytes + (runGoesOn ? plan.steps[at + 1].runBytes : 0);
  }
}

bool TStoredObjectReader::ReadScalarRun(ACompound& object, const TPlanStep* run) {
  AStreamDevice* const device = mStream.GetDevice();
  const uint8_t* bytes = device->PeekWindow(run->runBytes);
  if (bytes == nullptr) {
    return false;
  }
  const int32_t byteOrder = mStream.GetByteOrderFlag();
  for (const TPlanStep* step = run; step != run + run->runSteps; ++step) {
    CallProgressHook();
    StoreScalarOfType(step->typeId, bytes, byteOrder, StorageOf(object, *step));
    bytes += step->scalarBytes;
  }
  device->SkipWindowBytes(run->runBytes);
  return true;
}

// The compound's node, then ACompound::ReadFromNode on it, in one pass. A value read in place
// counts no level of its own: that is done below the nesting limit only (a value one level past
// it goes through ReadMember, which refuses it), and from a device with a read window only (the
// memory devices, which have no expansion bound to check before each value).
void TStoredObjectReader::ReadCompound(ACompound& object, const ACompoundModel& model) {
  const AStream::TNestingScope nesting(mStream);
  CallProgressHook();
  const std::vector<TPlanStep>& steps = PlanOf(object, model).steps;
  const bool inPlace =
      mStream.GetNesting() < AStream::KMaxNesting && mStream.GetDevice()->GetReadWindowSize() > 0;
  for (size_t at = 0; at < steps.size();) {
    const TPlanStep& step = steps[at];
    if (inPlace && step.runSteps > 0 && ReadScalarRun(object, &step)) {
      at += static_cast<size_t>(step.runSteps);
      continue;
    }
    if (inPlace && step.text) {
      CallProgressHook();
      mStream.ReadString(*static_cast<TString*>(StorageOf(object, step)));
    } else {
      ReadMember(object, step.member, *step.type);
    }
    ++at;
  }
}

void TStoredObjectReader::ReadMember(ACompound& object, const AComponentData* member,
                                     const TClassId& type) {
  const ACompoundModel* const model = type.IsBaseType() ? nullptr : &ModelOf(type);
  if (model != nullptr && !SIsBuiltKind(model->GetKind())) {
    return ReadMemberFromNode(object, member, type);
  }
  if (member == nullptr || member->HasFlag(KMemberNotLoaded)) {
    return DropValue(type);
  }
  if (!SameClass(type, member->GetClass())) {
    ThrowClassMismatch(mStream, member->GetName(), member->GetClass(), type);
  }
  void* const storage = member->MemberAddress(&object);
  if (model != nullptr) {
    return ReadIntoGlue(*static_cast<AGlue*>(storage), member->GetClass(), type, *model);
  }
  // The value as its node would hold it, then stored: an empty array replaces the member's.
  const AStream::TNestingScope nesting(mStream);
  CallProgressHook();
  SWithBaseType(type.GetId(), [&](auto id) {
    using T = typename TBaseTypeOf<decltype(id)::value>::T;
    *static_cast<T*>(storage) = ReadBaseValue<decltype(id)::value>(mStream);
  });
}

void TStoredObjectReader::ReadMemberFromNode(ACompound& object, const AComponentData* member,
                                             const TClassId& type) {
  const TPtr<AAbstractNode> node = ReadNode(type);
  if (!node || member == nullptr || member->HasFlag(KMemberNotLoaded)) {
    return;
  }
  if (node->GetClassId() != member->GetClass()) {
    ThrowClassMismatch(mStream, member->GetName(), member->GetClass(), node->GetClassId());
  }
  const int64_t after = mAfterNode;
  static_cast<AGlue*>(member->MemberAddress(&object))
      ->ReadFromNode(*node, mStream, member->GetClass());
  if (mStream.GetDevice()->GetPosition() != after) {
    mStream.GetDevice()->SetPosition(after);
  }
}

void TStoredObjectReader::ReadIntoGlue(AGlue& glue, const TClassId& memberClass,
                                       const TClassId& type, const ACompoundModel& model) {
  if (typeid(glue) != typeid(AMemberBase)) {
    // A glue of its own may read nodes in its own way.
    const TPtr<AAbstractNode> node = ReadNode(type);
    const int64_t after = mAfterNode;
    glue.ReadFromNode(*node, mStream, memberClass);
    if (mStream.GetDevice()->GetPosition() != after) {
      mStream.GetDevice()->SetPosition(after);
    }
    return;
  }
  ACompound* const object = glue.ObjectToRead(memberClass);
  if (object == nullptr) {
    return DropValue(type);
  }
  CallProgressHook();
  object->BeforeRead(mStream.GetDevice());
  ReadInto(*object, type, model);
  object->AfterReadIfAllowed(mStream);
}

// The list's node (its entries read as the tree reader reads them), then AListBase::ReadFromNode.
void TStoredObjectReader::ReadList(AListBase& list, const TClassId& type) {
  const AStream::TNestingScope nesting(mStream);
  CallProgressHook();
  list.ReadStoredEntries(*this, mStream, type);
}

// As the tree reader does, the chunks are read past first (a bag that ends early fails as it
// does there), then read again from where they start.
void TStoredObjectReader::ReadByteBag(AByteBag& bag) {
  const AStream::TNestingScope nesting(mStream);
  CallProgressHook();
  AStreamDevice* const device = mStream.GetDevice();
  const int64_t start = device->GetPosition();
  AByteBag::SkipByteBag(mStream);
  device->SetPosition(start);
  bag.ReadChunks(mStream);
}

TPtr<AAbstractNode> SReadNode(ABinStream& stream, const TClassId& type,
                              const TCompoundModelMap* models) {
  const ACompoundModel* model = nullptr;
  return ReadNode(stream, type, models, model);
}

TPtr<AAbstractNode> SReadTree(ABinStream& stream, const TClassId& rootClass, int32_t level,
                              bool translate, const TCompoundModelMap* models) {
  if (level > SGetTranslatorCount()) {
    RaiseDocumentIsFromNewerVersion(stream.GetDevice());
  }
  TPtr<AAbstractNode> root = SReadNode(stream, rootClass, models);
  // Translators may read trees of their own, which nothing takes apart.
  const TScopedBoolRestore kept(SListsReleasedAsBuiltFlag(), false);
  if (root && translate) {
    const TCompoundModelMap noModels;
    int32_t applied = 0;
    STranslateTree(root.Get(), SGetTranslatorCount(), level, models != nullptr ? *models : noModels,
                   &applied);
  }
  return root;
}

int32_t ReadBinaryDocumentHeader(AStream& stream) {
  AStreamDevice* const device = stream.GetDevice();
  uint8_t header[3] = {};
  int32_t got = 0;
  if (!device->Read(header, 3, &got) || got != 3) {
    RaiseUnknownStreamType(device);
  }
  if (header[0] == 0x12 && header[1] == 0x34) {
    stream.SetByteOrderFlag(1);
  } else if (header[0] == 0x56 && header[1] == 0x78) {
    stream.SetByteOrderFlag(0);
  } else {
    RaiseUnknownStreamType(device);
  }
  if (!IsValidFormatVersion(header[2])) {
    RaiseDocumentIsFromNewerVersion(device);
  }
  stream.SetFormatVersion(header[2]);
  int32_t level = 0;
  if (header[2] >= 2) {
    stream.ReadInt32(level);
  }
  return level;
}

TPtr<AAbstractNode> SReadAnyDocumentTree(AStreamDevice* device, bool compoundToolMode,
                                         bool translate, int32_t* level,
                                         TCompoundModelMap& models) {
  // The tree goes to the caller, which may read it again after building objects from it.
  const TScopedBoolRestore kept(SListsReleasedAsBuiltFlag(), false);
  uint8_t head[2] = {};
  int32_t got = 0;
  if (!device->Read(head, 2, &got) || got != 2) {
    SRaiseCorruptDocument(TString("Unknown Compound Stream Type"));
  }
  if (IsGzipMagic(head)) {
    const TPtr<AStreamDevice> unzipped = OpenGzipLayer(device);
    return SReadAnyDocumentTree(unzipped.Get(), compoundToolMode, translate, level, models);
  }
  if (IsXmlStart(head)) {
    if (compoundToolMode) {
      ThrowDocumentText("CompoundTool doesn't support XML documents");
    }
    device->SetPosition(device->GetPosition() - 2);
    return ReadXmlDocumentTree(device, translate, level, models, nullptr);
  }
  if (!IsBinaryMagic(head)) {
    return nullptr;
  }
  TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(device);
  const int32_t stored = ReadBinaryDocumentHeader(*stream);
  if (level != nullptr) {
    *level = stored;
  }
  TClassId rootClass;
  stream->ReadClassId(rootClass);
  ReadModels(*stream, models);
  return SReadTree(*stream, rootClass, compoundToolMode ? 0 : stored, translate, &models);
}

TPtr<AAbstractNode> ReadXmlDocumentTree(AStreamDevice* device, bool translate, int32_t* level,
                                        TCompoundModelMap& models, TString* creator) {
  const TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
  parser->SetSource(device);
  int32_t stored = 0;
  TPtr<AAbstractNode> tree = parser->ParseDocument(translate, stored, models);
  if (level != nullptr) {
    *level = stored;
  }
  if (creator != nullptr) {
    *creator = parser->GetCreator();
  }
  return tree;
}

TPtr<AAbstractNode> SReadDocumentTree(AStreamDevice* device, bool compoundToolMode) {
  TCompoundModelMap models;
  return SReadAnyDocumentTree(device, compoundToolMode, true, nullptr, models);
}

void ACompound::ReadFromNode(AAbstractNode& node, AStream& stream) {
  const AStream::TNestingScope nesting(stream);
  TMemberLookup lookup(*this);
  for (const AAbstractNode::TMember* entry : node.GetMemberRange()) {
    const AComponentData* const member = lookup.Find(entry->GetName());
    if (member == nullptr || member->HasFlag(KMemberNotLoaded)) {
      continue;
    }
    if (entry->GetValueType() != 0) {
      StoreKeptValue(stream, *entry, *member, member->MemberAddress(this));
      continue;
    }
    AAbstractNode& value = *entry->GetNode();
    if (value.GetClassId() != member->GetClass()) {
      ThrowClassMismatch(stream, member->GetName(), member->GetClass(), value.GetClassId());
    }
    void* const storage = member->MemberAddress(this);
    if (member->GetClass().IsBaseType()) {
      StoreNodeValue(value, member->GetClass().GetId(), storage);
    } else {
      static_cast<AGlue*>(storage)->ReadFromNode(value, stream, member->GetClass());
    }
  }
}

void AGlue::ReadFromNode(AAbstractNode& node, AStream& stream, const TClassId& type) {
  ACompound* const object = ObjectToRead(type);
  if (object == nullptr) {
    return;
  }
  CallProgressHook();
  object->BeforeRead(stream.GetDevice());
  object->ReadFromNode(node, stream);
  object->AfterReadIfAllowed(stream);
}

} // namespace kestrix
