// JSON values and the helpers the framework builds, reads and writes them with (`NJson`).
//
// A value is null, a boolean, a 64-bit integer, a double, a UTF-16 string, an array or an object.
// An object is a vector of name/value pairs: members keep the order they were added or read in,
// and a name may occur more than once. Values are plain data with value semantics (copies are
// deep). Copying, comparing and destroying take no call per level: a value nested however deep
// built in code is safe. Text is read and written by the JSON library in UTF-16.
//
//   NJson::TObject props;
//   NJson::AddTextMember(props, "reason", reason);
//   NJson::AddIntMember(props, "count", 3);
//   TString text = NJson::ToText(props, 0);        // {"reason":"...","count":3}
//
// Thread-safety: a value is used by one thread at a time; the functions keep no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/object.h"
#include "core/ptr.h"
#include "core/string.h"

namespace kestrix::NJson {

// The library's string: UTF-16 units, one for one those of a `TString`.
using TWide = std::u16string;

class TValue;
struct TPair;
using TObject = std::vector<TPair>;
using TArray = std::vector<TValue>;

// The type codes of a value.
enum class EType : int32_t {
  Object = 0,
  Array = 1,
  String = 2,
  Bool = 3,
  Int = 4,
  Real = 5,
  Null = 6
};

// Thrown by the typed access of a value of another type.
class TTypeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Thrown by `ToText` for a value nested deeper than `kMaxNesting`, which could not be read back.
class TNestingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One JSON value. The default value is null. Copyable and movable.
class TValue {
public:
  // Every member is defined where `TPair` is complete: an object holds pairs by value.
  TValue();
  TValue(const TValue& other);
  TValue(TValue&& other) noexcept;
  TValue& operator=(const TValue& other);
  TValue& operator=(TValue&& other) noexcept;
  ~TValue();
  TValue(TObject object);
  TValue(TArray array);
  TValue(TWide text);
  TValue(const char16_t* text);
  TValue(bool value);
  TValue(int32_t value);
  TValue(int64_t value);
  TValue(double value);
  // A narrow text would silently become a boolean; it must be widened first.
  TValue(const char*) = delete;

  // The type code.
  EType Type() const { return static_cast<EType>(mData.index()); }

  // Typed access; each throws `TTypeError` when the value has another type.
  const TObject& AsObject() const;
  TObject& AsObject();
  const TArray& AsArray() const;
  TArray& AsArray();
  const TWide& AsWide() const;
  bool AsBool() const;
  int64_t AsInt64() const;
  // A double, or an integer converted.
  double AsReal() const;

  bool operator==(const TValue& other) const;

private:
  // Makes this null value a copy of `source`.
  void CopyFrom(const TValue& source);
  // Moves the children that are containers with contents onto `pending`, leaving them empty.
  void TakeNestedContainers(std::vector<TValue>& pending);
  bool HoldsNonEmptyContainer() const;

