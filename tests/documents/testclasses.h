// Helpers of the document tests' own classes: the member registration of a test class and a byte
// bag that keeps the chunks it is given.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"

namespace kestrix::test {

// A member of a base type or a sub-compound; a list or byte-bag member gives its kind as the type
// code, which the XML reader goes by.
template <class C, class M>
void AddMember(M C::*member, const char* name, const TClassId& type, int32_t flags = 0,
               int32_t kind = KKindCompound) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type,
                          type.IsBaseType() ? KTypeCodeRegistered : kind, flags);
}

// Registers the members mBool ... mArrayBool of a class that has one of every base type, in the
// order of the base-type ids.
template <class C> void AddEveryBaseTypeMember() {
  AddMember(&C::mBool, "mBool", TClassId::SBool());
  AddMember(&C::mInt, "mInt", TClassId::SInt());
  AddMember(&C::mFloat, "mFloat", TClassId::SFloat());
  AddMember(&C::mChar, "mChar", TClassId::SChar());
  AddMember(&C::mString, "mString", TClassId::SString());
  AddMember(&C::mPoint, "mPoint", TClassId::SPoint());
  AddMember(&C::mRect, "mRect", TClassId::SRect());
  AddMember(&C::mDouble, "mDouble", TClassId::SDouble());
  AddMember(&C::mInt64, "mInt64", TClassId::SInt64());
  AddMember(&C::mClassId, "mClassId", TClassId::SClassId());
  AddMember(&C::mArray8, "mArray8", TClassId::SArray8());
  AddMember(&C::mArrayU8, "mArrayU8", TClassId::SArrayU8());
  AddMember(&C::mArray16, "mArray16", TClassId::SArray16());
  AddMember(&C::mArrayU16, "mArrayU16", TClassId::SArrayU16());
  AddMember(&C::mArray32, "mArray32", TClassId::SArray32());
  AddMember(&C::mArrayU32, "mArrayU32", TClassId::SArrayU32());
  AddMember(&C::mArrayFloat, "mArrayFloat", TClassId::SArrayFloat());
  AddMember(&C::mArrayBool, "mArrayBool", TClassId::SArrayBool());
}

// A byte bag keeping its chunks, the base of the tests' registered bags.
class TChunkKeepingBag : public AByteBag {
public:
  void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t, int32_t) override {
    if (size > 0) {
      mChunks.emplace_back(buffer.Data(), buffer.Data() + size);
    }
  }
  void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index, int32_t) override {
    size = index < mChunks.size() ? static_cast<int32_t>(mChunks[index].size()) : 0;
    if (size > 0) {
      std::memcpy(buffer.PrepareElements(size), mChunks[index].data(), size_t(size));
    }
  }
  std::vector<std::vector<uint8_t>> mChunks;
};

} // namespace kestrix::test
