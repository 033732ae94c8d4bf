// The XML writer: markup, value encodings and the non-XML escapes.
#include "documents/xmlstream.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "core/array.h"
#include "core/encoding.h"
#include "core/exception.h"
#include "core/geometry.h"
#include "documents/documenttexts.h"
#include "documents/node.h"
#include "documents/stream.h"

namespace kestrix {

namespace {

// The most a reading's tree builds for one element or attribute: a node (no larger than the
// largest node class) and its slot in its parent's member list, whose blocks double as the list
// grows (all of a list's blocks together take at most four slots per member, and the general
// allocator's cost for the largest).
constexpr int64_t KXmlNodeBuildCharge =
    KLargestNodeSize + 4 * int64_t{sizeof(AAbstractNode::TMember)} + KBuildAllocationCost;

constexpr char KHexDigits[] = "0123456789ABCDEF";

// The two upper-case hex digits of every byte value.
constexpr struct THexPairs {
  char digits[256][2];
  // Fills the table during compilation, so WriteHexBytes copies two characters per byte with no
  // shifting at run time. Byte 0x3C gives the pair "3C".
  constexpr THexPairs() : digits() {
    for (int byte = 0; byte < 256; ++byte) {
      digits[byte][0] = KHexDigits[byte >> 4];
      digits[byte][1] = KHexDigits[byte & 0xF];
    }
  }
} KHexPairs;

// Whether XML cannot carry the unit in a text.
bool IsNonXmlUnit(char16_t unit) {
  // Both halves of a surrogate pair count, even when the pair is valid, so a character above
  // U+FFFF leaves as two escapes: D83D DE00 becomes "%#xD83D%#xDE00". AppendMarkupEscaped relies
  // on this when it encodes unit by unit.
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    return true;
  }
  if (unit < 32) {
    // Tab, line feed and carriage return are legal XML characters. They pass here and become
    // character references later, in AppendMarkupEscaped.
    return unit != 9 && unit != 10 && unit != 13;
  }
  return unit == 0xFFFE || unit == 0xFFFF;
}

// Whether "%#x" starts at the index. The length test comes first, so an index at or past the end
// is answered without reading the units; the callers look one unit ahead and depend on that.
bool IsEscapeMarkAt(const char16_t* units, int32_t length, int32_t at) {
  return at + 3 <= length && units[at] == u'%' && units[at + 1] == u'#' && units[at + 2] == u'x';
}

// Writes "%#x" and exactly four digits, most significant first, leading zeros kept: unit 1 gives
// "%#x0001". SUnescapeNonXmlCharacters accepts no other digit count.
void AppendEscape(TString& out, char16_t unit) {
  out.AppendAscii("%#x");
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.AppendChar(static_cast<char16_t>(KHexDigits[(unit >> shift) & 0xF]));
  }
}

// The code's size picks the sequence length; the lead byte takes the top bits and each following
// byte six more. U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Appends the low byte of each of the units.
void AppendLowBytes(std::string& out, const char16_t* units, int32_t count) {
  // The string grows once and is then filled in place. With a count of 0 the loop never reads the
  // units, which is why callers may pass null for an empty text.
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(count));
  char* const bytes = out.data() + start;
  for (int32_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(units[i] & 0xFF);
  }
}

// Appends the tag of a member name ("name[3]" as "name.3"), the low byte of each unit.
void AppendTag(std::string& out, const TString& name) {
  const int32_t length = name.Length();
  const char16_t* units = length > 0 ? name.Data() : nullptr;
  int32_t open = -1;
  // Only a name that ends in "]" can be an indexed one. The first "[" then lies at length - 2 or
  // before, so the count computed for the index part is never negative.
  if (length >= 2 && units[length - 1] == u']') {
    for (int32_t i = 0; i < length; ++i) {
      if (units[i] == u'[') {
        open = i;
        break;
      }
    }
  }
  if (open < 0) {
    return AppendLowBytes(out, units, length);
  }
  AppendLowBytes(out, units, open);
  out += '.';
  // For "items[12]" the length is 9 and the bracket is at 5: five units are copied, then the dot,
  // then 9 - 5 - 2 = 2 units, giving "items.12".
  AppendLowBytes(out, units + open + 1, length - open - 2);
}

