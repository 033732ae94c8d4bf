// Objects from the abstract document tree: the members of a compound taken from a tree node.
#include "core/systeminfo.h"
#include "documents/compound.h"
#include "documents/node.h"
#include "documents/stream.h"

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

} // namespace

void ACompound::ReadFromNode(AAbstractNode& node, AStream& stream) {
  const AStream::TNestingScope nesting(stream);
  for (const AAbstractNode::TMember* entry : node.GetMemberRange()) {
    const AComponentData* const member = FindMemberDescriptor(entry->GetName());
    if (member == nullptr || member->HasFlag(KMemberNotLoaded)) {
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
