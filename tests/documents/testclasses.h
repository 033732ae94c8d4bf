// Helpers of the document tests' own classes: the member registration of a test class, the fields
// of one value of every base type, and a byte bag that keeps the chunks it is given.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/geometry.h"
#include "core/string.h"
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

// One field of every base type, in the order of the base-type ids: the values of the tests'
// every-base-type classes, which take it as their second base (ACompound comes first).
struct TEveryBaseTypeFields {
  bool mBool = false;
  int32_t mInt = 0;
  float mFloat = 0;
  char16_t mChar = 0;
  TString mString;
  TBasicPoint<int32_t> mPoint;
  TBasicRect<int32_t> mRect;
  double mDouble = 0;
  int64_t mInt64 = 0;
  TClassId mClassId;
  TArray<int8_t> mArray8;
  TArray<uint8_t> mArrayU8;
  TArray<int16_t> mArray16;
  TArray<uint16_t> mArrayU16;
  TArray<int32_t> mArray32;
  TArray<uint32_t> mArrayU32;
  TArray<float> mArrayFloat;
  TArray<bool> mArrayBool;
};

// A field of TEveryBaseTypeFields as a member of the class C that derives from it (the offset
// then counts from the start of C).
template <class C, class M>
void AddFieldMember(M TEveryBaseTypeFields::*field, const char* name, const TClassId& type) {
  M C::*const member = field;
  AddMember(member, name, type);
}

// Registers the fields of TEveryBaseTypeFields as members of the class C, in the order of the
// base-type ids.
template <class C> void AddEveryBaseTypeMember() {
  using F = TEveryBaseTypeFields;
  AddFieldMember<C>(&F::mBool, "mBool", TClassId::SBool());
  AddFieldMember<C>(&F::mInt, "mInt", TClassId::SInt());
  AddFieldMember<C>(&F::mFloat, "mFloat", TClassId::SFloat());
  AddFieldMember<C>(&F::mChar, "mChar", TClassId::SChar());
  AddFieldMember<C>(&F::mString, "mString", TClassId::SString());
  AddFieldMember<C>(&F::mPoint, "mPoint", TClassId::SPoint());
  AddFieldMember<C>(&F::mRect, "mRect", TClassId::SRect());
  AddFieldMember<C>(&F::mDouble, "mDouble", TClassId::SDouble());
  AddFieldMember<C>(&F::mInt64, "mInt64", TClassId::SInt64());
  AddFieldMember<C>(&F::mClassId, "mClassId", TClassId::SClassId());
  AddFieldMember<C>(&F::mArray8, "mArray8", TClassId::SArray8());
  AddFieldMember<C>(&F::mArrayU8, "mArrayU8", TClassId::SArrayU8());
  AddFieldMember<C>(&F::mArray16, "mArray16", TClassId::SArray16());
  AddFieldMember<C>(&F::mArrayU16, "mArrayU16", TClassId::SArrayU16());
  AddFieldMember<C>(&F::mArray32, "mArray32", TClassId::SArray32());
  AddFieldMember<C>(&F::mArrayU32, "mArrayU32", TClassId::SArrayU32());
  AddFieldMember<C>(&F::mArrayFloat, "mArrayFloat", TClassId::SArrayFloat());
  AddFieldMember<C>(&F::mArrayBool, "mArrayBool", TClassId::SArrayBool());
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