// Whether an attribute value carries the unit as its own byte.
bool IsPlainAttributeUnit(char16_t unit) {
  return unit >= 32 && unit < 0x80 && unit != u'&' && unit != u'<' && unit != u'>' && unit != u'"';
}

// Appends the UTF-8 of the text with the markup characters replaced (the text holds no units
// that XML cannot carry). Runs of plain ASCII are copied whole.
void AppendMarkupEscaped(std::string& out, const TString& text) {
  const int32_t length = text.Length();
  const char16_t* const units = length > 0 ? text.Data() : nullptr;
  for (int32_t i = 0; i < length; ++i) {
    int32_t run = i;
    while (run < length && IsPlainAttributeUnit(units[run])) {
      ++run;
    }
    if (run > i) {
      AppendLowBytes(out, units + i, run - i);
      // Steps back to the last unit of the run, because the loop's own increment then moves to the
      // first unit after it.
      i = run - 1;
      continue;
    }
    const char16_t unit = units[i];
    // One unit is a whole character here, since callers escape the surrogates first. Passing
    // unescaped text would encode each half of a pair separately, which is not valid UTF-8.
    if (unit >= 0x80) {
      AppendUtf8(out, unit);
      continue;
    }
    switch (unit) {
    case u'&':
      out += "&amp;";
      continue;
    case u'<':
      out += "&lt;";
      continue;
    case u'>':
      out += "&gt;";
      continue;
    case u'"':
      out += "&quot;";
      continue;
    default:
      break;
    }
    // A raw tab or line break in an attribute value would be normalized to a space by an XML
    // parser; a character reference survives. Two digits suffice below 32: a tab gives "&#x09;".
    if (unit < 32) {
      out += "&#x";
      out += KHexDigits[unit >> 4];
      out += KHexDigits[unit & 0xF];
      out += ';';
      continue;
    }
    out += static_cast<char>(unit);
  }
}

} // namespace

TPtr<AXmlStream> AXmlStream::SCreate() {
  return TPtr<AXmlStream>(new AXmlStream);
}

void AXmlStream::Write(const char* bytes, size_t count) {
  mPending.append(bytes, count);
  FlushIfFull();
}

void AXmlStream::FlushIfFull() {
  if (mPending.size() >= KFlushSize) {
    Flush();
  }
}

void AXmlStream::Flush() {
  // Without a device the pending bytes stay and collect, so output written before SetDevice goes
  // to the first device set.
  if (mPending.empty() || !mDevice) {
    return;
  }
  // The pending bytes are dropped also when the write fails: the device must not see them twice.
  try {
    mDevice->Write(mPending.data(), static_cast<int32_t>(mPending.size()));
  } catch (...) {
    mPending.clear();
    throw;
  }
  mPending.clear();
}

void AXmlStream::SetDevice(AStreamDevice* device) {
  // Must come before the replacement, so that the bytes reach the device they were written for. If
  // that write throws, the old device stays in place.
  Flush();
  mDevice = device;
}

void AXmlStream::WriteLineBreak() {
  Write("\r\n", 2);
}

void AXmlStream::WriteRawString(const TString& text) {
  AppendLowBytes(mPending, text.Length() > 0 ? text.Data() : nullptr, text.Length());
  FlushIfFull();
}

void AXmlStream::WriteRawText(const char* text) {
  Write(text, std::strlen(text));
}

void AXmlStream::WriteIndentation() {
  if (mDepth > 0) {
    mPending.append(static_cast<size_t>(mDepth), '\t');
    FlushIfFull();
  }
}

