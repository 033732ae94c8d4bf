// JSON values, their helpers, and reading and writing text through the JSON library in UTF-16.
//
// The library's own checks of its invariants throw instead of stopping the process, so that no
// input can end it; the reader runs without recursion and refuses nesting beyond `kMaxNesting`,
// which bounds the recursion of writing, copying and destroying a value read from text.
#include "core/json.h"

#include "core/clocalehelpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace kestrix::NJson {
namespace {
class TLibraryCheckFailed : public std::runtime_error {
public:
  TLibraryCheckFailed() : std::runtime_error("JSON library check failed") {}
};
} // namespace
} // namespace kestrix::NJson

// The library's growable stack adds offsets to its null pointer before its first allocation; the
// check of that is off for the library's own code.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#define RAPIDJSON_ASSERT(condition)                                                                \
  ((condition) ? static_cast<void>(0) : throw kestrix::NJson::TLibraryCheckFailed())
#include <rapidjson/encodings.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#ifdef __clang__
#pragma clang attribute pop
#endif

namespace kestrix::NJson {
namespace {

using TEncoding = rapidjson::UTF16<char16_t>;

TWide Widen(const char* text) {
  return TString(text).ToStdWString();
}

// An integer text: a 64-bit integer, or a double when it does not fit.
TValue IntegerValue(const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) {
    return TValue(value);
  }
  return TValue(CLocaleStrtod(text.c_str(), nullptr));
}

bool IsNumberUnit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'+' || unit == u'.' ||
         unit == u'e' || unit == u'E';
}

// Builds a value from the reader's events with an explicit stack of the open containers. A
// container's address stays valid while it is open: its parent grows only after it is closed.
class TValueBuilder {
public:
  using Ch = char16_t;

  explicit TValueBuilder(const rapidjson::GenericStringStream<TEncoding>& stream)
      : mStream(stream) {}

  TValue& Root() { return mRoot; }

  bool Null() { return Add(TValue()); }
  bool Bool(bool value) { return Add(TValue(value)); }
  // A number the reader has checked. Its value is converted here from the source text, exactly
  // (the reader's own conversion may be off in the last digit): the reader advances a copy of the
  // stream while it reads a number, so the source stream still stands at the number's start.
  bool Int(int) { return AddNumber(); }
  bool Uint(unsigned) { return AddNumber(); }
  bool Int64(int64_t) { return AddNumber(); }
  bool Uint64(uint64_t) { return AddNumber(); }
  bool Double(double) { return AddNumber(); }
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    return Add(TValue(TWide(text, length)));
  }
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    mKey.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(TValue(TObject())); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(TValue(TArray())); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

private:
  // Places the value in the open container (or as the root) and returns where it now lives.
  TValue* Place(TValue value) {
    if (mOpen.empty()) {
      mRoot = std::move(value);
      return &mRoot;
    }
    TValue& container = *mOpen.back();
    if (container.Type() == EType::Object) {
      TObject& object = container.AsObject();
      object.push_back(TPair{std::move(mKey), std::move(value)});
      mKey.clear();
      return &object.back().value;
    }
    TArray& array = container.AsArray();
    array.push_back(std::move(value));
    return &array.back();
  }

  bool AddNumber() {
    const Ch* const start = mStream.src_;
    const Ch* end = start;
    while (IsNumberUnit(*end)) {
      ++end;
    }
    const std::string ascii(start, end);
    if (ascii.empty()) {
      return false;
    }
    if (ascii.find_first_of(".eE") == std::string::npos) {
      return Add(IntegerValue(ascii));
    }
    const double value = CLocaleStrtod(ascii.c_str(), nullptr);
    if (!std::isfinite(value)) {
      return false;
    }
    return Add(TValue(value));
  }

  bool Add(TValue value) {
    Place(std::move(value));
    return true;
  }

  bool Open(TValue container) {
    if (mOpen.size() >= static_cast<size_t>(kMaxNesting)) {
      return false;
    }
    mOpen.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    mOpen.pop_back();
    return true;
  }

  TValue mRoot;
  const rapidjson::GenericStringStream<TEncoding>& mStream;
  TWide mKey;
  std::vector<TValue*> mOpen;
};

