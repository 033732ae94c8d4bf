// Base-type value holders: creation by base-type id, comparison and the texts of its messages.
#include "documents/holder.h"

#include <cmath>
#include <cstring>

#include "core/format.h"

namespace kestrix {

namespace {

// Floating-point numbers are equal when they compare equal; two NaNs only when their bits are
// equal (an unordered pair counted as equal would call a number equal to a NaN).
template <class F> bool SameNumber(F a, F b) {
  // NaN compares unequal even to itself, so without this branch a tree holding one would differ
  // from its own copy. A NaN against a number, or two NaNs with different bits, still counts as a
  // difference.
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b) && std::memcmp(&a, &b, sizeof(F)) == 0;
  }
  // Plain comparison makes 0.0 and -0.0 equal although their bits differ.
  return a == b;
}

// Serves the types whose own == is the wanted equality. CompareArrays calls it per element too, so
// float arrays pick up the NaN rule through the float specialization.
template <class T> bool SameValue(const T& a, const T& b) {
  return a == b;
}
template <> bool SameValue(const float& a, const float& b) {
  return SameNumber(a, b);
}
template <> bool SameValue(const double& a, const double& b) {
  return SameNumber(a, b);
}
template <> bool SameValue(const TPoint32& a, const TPoint32& b) {
  return a.x == b.x && a.y == b.y;
}
template <> bool SameValue(const TRect32& a, const TRect32& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

TString TextOf(bool value) {
  return TString(value ? "true" : "false");
}
TString TextOf(int32_t value) {
  return TString::FromInt(value);
}
TString TextOf(int64_t value) {
  return TString::FromInt64(value);
}
TString TextOf(float value) {
  return TString::FromFloat(value);
}
TString TextOf(double value) {
  return TString::FromDouble(value);
}
TString TextOf(char16_t value) {
  // The length of 1 is passed explicitly; the second unit only terminates the buffer.
  const char16_t unit[2] = {value, 0};
  return SFormat("'$1'").AddStringArgument(TString::FromWideN(unit, 1)).ToString();
}
TString TextOf(const TString& value) {
  return SFormat("\"$1\"").AddStringArgument(value).ToString();
}
// Goes through the TString overload, so a class id appears in a message as its name in double
// quotes.
TString TextOf(const TClassId& value) {
  return TextOf(value.GetName());
}
TString TextOf(const TPoint32& value) {
  return TString("(") + TString::FromInt(value.x) + ", " + TString::FromInt(value.y) + ")";
}
// The order is top, left, bottom, right, the same as in SameValue, so a point-like reading of the
// first pair as x, y would be wrong.
TString TextOf(const TRect32& value) {
  return TString("(") + TString::FromInt(value.top) + ", " + TString::FromInt(value.left) + ", " +
         TString::FromInt(value.bottom) + ", " + TString::FromInt(value.right) + ")";
}

TString DifferenceText(const char* format, const TString& left, const TString& right) {
  return SFormat(format).AddStringArgument(left).AddStringArgument(right).ToString();
}

// Lets Compare tell arrays from single values at compile time.
template <class T> struct TIsArray : std::false_type {};
template <class E> struct TIsArray<TArray<E>> : std::true_type {};

template <class E>
bool CompareArrays(const TArray<E>& left, const TArray<E>& right, TNodeDifference* difference) {
  // Sizes come first because the loop below indexes both arrays with the left one's count. Three
  // elements against four gives "array size 3 != 4".
  if (left.Count() != right.Count()) {
    TNodeDifference::SSetMessage(difference, DifferenceText("array size $1 != $2",
                                                            TString::FromInt(left.Count()),
                                                            TString::FromInt(right.Count())));
    return false;
  }
  // Only the first unequal position is reported: [1, 2, 3] against [1, 5, 6] stops at position 1.
  for (int32_t i = 0; i < left.Count(); ++i) {
    if (!SameValue(left[i], right[i])) {
      TNodeDifference::SSetMessage(
          difference, SFormat("array data differs at position $1").AddIntArgument(i).ToString());
      return false;
    }
  }
  return true;
}

} // namespace

// The current path counts as well, so a record with path elements still pushed is not empty even
// when no difference was recorded.
bool TNodeDifference::IsEmpty() const {
  return mMessage.IsEmpty() && mPath.IsEmpty() && mCurrentPath.IsEmpty();
}

TString TNodeDifference::GetPathText() const {
  TStringBuilder text;
  for (const TBaseTypeList<TString>::TNode* element : mPath) {
    // The slash goes in front of later elements only, so "a" and "b" give "a/b" with no slash at
    // either end.
    if (text.Length() > 0) {
      text.Append(u'/');
    }
    text.Append(element->Value());
  }
  return text.ToString();
}

void TNodeDifference::SetMessage(const TString& text) {
  // The path is copied because the walk goes on changing mCurrentPath through SRemovePathElement,
  // while mPath must keep the place of the difference. A second call replaces both message and
  // path.
  mMessage = text;
  mPath = mCurrentPath;
}

void TNodeDifference::SAddPathElement(TNodeDifference* record, const TString& text) {
  if (record != nullptr) {
    record->mCurrentPath.Append(text);
  }
}

void TNodeDifference::SRemovePathElement(TNodeDifference* record) {
  // Each removal undoes the latest SAddPathElement; on an empty path it does nothing, since there
  // is no last element to unlink.
  if (record != nullptr && !record->mCurrentPath.IsEmpty()) {
    record->mCurrentPath.Last()->Unlink();
  }
}

// Callers that only want the yes or no answer pass null. Their message text is still built before
// this test, as it is an argument.
void TNodeDifference::SSetMessage(TNodeDifference* record, const TString& text) {
  if (record != nullptr) {
    record->SetMessage(text);
  }
}

template <class T>
bool TConcreteBaseTypeHolder<T>::Compare(const TBaseTypeHolder& other,
                                         TNodeDifference* difference) const {
  // The cast is unchecked: both holders must have the same value type, which the caller has to
  // ensure beforehand.
  const T& right = static_cast<const TConcreteBaseTypeHolder&>(other).mValue;
  // The choice must be made at compile time, since no TextOf overload takes an array and the other
  // branch would not compile for one.
  if constexpr (TIsArray<T>::value) {
    return CompareArrays(mValue, right, difference);
  } else {
    if (SameValue(mValue, right)) {
      return true;
    }
    TNodeDifference::SSetMessage(difference,
                                 DifferenceText("value $1 != $2", TextOf(mValue), TextOf(right)));
    return false;
  }
}

void SRaiseUnknownBaseTypeId(int32_t baseTypeId) {
  SRaiseCorruptDocument(TString("Unknown base type id 0x") +
                        TString::FromIntFormat(baseTypeId, "%X"));
}

TBaseTypeHolder* SCreateBaseTypeHolder(int32_t baseTypeId) {
  // SWithBaseType passes the id as a type, so decltype(id)::value can select the holder class. The
  // explicit return type is needed because the switch's branches must all return the same pointer
  // type.
  return SWithBaseType(baseTypeId, [&](auto id) -> TBaseTypeHolder* {
    return new TBaseTypeHolderOf<decltype(id)::value>(baseTypeId);
  });
}

} // namespace kestrix