void AXmlStream::WriteHexBytes(const uint8_t* bytes, int32_t count) {
  if (count <= 0) {
    return WriteIndentation();
  }
  const size_t depth = static_cast<size_t>(std::max(mDepth, 0));
  // Rounds up: 40 bytes take one line, 41 take two.
  const size_t lines = static_cast<size_t>((count + KHexBytesPerLine - 1) / KHexBytesPerLine);
  const size_t start = mPending.size();
  // This is the exact size of what the loop below writes: tabs for each line, a line break between
  // lines, two digits per byte. 41 bytes at depth 2 need 2 * 2 + 2 + 82 = 88 characters. A change
  // to the line layout must change this sum too, because the loop writes through a bare pointer.
  mPending.resize(start + lines * depth + (lines - 1) * 2 + static_cast<size_t>(count) * 2);
  char* out = mPending.data() + start;
  for (int32_t i = 0; i < count; i += KHexBytesPerLine) {
    if (i > 0) {
      *out++ = '\r';
      *out++ = '\n';
    }
    out = std::fill_n(out, depth, '\t');
    const int32_t end = std::min(count, i + KHexBytesPerLine);
    for (int32_t k = i; k < end; ++k, out += 2) {
      std::memcpy(out, KHexPairs.digits[bytes[k]], 2);
    }
  }
  FlushIfFull();
}

void AXmlStream::ThrowNotStorable(const TString& what) const {
  TException::SThrow(AStreamTexts::sErrorValueNotStorable, DisplayPathOf(mDevice.Get()), what);
}

void AXmlStream::WriteXmlDeclaration() {
  // No line break follows, because BeginElement puts one before its own tag.
  WriteRawText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  mState = KAfterDeclaration;
}

void AXmlStream::EndDocument() {
  WriteLineBreak();
  mState = KIdle;
  // Output below KFlushSize stays in memory until a Flush, and the destructor does not flush. A
  // document therefore has to end here, or with a call to Flush or SetDevice.
  Flush();
}

void AXmlStream::BeginElement(const TString& name) {
  static_assert(KMaxElementDepth == 1 + AStream::KMaxNesting);
  // Checked before anything is appended or pushed, so a refused element leaves the output, the
  // depth and the open elements as they were.
  if (mDepth + 1 > KMaxElementDepth) {
    ThrowNotStorable(AStream::STooDeepText());
  }
  // A start tag is left open until it is known whether content follows. A first child closes it
  // here; after an earlier child or array data the state is KAfterContent and the ">" has already
  // been written.
  if (mState == KInStartTag) {
    mPending += '>';
  }
  mPending += "\r\n";
  mPending.append(static_cast<size_t>(std::max(mDepth, 0)), '\t');
  mPending += '<';
  // Every element and every attribute notes one such charge as it is written; WriteText adds a
  // charge for the text by its length.
  SNoteDocumentBuild(KXmlNodeBuildCharge);
  mOpenElements.push_back(name);
  AppendTag(mPending, name);
  mState = KInStartTag;
  // Raised only after the indentation, so the tag stands at its parent's content level while
  // children and data lines stand one tab deeper.
  ++mDepth;
  FlushIfFull();
}

void AXmlStream::EndElement() {
  // Lowered first, so that the end tag lines up with its start tag.
  --mDepth;
  // Still in the start tag means that neither a child nor array data was written, with or without
  // attributes, so the short form ends the element.
  if (mState == KInStartTag) {
    mPending += " />";
  } else {
    mPending += "\r\n";
    mPending.append(static_cast<size_t>(std::max(mDepth, 0)), '\t');
    mPending += "</";
    if (!mOpenElements.empty()) {
      AppendTag(mPending, mOpenElements.back());
    }
    mPending += '>';
  }
  if (!mOpenElements.empty()) {
    mOpenElements.pop_back();
  }
  // KAfterContent tells the parent that its start tag is already closed. For B inside A, B ends
  // with " />" and A then gets a full end tag on a line of its own.
  mState = mOpenElements.empty() ? KAfterLastEndTag : KAfterContent;
  FlushIfFull();
}