template <class TWriter> void WriteValue(TWriter& writer, const TValue& value, int32_t depth);

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Whether the text holds a surrogate that is not half of a pair (as a byte of OS text that is
// not UTF-8 is held).
bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

void AppendUnitEscape(std::u16string& json, char16_t unit) {
  constexpr char kHex[] = "0123456789ABCDEF";
  json += u"\\u";
  for (const int shift : {12, 8, 4, 0}) {
    json += static_cast<char16_t>(kHex[(unit >> shift) & 15]);
  }
}

// The JSON string of the text as the library writes it, and a lone surrogate as its \u escape,
// so that the text stays valid Unicode (a strict reader accepts it) and reads back unchanged.
std::u16string QuotedWithSurrogateEscapes(std::u16string_view text) {
  std::u16string json(1, u'"');
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      json += unit;
      json += text[++i];
      continue;
    }
    switch (unit) {
    case u'"':
      json += u"\\\"";
      continue;
    case u'\\':
      json += u"\\\\";
      continue;
    case u'\b':
      json += u"\\b";
      continue;
    case u'\f':
      json += u"\\f";
      continue;
    case u'\n':
      json += u"\\n";
      continue;
    case u'\r':
      json += u"\\r";
      continue;
    case u'\t':
      json += u"\\t";
      continue;
    default:
      break;
    }
    if (unit < 0x20 || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUnitEscape(json, unit);
      continue;
    }
    json += unit;
  }
  json += u'"';
  return json;
}

template <class TWriter> void WriteText(TWriter& writer, const TWide& text) {
  if (!HasLoneSurrogate(text)) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  const std::u16string json = QuotedWithSurrogateEscapes(text);
  writer.RawValue(json.data(), json.size(), rapidjson::kStringType);
}

// The value of the four hexadecimal digits at `at`; -1 when they are not all there.
int32_t HexUnitAt(std::u16string_view text, size_t at) {
  if (at + 4 > text.size()) {
    return -1;
  }
  int32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char16_t c = text[i];
    int32_t digit = -1;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    }
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The library refuses the \u escape of a lone surrogate. Inside strings, each such escape is
// replaced by the unit itself, which the library takes as it is; pairs and all other text stay.
// False when there is none (the text is then unchanged).
bool UnescapeLoneSurrogates(std::u16string& text) {
  std::u16string out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"') {
      inString = !inString;
      continue;
    }
    if (!inString || text[i] != u'\\') {
      continue;
    }
    const int32_t unit = i + 1 < text.size() && text[i + 1] == u'u' ? HexUnitAt(text, i + 2) : -1;
    if (unit < 0) {
      ++i;
      continue;
    }
    const int32_t next = i + 7 < text.size() && text[i + 6] == u'\\' && text[i + 7] == u'u'
                             ? HexUnitAt(text, i + 8)
                             : -1;
    const bool pair = IsHighSurrogate(static_cast<char16_t>(unit)) && next >= 0 &&
                      IsLowSurrogate(static_cast<char16_t>(next));
    if (pair || (!IsHighSurrogate(static_cast<char16_t>(unit)) &&
                 !IsLowSurrogate(static_cast<char16_t>(unit)))) {
      i += pair ? 11 : 5;
      continue;
    }
    out.append(text, copied, i - copied);
    out += static_cast<char16_t>(unit);
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) {
    return false;
  }
  out.append(text, copied, std::u16string::npos);
  text = std::move(out);
  return true;
}

// A container opened at `depth` (the root object is at depth 1) deeper than the reader accepts
// could never be read back; refusing it also bounds the recursion of writing.
void CheckWritingDepth(int32_t depth) {
  if (depth > kMaxNesting) {
    throw TNestingError("JSON value nested more than " + std::to_string(kMaxNesting) +
                        " levels deep");
  }
}

template <class TWriter> void WriteObject(TWriter& writer, const TObject& object, int32_t depth) {
  CheckWritingDepth(depth);
  writer.StartObject();
  for (const TPair& pair : object) {
    WriteText(writer, pair.name);
    WriteValue(writer, pair.value, depth);
  }
  writer.EndObject();
}

template <class TWriter> void WriteArray(TWriter& writer, const TArray& array, int32_t depth) {
  CheckWritingDepth(depth);
  writer.StartArray();
  for (const TValue& element : array) {
    WriteValue(writer, element, depth);
  }
  writer.EndArray();
}

