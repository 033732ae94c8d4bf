// A value of every base type, for the stream tests: what they write, read back and compare.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/geometry.h"
#include "core/string.h"
#include "documents/classid.h"

namespace kestrix::test {

// Supplies one object with a field for each base type, so that a stream test can write a known
// sample, read it into a default object and compare the two. SSample fills the fields, Fields
// exposes them as typed pointers for a generic loop, and operator== judges the result. A new field
// has to be added in all of these, and its place in Fields sets its place in the stream. ArrayOf
// takes its element type explicitly, since a plain list such as {-1, 2} would deduce int.
template <class T> TArray<T> ArrayOf(std::initializer_list<T> values) {
  return TArray<T>::SFromElements(values.begin(), static_cast<int32_t>(values.size()));
}

struct TAllValues {
  bool boolean = false;
  int32_t integer = 0;
  float single = 0;
  char16_t unit = 0;
  TString text;
  TBasicPoint<int32_t> point;
  TBasicRect<int32_t> rect;
  double number = 0;
  int64_t wide = 0;
  TClassId baseType;
  TClassId compound;
  TClassId empty;
  TArray<int8_t> array8;
  TArray<uint8_t> arrayU8;
  TArray<int16_t> array16;
  TArray<uint16_t> arrayU16;
  TArray<int32_t> array32;
  TArray<uint32_t> arrayU32;
  TArray<float> arrayFloat;
  TArray<bool> arrayBool;
  TArray<int32_t> emptyArray;

  // The values the golden bytes hold.
  static TAllValues SSample() {
    // Starts from the defaults and leaves empty and emptyArray untouched, so the sample also
    // covers a class id and an array without content.
    TAllValues v;
    v.boolean = true;
    v.integer = -2;
    v.single = 1.5f;
    v.unit = 0xE9;
    // Takes four UTF-16 units: one for H, one for the accented letter and a surrogate pair for the
    // last character.
    v.text = TString::FromWide(u"H\u00e9\U0001F600");
    v.point = {1, -1};
    v.rect = {1, 2, 3, 4};
    v.number = -0.25;
    // All eight bytes differ, so a wrong byte order or a swap of the two halves changes the value.
    v.wide = 0x0102030405060708;
    v.baseType = TClassId::SInt();
    v.compound = TClassId("Item");
    v.array8 = ArrayOf<int8_t>({-1, 2});
    v.arrayU8 = ArrayOf<uint8_t>({255});
    v.array16 = ArrayOf<int16_t>({-2});
    v.arrayU16 = ArrayOf<uint16_t>({65535, 1});
    v.array32 = ArrayOf<int32_t>({-3});
    v.arrayU32 = ArrayOf<uint32_t>({0xFFFFFFFF});
    v.arrayFloat = ArrayOf<float>({0.5f});
    v.arrayBool = ArrayOf<bool>({true, false});
    return v;
  }

  // Each field with its type, in the order the golden bytes hold them.
  std::vector<std::pair<TClassId, void*>> Fields() {
    // The pointers lead into this very object and must not outlive it. The void pointer drops the
    // type, so each class id has to match its field exactly.
    return {{TClassId::SBool(), &boolean},
            {TClassId::SInt(), &integer},
            {TClassId::SFloat(), &single},
            {TClassId::SChar(), &unit},
            {TClassId::SString(), &text},
            {TClassId::SPoint(), &point},
            {TClassId::SRect(), &rect},
            {TClassId::SDouble(), &number},
            {TClassId::SInt64(), &wide},
            {TClassId::SClassId(), &baseType},
            {TClassId::SClassId(), &compound},
            {TClassId::SClassId(), &empty},
            {TClassId::SArray8(), &array8},
            {TClassId::SArrayU8(), &arrayU8},
            {TClassId::SArray16(), &array16},
            {TClassId::SArrayU16(), &arrayU16},
            {TClassId::SArray32(), &array32},
            {TClassId::SArrayU32(), &arrayU32},
            {TClassId::SArrayFloat(), &arrayFloat},
            {TClassId::SArrayBool(), &arrayBool},
            {TClassId::SArray32(), &emptyArray}};
  }

  // Every field equal; floating-point values bit for bit.
  friend bool operator==(const TAllValues& a, const TAllValues& b) {
    // memcmp makes a NaN equal to the same NaN and keeps 0.0 apart from -0.0, which == would do
    // the other way round.
    return a.boolean == b.boolean && a.integer == b.integer &&
           std::memcmp(&a.single, &b.single, sizeof a.single) == 0 && a.unit == b.unit &&
           a.text == b.text && a.text.Length() == b.text.Length() && a.point == b.point &&
           a.rect == b.rect && std::memcmp(&a.number, &b.number, sizeof a.number) == 0 &&
           a.wide == b.wide && a.baseType == b.baseType && a.compound == b.compound &&
           a.empty == b.empty && a.array8 == b.array8 && a.arrayU8 == b.arrayU8 &&
           a.array16 == b.array16 && a.arrayU16 == b.arrayU16 && a.array32 == b.array32 &&
           a.arrayU32 == b.arrayU32 && a.arrayFloat == b.arrayFloat && a.arrayBool == b.arrayBool &&
           a.emptyArray == b.emptyArray;
  }
};

} // namespace kestrix::test