// Attributes belong between BeginElement and the first child or data line; the caller keeps that
// order. The name is appended as it stands, whereas the TString overload turns "name[3]" into
// "name.3".
void AXmlStream::BeginAttribute(const char* name) {
  SNoteDocumentBuild(KXmlNodeBuildCharge);
  mPending += ' ';
  mPending += name;
  mPending += "=\"";
  mState = KInAttribute;
}

void AXmlStream::BeginAttribute(const TString& name) {
  SNoteDocumentBuild(KXmlNodeBuildCharge);
  mPending += ' ';
  AppendTag(mPending, name);
  mPending += "=\"";
  mState = KInAttribute;
}

void AXmlStream::EndAttribute() {
  Write("\"", 1);
  // Back to the open start tag, so another attribute, a child or the short ending can follow.
  mState = KInStartTag;
}

void AXmlStream::WriteInt(int32_t value) {
  WriteInt64(value);
}

void AXmlStream::WriteInt64(int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters. std::to_chars writes no
  // terminator, so the length comes from the returned pointer.
  char text[24];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  Write(text, static_cast<size_t>(written.ptr - text));
}

void AXmlStream::WriteFloat(float value) {
  Write(SFloatText(value));
}

void AXmlStream::WriteDouble(double value) {
  Write(SDoubleText(value));
}

void AXmlStream::WriteChar(char16_t value) {
  if (value == 0) {
    return WriteRawText(KNulCharText);
  }
  WriteText(TString::FromWideN(&value, 1));
}

void AXmlStream::WriteText(const TString& text) {
  // The charge below needs the number of bytes this text added, so both sizes must be taken before
  // FlushIfFull can empty the buffer.
  const size_t before = mPending.size();
  // The non-XML escapes go in first and the markup escapes around them; reading undoes them in the
  // opposite order, the XML parser first and SUnescapeNonXmlCharacters after it.
  AppendMarkupEscaped(mPending, SEscapeNonXmlCharacters(text));
  // A reading's text has no more units than the text has bytes here, escapes and all.
  SNoteDocumentBuild(STextBuildCharge(static_cast<int64_t>(mPending.size() - before)));
  FlushIfFull();
}

void AXmlStream::WriteValue(const void* address, const TClassId& type) {
  // The class id alone decides how the memory is read, and the casts are unchecked: the address
  // must point to an object of exactly the type in the matching case.
  switch (type.GetId()) {
  case KTypeBool:
    return WriteRawText(*static_cast<const bool*>(address) ? "true" : "false");
  case KTypeInt:
    return WriteInt(*static_cast<const int32_t*>(address));
  case KTypeFloat:
    return WriteFloat(*static_cast<const float*>(address));
  case KTypeChar:
    return WriteChar(*static_cast<const char16_t*>(address));
  case KTypeString: {
    const TString& text = *static_cast<const TString*>(address);
    if (text.View().find(u'\0') != std::u16string_view::npos) {
      ThrowNotStorable(TString("a text holding the character U+0000"));
    }
    return WriteText(text);
  }
  case KTypeDouble:
    return WriteDouble(*static_cast<const double*>(address));
  case KTypeInt64:
    return WriteInt64(*static_cast<const int64_t*>(address));
  default:
    return;
  }
}

// The quotes are written whatever the type, so a type that WriteValue does not handle gives an
// attribute with an empty value.
void AXmlStream::WriteAttribute(const char* name, const void* address, const TClassId& type) {
  BeginAttribute(name);
  WriteValue(address, type);
  EndAttribute();
}