  struct TNull {
    bool operator==(const TNull&) const { return true; }
  };
  // Alternatives in the order of the type codes.
  std::variant<TObject, TArray, TWide, bool, int64_t, double, TNull> mData;
};

// One member of an object.
struct TPair {
  TWide name;
  TValue value;
  bool operator==(const TPair& other) const = default;
};

// --- Adders: each appends one member or element at the end; duplicate names are kept. --------

// A C-string name or value is widened byte by byte, as `TString(const char*)` does.
void AddIntMember(TObject& object, const char* name, int32_t value);
void AddStringMember(TObject& object, const char* name, const char* value);
void AddTextMember(TObject& object, const char* name, const TString& value);
void AddMember(TObject& object, const TString& name, const TString& value);
void AddTextArrayMember(TObject& object, const char* name, const std::vector<TString>& texts);
void AppendText(TArray& array, const TString& text);
void AppendCString(TArray& array, const char* text);

// --- Type tests ----------------------------------------------------------------------------------

inline bool IsObject(const TValue& value) {
  return value.Type() == EType::Object;
}
inline bool IsArray(const TValue& value) {
  return value.Type() == EType::Array;
}
inline bool IsString(const TValue& value) {
  return value.Type() == EType::String;
}
inline bool IsBool(const TValue& value) {
  return value.Type() == EType::Bool;
}
inline bool IsInt(const TValue& value) {
  return value.Type() == EType::Int;
}
inline bool IsReal(const TValue& value) {
  return value.Type() == EType::Real;
}

// --- Plain getters: each throws `TTypeError` when the value has another type. --------------------

TString TextFromWide(const TWide& text);
TString GetText(const TValue& value);
bool GetBool(const TValue& value);
// The low 32 bits of the stored integer.
int32_t GetInt(const TValue& value);
// A double, or an integer converted.
double GetReal(const TValue& value);
TObject GetObject(const TValue& value);
TArray GetArray(const TValue& value);
// Replaces `destination` with a copy of `source` and returns it.
TObject& CopyValue(const TObject& source, TObject& destination);

// --- Members by name (exact comparison, first match) ---------------------------------------------

bool HasMember(const TObject& object, const char* name);
// A copy of the first member's value, or null when there is none.
TValue GetMember(const TObject& object, const char* name);

// --- Checked getters: false, and `out` untouched, when the type does not fit. --------------------

// Only an integer.
bool TryGetInt(const TValue& value, int32_t& out);
// Only a double (an integer gives false).
bool TryGetReal(const TValue& value, double& out);
bool TryGetText(const TValue& value, TString& out);
// Any array: element i becomes the text of element i when it is a string, else the empty text.
bool TryGetTextArray(const TValue& value, std::vector<TString>& out);

// The parse functions of `TString` and text-list members under the names the database layer uses.
inline bool ReadString(const TValue& value, TString& out) {
  return TryGetText(value, out);
}
inline bool ReadStringArray(const TValue& value, std::vector<TString>& out) {
  return TryGetTextArray(value, out);
}

// --- Text ----------------------------------------------------------------------------------------

// Option of `ToText`: one member or element per line, indented.
constexpr int32_t kPrettyPrint = 1;

// The object as JSON text: compact (no blanks) for options 0, indented with `kPrettyPrint`.
// Doubles that are not finite, which JSON cannot hold, are written as null; a lone surrogate in a
// string or name is written as its \u escape, so the text is valid Unicode. Arrays and objects
// nested deeper than `kMaxNesting` (the root object is level 1) throw `TNestingError`.
TString ToText(const TObject& object, int32_t options);
// True, with the object in `out`, when the text is one JSON object and nothing else but blanks;
// otherwise false and `out` unchanged. Nesting deeper than `kMaxNesting` is refused. The \u
// escape of a lone surrogate (how `ToText` writes one) is read back into that unit.
bool ParseObject(const TString& text, TObject& out);
// The same for the bytes of a JSON file: UTF-8 after an optional byte-order mark. A 0 byte or
// bytes that are not UTF-8 make it false.
bool ParseObjectFromUtf8(const char* bytes, size_t size, TObject& out);
bool IsObjectText(const TString& text);

// The deepest nesting of arrays and objects that `ParseObject` accepts.
constexpr int32_t kMaxNesting = 512;

// --- Member mappings
// -------------------------------------------------------------------------------

// Maps one object member onto a field of a record.
class TAbstractMapSpecMapping : public TForgetable {
public:
  // Reads the member's value into the field; false when the value does not fit.
  virtual bool Parse(const TValue& value) = 0;
};

// The member mappings of a record by member name.
using TMapSpecFields = std::map<TString, TPtr<TAbstractMapSpecMapping>>;

// Visits the object's members in order; a member whose name is in `fields` is parsed by its
// mapping, and the first mapping that answers false ends the visit with false (fields set by
// earlier members stay set). Other members are skipped; a name that occurs twice is applied twice.
bool ApplyMapSpec(const TObject& object, const TMapSpecFields& fields);

} // namespace kestrix::NJson

namespace kestrix::NJsonImpl {

// A mapping onto a field of type T, read by a parse function. The caller keeps the field alive.
template <class T> class TMapSpecMapping : public NJson::TAbstractMapSpecMapping {
public:
  using TParser = bool (*)(const NJson::TValue& value, T& target);

  TMapSpecMapping(T* target, TParser parser) : mTarget(target), mParser(parser) {}

  bool Parse(const NJson::TValue& value) override { return mParser(value, *mTarget); }

private:
  T* mTarget;
  TParser mParser;
};

} // namespace kestrix::NJsonImpl