template <class TWriter> void WriteReal(TWriter& writer, double value) {
  if (!std::isfinite(value)) {
    writer.Null();
    return;
  }
  writer.Double(value);
}

// Writes the value found inside a container at `depth`.
template <class TWriter> void WriteValue(TWriter& writer, const TValue& value, int32_t depth) {
  switch (value.Type()) {
  case EType::Object:
    return WriteObject(writer, value.AsObject(), depth + 1);
  case EType::Array:
    return WriteArray(writer, value.AsArray(), depth + 1);
  case EType::String:
    return WriteText(writer, value.AsWide());
  case EType::Bool:
    writer.Bool(value.AsBool());
    return;
  case EType::Int:
    writer.Int64(value.AsInt64());
    return;
  case EType::Real:
    return WriteReal(writer, value.AsReal());
  case EType::Null:
    writer.Null();
    return;
  }
}

template <class TWriter> TString WriteToText(const TObject& object) {
  rapidjson::GenericStringBuffer<TEncoding> buffer;
  TWriter writer(buffer);
  WriteObject(writer, object, 1);
  return TString::FromStdWString(
      std::u16string_view(buffer.GetString(), buffer.GetSize() / sizeof(char16_t)));
}

[[noreturn]] void ThrowTypeError(const char* expected) {
  throw TTypeError(std::string("JSON value is not ") + expected);
}

} // namespace

// --- TValue --------------------------------------------------------------------------------------

TValue::TValue() : mData(TNull{}) {}
// Delegating, so that a copy that fails half made is freed by the destructor, without recursion.
TValue::TValue(const TValue& other) : TValue() {
  CopyFrom(other);
}
TValue::TValue(TValue&& other) noexcept = default;
// A copy first: `other` may lie inside this value.
TValue& TValue::operator=(const TValue& other) {
  if (this != &other) {
    TValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}
TValue& TValue::operator=(TValue&& other) noexcept = default;

// Iterative, as the destructor is: each container is made with its size at once, its leaves
// copied in place and its nested containers put on a list of their own (their places in the made
// container never move), so that a value nested a million deep is copied without a call per level.
void TValue::CopyFrom(const TValue& source) {
  std::vector<std::pair<const TValue*, TValue*>> pending;
  const auto copy = [&pending](const TValue& from, TValue& to) {
    if (from.HoldsNonEmptyContainer()) {
      pending.emplace_back(&from, &to);
    } else {
      to.mData = from.mData;
    }
  };
  copy(source, *this);
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const TArray* const array = std::get_if<TArray>(&from->mData)) {
      TArray& made = to->mData.emplace<TArray>(array->size());
      for (size_t i = 0; i < array->size(); ++i) {
        copy((*array)[i], made[i]);
      }
      continue;
    }
    const TObject& object = std::get<TObject>(from->mData);
    TObject& made = to->mData.emplace<TObject>(object.size());
    for (size_t i = 0; i < object.size(); ++i) {
      made[i].name = object[i].name;
      copy(object[i].value, made[i].value);
    }
  }
}
// Iterative: the nested containers are taken out onto a list of their own and emptied one by one,
// so that a value nested a million deep is freed without a call per level. A container holding
// only leaves (the common case) makes no list.
TValue::~TValue() {
  std::vector<TValue> pending;
  TakeNestedContainers(pending);
  while (!pending.empty()) {
    TValue last = std::move(pending.back());
    pending.pop_back();
    last.TakeNestedContainers(pending);
  }
}

void TValue::TakeNestedContainers(std::vector<TValue>& pending) {
  const auto take = [&pending](TValue& child) {
    if (child.HoldsNonEmptyContainer())
      pending.push_back(std::move(child));
  };
  if (TArray* const array = std::get_if<TArray>(&mData)) {
    for (TValue& element : *array)
      take(element);
    return;
  }
  if (TObject* const object = std::get_if<TObject>(&mData)) {
    for (TPair& member : *object)
      take(member.value);
  }
}