void AXmlStream::WriteBaseTypeMember(const void* address, const TClassId& type) {
  if (type.IsScalarBaseType()) {
    WriteAttribute("Value", address, type);
    return;
  }
  switch (type.GetId()) {
  case KTypePoint: {
    const auto& point = *static_cast<const TPoint32*>(address);
    WriteAttribute("X", &point.x, TClassId::SInt());
    WriteAttribute("Y", &point.y, TClassId::SInt());
    return;
  }
  case KTypeRect: {
    const auto& rect = *static_cast<const TRect32*>(address);
    WriteAttribute("Top", &rect.top, TClassId::SInt());
    WriteAttribute("Left", &rect.left, TClassId::SInt());
    WriteAttribute("Bottom", &rect.bottom, TClassId::SInt());
    WriteAttribute("Right", &rect.right, TClassId::SInt());
    return;
  }
  case KTypeClassId:
    WriteAttribute("Name", &static_cast<const TClassId*>(address)->GetName(), TClassId::SString());
    return;
  case KTypeArray8:
    return WriteHexElements(*static_cast<const TArray<int8_t>*>(address));
  case KTypeArrayU8:
    return WriteHexElements(*static_cast<const TArray<uint8_t>*>(address));
  case KTypeArray16:
    return WriteHexElements(*static_cast<const TArray<int16_t>*>(address));
  case KTypeArrayU16:
    return WriteHexElements(*static_cast<const TArray<uint16_t>*>(address));
  case KTypeArray32:
    return WriteHexElements(*static_cast<const TArray<int32_t>*>(address));
  case KTypeArrayU32:
    return WriteHexElements(*static_cast<const TArray<uint32_t>*>(address));
  case KTypeArrayFloat:
    return WriteHexElements(*static_cast<const TArray<float>*>(address));
  case KTypeArrayBool: {
    const auto& values = *static_cast<const TArray<bool>*>(address);
    return WriteBoolLines(values.Data(), values.Count());
  }
  default:
    return;
  }
}

template <class T> void AXmlStream::WriteHexElements(const TArray<T>& values) {
  const int32_t count = values.Count();
  // Writing nothing leaves the start tag open, and EndElement then closes an empty array's element
  // with " />".
  if (count <= 0) {
    return;
  }
  // The data closes the start tag itself, so the state must change with it; otherwise EndElement
  // would append " />" after the data.
  Write(">\r\n", 3);
  mState = KAfterContent;
  // Single bytes have no byte order and are written straight from the array's storage; wider
  // elements are first rearranged in a buffer.
  if constexpr (sizeof(T) == 1) {
    WriteHexBytes(reinterpret_cast<const uint8_t*>(values.Data()), count);
  } else {
    WriteWideHexElements(values.Data(), count);
  }
}

template <class T> void AXmlStream::WriteWideHexElements(const T* values, int32_t count) {
  using TBits = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
  const size_t size = static_cast<size_t>(count) * sizeof(T);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  for (int32_t i = 0; i < count; ++i) {
    // Works on the bit pattern, so floats keep negative zero and NaN payloads. 1.0f comes out as
    // 3F800000, the int16_t -2 as FFFE. The shifts make the byte order independent of the
    // machine's.
    const TBits value = std::bit_cast<TBits>(values[i]);
    for (size_t b = 0; b < sizeof(T); ++b) {
      bytes[static_cast<size_t>(i) * sizeof(T) + b] =
          static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - b)));
    }
  }
  // Lines are counted in bytes, so one line holds 20 elements of two bytes or 10 of four.
  WriteHexBytes(bytes.get(), static_cast<int32_t>(size));
}

void AXmlStream::WriteBoolLines(const bool* values, int32_t count) {
  if (count <= 0) {
    return;
  }
  Write(">\r\n", 3);
  mState = KAfterContent;
  const std::string indentation(static_cast<size_t>(std::max(mDepth, 0)), '\t');
  std::string out = indentation;
  for (int32_t i = 0; i < count; ++i) {
    // The break comes before the first value of a new line, not after the last of a full one: 160
    // values give two lines and no empty third, as EndElement adds its own break.
    if (i > 0 && i % KBoolsPerLine == 0) {
      out += "\r\n";
      out += indentation;
    }
    out += values[i] ? '1' : '0';
  }
  Write(out);
}

// AppendTag applies the same bracket rule directly to the output buffer; a change to the rule
// belongs in both. For "name[3]" the bracket is at 4 and the length is 7, so units 0 to 3 and unit
// 5 are kept.
TString AXmlStream::SMemberNameToTag(const TString& name) {
  const int32_t open = name.FindChar(u'[');
  const int32_t length = name.Length();
  if (open < 0 || length < 2 || name.At(length - 1) != u']') {
    return name;
  }
  return name.Substring(0, open) + "." + name.SubstringRange(open + 1, length - 1);
}

