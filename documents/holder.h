// Base-type value holders: the one value an `LAbstractBaseType` node (documents/node.h) keeps,
// made for a base-type id from the current pool set and owned by its node; and `TNodeDifference`,
// the record of the first difference two trees compared by `Compare`.
//
//   TBaseTypeHolder* holder = SCreateBaseTypeHolder(KTypeInt);    // inside a reading
//   static_cast<TBaseTypeHolderOf<KTypeInt>*>(holder)->Value() = 7;
//
// Thread-safety: none, as every part of a document tree. Types and messages: documents/design.md.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/array.h"
#include "core/geometry.h"
#include "core/list.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/nodepool.h"

namespace kestrix {

using TPoint32 = TBasicPoint<int32_t>;
using TRect32 = TBasicRect<int32_t>;

// The first difference found by a comparison, and the path to it.
class TNodeDifference {
public:
  // No message and both paths empty.
  bool IsEmpty() const;
  // The path's elements joined with "/".
  TString GetPathText() const;
  // Records the message with a copy of the current path.
  void SetMessage(const TString& text);
  const TString& GetMessage() const { return mMessage; }

  // Appends to, or removes the last element of, the current path; nothing for a null record.
  static void SAddPathElement(TNodeDifference* record, const TString& text);
  static void SRemovePathElement(TNodeDifference* record);
  // Records the message when the record is not null.
  static void SSetMessage(TNodeDifference* record, const TString& text);

private:
  TString mMessage;
  TBaseTypeList<TString> mPath;
  TBaseTypeList<TString> mCurrentPath;
};

// The holder of one base-type value.
class TBaseTypeHolder : public TPoolAllocated {
public:
  virtual ~TBaseTypeHolder() = default;
  // The base-type id of the value's type (one id per value type).
  virtual int32_t GetValueType() const = 0;
  // Copies the other holder's value (of the same value type); buffers are shared.
  virtual void Assign(const TBaseTypeHolder& other) = 0;
  // Whether the other holder (of the same value type) holds an equal value; a difference is
  // recorded as "value $1 != $2" (arrays: "array size ..." or "array data differs at ...").
  virtual bool Compare(const TBaseTypeHolder& other, TNodeDifference* difference) const = 0;
};

template <class T> class TConcreteBaseTypeHolder final : public TBaseTypeHolder {
public:
  explicit TConcreteBaseTypeHolder(int32_t valueType) : mValueType(valueType) {}

  int32_t GetValueType() const override { return mValueType; }
  void Assign(const TBaseTypeHolder& other) override {
    mValue = static_cast<const TConcreteBaseTypeHolder&>(other).mValue;
  }
  bool Compare(const TBaseTypeHolder& other, TNodeDifference* difference) const override;

  T& Value() { return mValue; }
  const T& Value() const { return mValue; }

private:
  int32_t mValueType;
  T mValue{};
};

// The value type of each base type, by id.
template <int32_t Id> struct TBaseTypeOf;
template <> struct TBaseTypeOf<KTypeBool> { using T = bool; };
template <> struct TBaseTypeOf<KTypeInt> { using T = int32_t; };
template <> struct TBaseTypeOf<KTypeFloat> { using T = float; };
template <> struct TBaseTypeOf<KTypeChar> { using T = char16_t; };
template <> struct TBaseTypeOf<KTypeString> { using T = TString; };
template <> struct TBaseTypeOf<KTypePoint> { using T = TPoint32; };
template <> struct TBaseTypeOf<KTypeRect> { using T = TRect32; };
template <> struct TBaseTypeOf<KTypeDouble> { using T = double; };
template <> struct TBaseTypeOf<KTypeInt64> { using T = int64_t; };
template <> struct TBaseTypeOf<KTypeClassId> { using T = TClassId; };
template <> struct TBaseTypeOf<KTypeArray8> { using T = TArray<int8_t>; };
template <> struct TBaseTypeOf<KTypeArrayU8> { using T = TArray<uint8_t>; };
template <> struct TBaseTypeOf<KTypeArray16> { using T = TArray<int16_t>; };
template <> struct TBaseTypeOf<KTypeArrayU16> { using T = TArray<uint16_t>; };
template <> struct TBaseTypeOf<KTypeArray32> { using T = TArray<int32_t>; };
template <> struct TBaseTypeOf<KTypeArrayU32> { using T = TArray<uint32_t>; };
template <> struct TBaseTypeOf<KTypeArrayFloat> { using T = TArray<float>; };
template <> struct TBaseTypeOf<KTypeArrayBool> { using T = TArray<bool>; };

template <int32_t Id>
using TBaseTypeHolderOf = TConcreteBaseTypeHolder<typename TBaseTypeOf<Id>::T>;

// The corrupt-document error "Unknown base type id 0x<hex>".
[[noreturn]] void SRaiseUnknownBaseTypeId(int32_t baseTypeId);

// Calls use(std::integral_constant<int32_t, Id>) for the base-type id and returns its result;
// any other id raises SRaiseUnknownBaseTypeId.
template <class F> decltype(auto) SWithBaseType(int32_t baseTypeId, F&& use) {
  switch (baseTypeId) {
  case KTypeBool:
    return use(std::integral_constant<int32_t, KTypeBool>());
  case KTypeInt:
    return use(std::integral_constant<int32_t, KTypeInt>());
  case KTypeFloat:
    return use(std::integral_constant<int32_t, KTypeFloat>());
  case KTypeChar:
    return use(std::integral_constant<int32_t, KTypeChar>());
  case KTypeString:
    return use(std::integral_constant<int32_t, KTypeString>());
  case KTypePoint:
    return use(std::integral_constant<int32_t, KTypePoint>());
  case KTypeRect:
    return use(std::integral_constant<int32_t, KTypeRect>());
  case KTypeDouble:
    return use(std::integral_constant<int32_t, KTypeDouble>());
  case KTypeInt64:
    return use(std::integral_constant<int32_t, KTypeInt64>());
  case KTypeClassId:
    return use(std::integral_constant<int32_t, KTypeClassId>());
  case KTypeArray8:
    return use(std::integral_constant<int32_t, KTypeArray8>());
  case KTypeArrayU8:
    return use(std::integral_constant<int32_t, KTypeArrayU8>());
  case KTypeArray16:
    return use(std::integral_constant<int32_t, KTypeArray16>());
  case KTypeArrayU16:
    return use(std::integral_constant<int32_t, KTypeArrayU16>());
  case KTypeArray32:
    return use(std::integral_constant<int32_t, KTypeArray32>());
  case KTypeArrayU32:
    return use(std::integral_constant<int32_t, KTypeArrayU32>());
  case KTypeArrayFloat:
    return use(std::integral_constant<int32_t, KTypeArrayFloat>());
  case KTypeArrayBool:
    return use(std::integral_constant<int32_t, KTypeArrayBool>());
  default:
    SRaiseUnknownBaseTypeId(baseTypeId);
  }
}

// A new holder for the base-type id, from the current pool set; any other id raises the
// corrupt-document error "Unknown base type id 0x<hex>".
TBaseTypeHolder* SCreateBaseTypeHolder(int32_t baseTypeId);

} // namespace kestrix