bool TValue::HoldsNonEmptyContainer() const {
  const TArray* const array = std::get_if<TArray>(&mData);
  const TObject* const object = std::get_if<TObject>(&mData);
  return (array && !array->empty()) || (object && !object->empty());
}
TValue::TValue(TObject object) : mData(std::move(object)) {}
TValue::TValue(TArray array) : mData(std::move(array)) {}
// Emplaced rather than built directly from the moved text: g++ 12 at -O2 takes the moved string's
// buffer for uninitialised in the direct form (a false alarm).
TValue::TValue(TWide text) : mData(TNull{}) {
  mData.emplace<TWide>(std::move(text));
}
TValue::TValue(const char16_t* text) : mData(TWide(text)) {}
TValue::TValue(bool value) : mData(value) {}
TValue::TValue(int32_t value) : mData(int64_t{value}) {}
TValue::TValue(int64_t value) : mData(value) {}
TValue::TValue(double value) : mData(value) {}

const TObject& TValue::AsObject() const {
  if (Type() != EType::Object) {
    ThrowTypeError("an object");
  }
  return std::get<TObject>(mData);
}

TObject& TValue::AsObject() {
  if (Type() != EType::Object) {
    ThrowTypeError("an object");
  }
  return std::get<TObject>(mData);
}

const TArray& TValue::AsArray() const {
  if (Type() != EType::Array) {
    ThrowTypeError("an array");
  }
  return std::get<TArray>(mData);
}

TArray& TValue::AsArray() {
  if (Type() != EType::Array) {
    ThrowTypeError("an array");
  }
  return std::get<TArray>(mData);
}

const TWide& TValue::AsWide() const {
  if (Type() != EType::String) {
    ThrowTypeError("a string");
  }
  return std::get<TWide>(mData);
}

bool TValue::AsBool() const {
  if (Type() != EType::Bool) {
    ThrowTypeError("a boolean");
  }
  return std::get<bool>(mData);
}

int64_t TValue::AsInt64() const {
  if (Type() != EType::Int) {
    ThrowTypeError("an integer");
  }
  return std::get<int64_t>(mData);
}

double TValue::AsReal() const {
  if (Type() == EType::Int) {
    return static_cast<double>(std::get<int64_t>(mData));
  }
  if (Type() != EType::Real) {
    ThrowTypeError("a number");
  }
  return std::get<double>(mData);
}

// Iterative, as the copy is: pairs of nested containers wait on a list of their own.
bool TValue::operator==(const TValue& other) const {
  std::vector<std::pair<const TValue*, const TValue*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->mData.index() != b->mData.index()) {
      return false;
    }
    if (const TArray* const array = std::get_if<TArray>(&a->mData)) {
      const TArray& others = std::get<TArray>(b->mData);
      if (array->size() != others.size()) {
        return false;
      }
      for (size_t i = 0; i < array->size(); ++i) {
        pending.emplace_back(&(*array)[i], &others[i]);
      }
      continue;
    }
    if (const TObject* const object = std::get_if<TObject>(&a->mData)) {
      const TObject& others = std::get<TObject>(b->mData);
      if (object->size() != others.size()) {
        return false;
      }
      for (size_t i = 0; i < object->size(); ++i) {
        if ((*object)[i].name != others[i].name) {
          return false;
        }
        pending.emplace_back(&(*object)[i].value, &others[i].value);
      }
      continue;
    }
    if (!(a->mData == b->mData)) {
      return false;
    }
  }
  return true;
}

// --- Adders --------------------------------------------------------------------------------------

void AddIntMember(TObject& object, const char* name, int32_t value) {
  object.push_back(TPair{Widen(name), TValue(value)});
}

void AddStringMember(TObject& object, const char* name, const char* value) {
  object.push_back(TPair{Widen(name), TValue(Widen(value))});
}

void AddTextMember(TObject& object, const char* name, const TString& value) {
  object.push_back(TPair{Widen(name), TValue(value.ToStdWString())});
}

void AddMember(TObject& object, const TString& name, const TString& value) {
  object.push_back(TPair{name.ToStdWString(), TValue(value.ToStdWString())});
}

void AddTextArrayMember(TObject& object, const char* name, const std::vector<TString>& texts) {
  TArray array;
  array.reserve(texts.size());
  for (const TString& text : texts) {
    AppendText(array, text);
  }
  object.push_back(TPair{Widen(name), TValue(std::move(array))});
}

void AppendText(TArray& array, const TString& text) {
  array.emplace_back(text.ToStdWString());
}