TString AXmlStream::SEscapeNonXmlCharacters(const TString& text) {
  const int32_t length = text.Length();
  const char16_t* units = length > 0 ? text.Data() : nullptr;
  // A text with nothing to escape is returned as it is. A lone "%" does not count: "50%" stays
  // unchanged.
  bool plain = true;
  for (int32_t i = 0; i < length && plain; ++i) {
    plain = !IsNonXmlUnit(units[i]) && !IsEscapeMarkAt(units, length, i);
  }
  if (plain) {
    return text;
  }
  TString out;
  for (int32_t i = 0; i < length; ++i) {
    const char16_t unit = units[i];
    if (IsNonXmlUnit(unit)) {
      AppendEscape(out, unit);
    } else if (IsEscapeMarkAt(units, length, i)) {
      out.AppendAscii("%%#x");
      // Skips the "#x" just written; the loop's increment passes the "%".
      i += 2;
    } else if (unit == u'%') {
      // A run of "%" before an escape "%#x..." would read back as "%%#x" and digits: the whole
      // run is escaped then.
      int32_t end = i + 1;
      // The run stops before a "%" that starts a literal "%#x", which the next round doubles.
      // "%%#x" thus becomes "%%%#x" and reads back correctly, since only the last two percent
      // signs form the doubled mark.
      while (end < length && units[end] == u'%' && !IsEscapeMarkAt(units, length, end)) {
        ++end;
      }
      // For "%" followed by U+0001, a plain copy would give "%%#x0001", which reads back as the
      // literal text "%#x0001". Written as "%#x0025%#x0001" it gives both units back.
      const bool escaped = end < length && IsNonXmlUnit(units[end]);
      for (; i < end; ++i) {
        if (escaped) {
          AppendEscape(out, unit);
        } else {
          out.AppendChar(unit);
        }
      }
      // The inner loop ended on the first unit after the run, and the outer increment would skip
      // it.
      --i;
    } else {
      out.AppendChar(unit);
    }
  }
  return out;
}

TString AXmlStream::SUnescapeNonXmlCharacters(const TString& text) {
  const int32_t length = text.Length();
  if (length <= 0 || text.FindChar(u'%') < 0) {
    return text;
  }
  const char16_t* units = text.Data();
  TString out;
  for (int32_t i = 0; i < length; ++i) {
    // A doubled mark gives a literal "%#x" and its digits are then copied as ordinary text:
    // "%%#x0041" yields "%#x0041", not "A".
    if (units[i] == u'%' && IsEscapeMarkAt(units, length, i + 1)) {
      out.AppendAscii("%#x");
      i += 3;
      continue;
    }
    // Needs the mark and four digits within the text. Otherwise just the "%" is copied below and
    // the scan goes on with the next unit, so "%#x41" stays as it is.
    if (IsEscapeMarkAt(units, length, i) && i + 7 <= length) {
      int32_t value = 0;
      bool hex = true;
      for (int32_t k = 3; k < 7 && hex; ++k) {
        const int32_t digit = HexDigitValue(units[i + k]);
        hex = digit >= 0;
        value = value * 16 + digit;
      }
      if (hex) {
        // The decoded unit is not scanned again: a "%" from "%#x0025" cannot start a new escape
        // with the text after it.
        out.AppendChar(static_cast<char16_t>(value));
        i += 6;
        continue;
      }
    }
    out.AppendChar(units[i]);
  }
  return out;
}

std::string AXmlStream::SEncodeText(const TString& text) {
  std::string out;
  AppendMarkupEscaped(out, SEscapeNonXmlCharacters(text));
  return out;
}

