// Member descriptors. The glues, the compounds' iteration strategy, the class helpers and the
// metadata extractor registry work on the compounds they hold and are built with them
// (documents/compound.cpp).
#include "documents/componentdata.h"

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

} // namespace kestrix