void AppendCString(TArray& array, const char* text) {
  array.emplace_back(Widen(text));
}

// --- Getters -------------------------------------------------------------------------------------

TString TextFromWide(const TWide& text) {
  return TString::FromStdWString(text);
}

TString GetText(const TValue& value) {
  return TextFromWide(value.AsWide());
}

bool GetBool(const TValue& value) {
  return value.AsBool();
}

int32_t GetInt(const TValue& value) {
  return static_cast<int32_t>(value.AsInt64());
}

double GetReal(const TValue& value) {
  return value.AsReal();
}

TObject GetObject(const TValue& value) {
  return value.AsObject();
}

TArray GetArray(const TValue& value) {
  return value.AsArray();
}

TObject& CopyValue(const TObject& source, TObject& destination) {
  destination = source;
  return destination;
}

bool HasMember(const TObject& object, const char* name) {
  const TWide wide = Widen(name);
  for (const TPair& pair : object) {
    if (pair.name == wide) {
      return true;
    }
  }
  return false;
}

TValue GetMember(const TObject& object, const char* name) {
  const TWide wide = Widen(name);
  for (const TPair& pair : object) {
    if (pair.name == wide) {
      return pair.value;
    }
  }
  return TValue();
}

bool TryGetInt(const TValue& value, int32_t& out) {
  if (!IsInt(value)) {
    return false;
  }
  out = GetInt(value);
  return true;
}

bool TryGetReal(const TValue& value, double& out) {
  if (!IsReal(value)) {
    return false;
  }
  out = value.AsReal();
  return true;
}

bool TryGetText(const TValue& value, TString& out) {
  if (!IsString(value)) {
    return false;
  }
  out = GetText(value);
  return true;
}

bool TryGetTextArray(const TValue& value, std::vector<TString>& out) {
  if (!IsArray(value)) {
    return false;
  }
  const TArray& array = value.AsArray();
  out.assign(array.size(), TString());
  for (size_t i = 0; i < array.size(); ++i) {
    if (IsString(array[i])) {
      out[i] = GetText(array[i]);
    }
  }
  return true;
}

// --- Text ----------------------------------------------------------------------------------------

TString ToText(const TObject& object, int32_t options) {
  if ((options & kPrettyPrint) != 0) {
    return WriteToText<
        rapidjson::PrettyWriter<rapidjson::GenericStringBuffer<TEncoding>, TEncoding, TEncoding>>(
        object);
  }
  return WriteToText<
      rapidjson::Writer<rapidjson::GenericStringBuffer<TEncoding>, TEncoding, TEncoding>>(object);
}

bool ParseObject(const TString& text, TObject& out) {
  TWide wide = text.ToStdWString();
  UnescapeLoneSurrogates(wide);
  rapidjson::GenericStringStream<TEncoding> stream(wide.c_str());
  rapidjson::GenericReader<TEncoding, TEncoding> reader;
  TValueBuilder builder(stream);
  try {
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag>(stream, builder);
    // The stream reads a zero unit as the end: text after one is never ignored.
    if (result.IsError() || stream.Tell() != wide.size() || !IsObject(builder.Root())) {
      return false;
    }
  } catch (const TLibraryCheckFailed&) {
    return false;
  }
  out = std::move(builder.Root().AsObject());
  return true;
}

bool ParseObjectFromUtf8(const char* bytes, size_t size, TObject& out) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view text(bytes, size);
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  // A 0 byte would end the text early, and ill-formed bytes would be read as '?': neither is
  // part of a JSON text.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      text.find('\0') != std::string_view::npos ||
      !TString::IsValidUtf8(text.data(), static_cast<int32_t>(text.size()))) {
    return false;
  }
  return ParseObject(TString::FromUtf8N(text.data(), static_cast<int32_t>(text.size())), out);
}

bool IsObjectText(const TString& text) {
  TObject scratch;
  return ParseObject(text, scratch);
}

bool ApplyMapSpec(const TObject& object, const TMapSpecFields& fields) {
  for (const TPair& pair : object) {
    const auto found = fields.find(TextFromWide(pair.name));
    if (found == fields.end()) {
      continue;
    }
    if (!found->second->Parse(pair.value)) {
      return false;
    }
  }
  return true;
}

} // namespace kestrix::NJson