std::string AXmlStream::SFloatText(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // Decimal text cannot carry NaN payloads, so the bits are written instead: positive infinity is
  // "#7F800000".
  if (std::isnan(value) || std::isinf(value)) {
    char text[16];
    std::snprintf(text, sizeof text, "#%8.8X", bits);
    return text;
  }
  // Only the positive maximum has this word; the negative one is written as a number.
  if (value == std::numeric_limits<float>::max()) {
    return "Invalid";
  }
  return TString::FromFloatRoundTrip(value).ToUtf8StdString();
}

std::string AXmlStream::SDoubleText(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  if (std::isnan(value) || std::isinf(value)) {
    char text[24];
    std::snprintf(text, sizeof text, "#%16.16llX", static_cast<unsigned long long>(bits));
    return text;
  }
  if (value == std::numeric_limits<double>::max()) {
    return "Invalid";
  }
  return TString::FromDoubleRoundTrip(value).ToUtf8StdString();
}

namespace {

// The bits of "#" and exactly `digits` hex digits.
bool ReadHashBits(const TString& text, int32_t digits, uint64_t& bits) {
  // The length must match exactly, so 8 digits are not taken for a double's 16. On false the bits
  // may be partly filled, and callers must not use them.
  if (text.Length() != digits + 1 || text.At(0) != u'#') {
    return false;
  }
  bits = 0;
  for (int32_t i = 1; i <= digits; ++i) {
    const int32_t digit = HexDigitValue(text.At(i));
    if (digit < 0) {
      return false;
    }
    bits = bits << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

} // namespace

bool AXmlStream::SReadFloatText(const TString& text, float& value) {
  if (text == "Invalid") {
    value = std::numeric_limits<float>::max();
    return true;
  }
  uint64_t bits = 0;
  // Takes any bit pattern, not only the non-finite ones the writer produces: "#3F800000" reads as
  // 1.0.
  if (ReadHashBits(text, 8, bits)) {
    value = std::bit_cast<float>(static_cast<uint32_t>(bits));
    return true;
  }
  bool valid = false;
  const double number = text.ToDouble(&valid);
  // Beyond half-way between the largest float and the next power of two a float is infinite.
  constexpr double KFloatLimit = 3.4028235677973366e38;
  // The limit lies above the largest float because a number such as 3.4028235e38 still rounds down
  // to it. The negated comparison also refuses NaN, for which every ordering test is false. On
  // false the value is left untouched.
  if (!valid || !(std::fabs(number) < KFloatLimit)) {
    return false;
  }
  value = static_cast<float>(number);
  return true;
}

bool AXmlStream::SReadDoubleText(const TString& text, double& value) {
  if (text == "Invalid") {
    value = std::numeric_limits<double>::max();
    return true;
  }
  uint64_t bits = 0;
  if (ReadHashBits(text, 16, bits)) {
    value = std::bit_cast<double>(bits);
    return true;
  }
  bool valid = false;
  const double number = text.ToDouble(&valid);
  if (!valid) {
    return false;
  }
  value = number;
  return true;
}

bool AXmlStream::SScanDecimalInt(const TString& text, int32_t& value) {
  const int32_t length = text.Length();
  int32_t i = 0;
  while (i < length && (text.At(i) == u' ' || (text.At(i) >= u'\t' && text.At(i) <= u'\r'))) {
    ++i;
  }
  const bool negative = i < length && text.At(i) == u'-';
  if (i < length && (text.At(i) == u'-' || text.At(i) == u'+')) {
    ++i;
  }
  // The negative range reaches one further: 2147483648 is allowed after a minus sign and refused
  // without one. The negation is done in 64 bits, where it cannot overflow.
  const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  const int32_t first = i;
  for (; i < length && text.At(i) >= u'0' && text.At(i) <= u'9'; ++i) {
    magnitude = magnitude * 10 + (text.At(i) - u'0');
    // Tested after every digit, so the magnitude stays below about 2.2e10 and cannot overflow 64
    // bits, however many digits follow.
    if (magnitude > limit) {
      return false;
    }
  }
  // Refuses an empty text, a lone sign and a blank after the sign, while "12abc" passes as 12.
  if (i == first) {
    return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

} // namespace kestrix
