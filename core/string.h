// TString: the framework's string, UTF-16 text in a shared, reference-counted buffer. Copies share
// the buffer, so passing strings by value costs a pointer copy and a count increment; every
// operation that makes other text builds a new buffer (TStringBuilder builds text piece by
// piece). A char text is read as ASCII; text in an encoding goes through FromUtf8 or FromAnsi.
//
//   TString name("Take");
//   name += TString::FromWide(u"-1");
//   if (name.EndsWith("-1")) { ... }
//
// Thread-safety: the count is a plain integer, so strings that share a buffer must not be copied
// or released on two threads at once (move text to another thread, or CopyUnshared it); immortal
// buffers may be copied anywhere. A buffer lives as long as one string refers to it. The buffer's
// layout and the immortal buffers: core/design.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string> // also declares std::hash, specialised below
#include <string_view>
#include <vector>

namespace kestrix {

class TByteString;
class TString;
template <class T> class TBaseTypeList;

// The heap record of a string: count, byte length (terminator included), then the units.
// Narrow byte strings and byte blocks use the same record with 1-byte units. A negative count
// marks an immortal record, which is never freed and whose count never changes.
struct TStringBuffer {
  int32_t refCount;
  int32_t byteLength;

  static constexpr int32_t kImmortalCount = -1;

  // Allocates a record for byteLength bytes (size byteLength + 8, rounded up to 8 bytes below the
  // pool's limit) with count 1; never null. A length below 0 or above INT32_MAX - 8 is the
  // out-of-memory stop (core/memory.h).
  static TStringBuffer* Allocate(int32_t byteLength);
  // Gives a record back to the class allocator with the size it was allocated with.
  static void Free(TStringBuffer* buffer);
  // The process-wide empty record (byte length 2, one 0 unit); it is never freed.
  static TStringBuffer* Immortal();

  // Adds one holder; immortal records and null are left alone.
  static void AddRef(TStringBuffer* buffer);
  // Drops one holder and frees the record with the last; immortal records and null are kept.
  static void Release(TStringBuffer* buffer);
  // Whether the record may not be written: more than one holder, or immortal.
  static bool IsShared(const TStringBuffer* buffer) { return buffer->refCount != 1; }

  char16_t* Units() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* Units() const { return reinterpret_cast<const char16_t*>(this + 1); }
  char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
static_assert(sizeof(TStringBuffer) == 8, "the units follow the 8-byte header directly");

// A UTF-16 text with a maximum length in units, as FromWideText takes it.
struct TWideText {
  const char16_t* text;
  uint32_t maximum;
};

// A record that carries its text at a byte offset from the record's own start.
struct TSelfRelativeText {
  int32_t textOffset;
};

// The same with the number of units stored there (the text ends at its first 0 unit).
struct TSelfRelativeTextN {
  int32_t textOffset;
  uint32_t count;
};

// A set of units for the trims: count units from units.
struct TCharSet {
  const char16_t* units;
  int32_t count;
};

// Counted start-up of the process-wide empty string: every source file that includes this header
// calls the first at its static initialisation and the second at its shut-down.
void InitEmptyStringSingleton();
void ReleaseEmptyStringSingleton();

namespace detail {

struct TImmortalStringBuffer {
  TStringBuffer header;
  char16_t terminator;
};
extern TImmortalStringBuffer gImmortalEmptyBuffer;
// The process-wide empty string; null before the first start-up and after the last shut-down.
extern TString* gEmptyString;

} // namespace detail

class TString {
public:
  // --- Construction and assignment -----------------------------------------------------------

  // The empty string, sharing the process-wide empty buffer.
  TString();
  TString(const TString& other) noexcept : mBuffer(other.mBuffer) {
    TStringBuffer::AddRef(mBuffer);
  }
  // Takes the other string's buffer and leaves the other string empty.
  TString(TString&& other) noexcept : mBuffer(other.mBuffer) {
    other.mBuffer = TStringBuffer::Immortal();
  }
  ~TString() { TStringBuffer::Release(mBuffer); }
  TString& operator=(const TString& other) noexcept;
  TString& operator=(TString&& other) noexcept;

  // The bytes of a char text up to its first 0, sign-extended; null gives the empty string.
  TString(const char* text);
  // The units of a UTF-16 text up to its first 0; null gives the empty string.
  TString(const char16_t* text);

  // The first n bytes, sign-extended (0 bytes included); n is never negative.
  static TString FromCharsN(const char* text, int32_t n);
  // The units up to the first 0.
  static TString FromWide(const char16_t* text);
  // The units up to the first 0, at most n.
  static TString FromWideN(const char16_t* text, int32_t n);
  // FromWideN with the record's text and maximum.
  static TString FromWideText(TWideText text);
  // Replaces this text by the units up to the first 0, reusing an unshared buffer of that size.
  TString& AssignWide(const char16_t* text);
  // Replaces this text by the units up to the first 0, at most n, reusing the buffer when it can.
  TString& AssignWideN(const char16_t* text, int32_t n);
  // All units of the view, 0 units included, then the terminator.
  static TString FromStdWString(std::u16string_view text);
  // The text stored at the record's offset, up to its first 0.
  static TString FromSelfRelativeText(const TSelfRelativeText& record);
  // count + 1 units stored at the record's offset, up to the first 0 among them.
  static TString FromSelfRelativeTextN(const TSelfRelativeTextN& record);
  // The process-wide constant "true" or "false" (shared).
  static TString FromBool(bool value);
  // n copies of the unit; the empty string for n <= 0.
  static TString Repeat(int32_t n, char16_t unit);
  // A copy in a buffer of its own, which no other string holds.
  TString CopyUnshared() const;
  // Gives this string a buffer of its own that is never freed and whose count never changes, so
  // that any thread may copy it; for process-wide constants.
  void MakeImmortal();

  // --- Buffer primitives ---------------------------------------------------------------------

  // Sets the pointer to null without releasing anything (constructors and builder storage only).
  void InitNull() { mBuffer = nullptr; }
  // Makes the buffer unshared and exactly byteLength bytes long; the text is not kept. Returns
  // the first unit, or null (and changes nothing) when byteLength <= 0.
  char16_t* PrepareBuffer(int32_t byteLength);
  // PrepareBuffer(2 * n): the caller counts the terminator in n.
  char16_t* PrepareChars(int32_t n) { return PrepareBuffer(2 * n); }
  // Ends direct writing through PrepareChars; does nothing.
  void CommitChars() {}
  // Copies a shared buffer into one of its own; returns the writable first unit.
  char16_t* MakeUnique();
  // Makes this string unique, then copies up to byteCount bytes from the source at sourceOffset
  // to this buffer at targetOffset, clipped so that neither buffer is overrun.
  void CopyBytesFrom(const TString& source, int32_t sourceOffset = 0, int32_t targetOffset = 0,
                     int32_t byteCount = INT32_MAX);
  // Opens an uninitialised gap of n bytes at a byte position (negative: the end of the buffer).
  void InsertBytes(int32_t n, int32_t position);
  // Removes n bytes at a byte position (negative: the last n bytes). Cutting the last bytes of a
  // large buffer that no other string holds keeps it where it lies.
  void RemoveBytes(int32_t n, int32_t position);
  // The buffer record (null only in the InitNull state).
  TStringBuffer* Buffer() const { return mBuffer; }

  // --- Access --------------------------------------------------------------------------------

  // The units without the terminator (-1 in the InitNull state).
  int32_t Length() const { return ByteLength() / 2 - 1; }
  // The byte length of the buffer, terminator included (0 in the InitNull state).
  int32_t ByteLength() const { return mBuffer == nullptr ? 0 : mBuffer->byteLength; }
  // Whether the text has no units.
  bool IsEmpty() const { return Length() <= 0; }
  // The 0-terminated units.
  const char16_t* Data() const { return mBuffer->Units(); }
  // The unit at an index; not checked against the length.
  char16_t At(int32_t index) const { return Data()[index]; }
  // The units as a view (without the terminator).
  std::u16string_view View() const { return {Data(), static_cast<size_t>(Length())}; }
  // Copies the units and the terminator to target, which must be large enough; returns the
  // position just past the terminator of this string's text.
  const char16_t* CopyTo(char16_t* target) const;
  // Byte length >= 2, no 0 unit before the last unit, and the last unit is 0.
  bool IsWellFormed() const;

  // --- Comparison (ordinal on unsigned units, each text up to its first 0 unit) --------------

  // -1, 0 or 1.
  int32_t Compare(const TString& other) const;
  // Case-insensitive (per-unit lower case of the project's table): -1, 0 or 1.
  int32_t CompareNoCase(const TString& other) const;
  bool LessNoCase(const TString& other) const { return CompareNoCase(other) < 0; }
  bool GreaterNoCase(const TString& other) const { return CompareNoCase(other) > 0; }
  bool EqualsNoCase(const TString& other) const;
  // Natural order: digit runs by value, the rest case-insensitively, ties broken ordinally.
  int32_t CompareLogical(const TString& other) const;
  bool LessLogical(const TString& other) const { return CompareLogical(other) < 0; }
  // h = (h * 2) XOR unit over the units, from 0 (the empty string hashes to 0).
  uint32_t Hash() const;

  friend bool operator==(const TString& a, const TString& b) { return a.Equals(b); }
  friend bool operator!=(const TString& a, const TString& b) { return !a.Equals(b); }
  friend bool operator<(const TString& a, const TString& b) { return a.Compare(b) < 0; }
  friend bool operator>(const TString& a, const TString& b) { return a.Compare(b) > 0; }
  friend bool operator<=(const TString& a, const TString& b) { return a.Compare(b) <= 0; }
  friend bool operator>=(const TString& a, const TString& b) { return a.Compare(b) >= 0; }
  // Comparison with a char text, sign-extended first.
  friend bool operator==(const TString& a, const char* b) { return a.EqualsChars(b); }
  friend bool operator!=(const TString& a, const char* b) { return !a.EqualsChars(b); }
  friend bool operator==(const char* a, const TString& b) { return b.EqualsChars(a); }
  friend bool operator!=(const char* a, const TString& b) { return !b.EqualsChars(a); }

  // --- Concatenation (each builds a new buffer) ----------------------------------------------

  // This text followed by the other text.
  TString& operator+=(const TString& other);
  // This text followed by a char text, sign-extended.
  TString& AppendAscii(const char* text);
  TString& AppendCString(const char* text) { return AppendAscii(text); }
  // This text followed by the decimal text of the value.
  TString& AppendInt(int32_t value);
  // This text followed by one unit; a 0 unit appends nothing.
  TString& AppendChar(char16_t unit);

  friend TString operator+(const TString& a, const TString& b) { return TString(a) += b; }
  friend TString operator+(const TString& a, const char* b) { return TString(a).AppendAscii(b); }

  // --- Search (unit indexes, -1 when absent) -------------------------------------------------

  // The first occurrence of sub at or after start (0 ... length); an empty sub is found at start.
  int32_t Find(const TString& sub, int32_t start = 0) const;
  // forward: the first occurrence at or after start; else the last one in the tail from start.
  int32_t FindChar(char16_t unit, bool forward = true, int32_t start = 0) const;
  // The last occurrence below position (negative: the length).
  int32_t FindCharBefore(char16_t unit, int32_t position) const;
  bool ContainsString(const TString& sub) const { return Find(sub, 0) != -1; }
  bool ContainsString(const char* sub) const { return Find(TString(sub), 0) != -1; }
  // Whether the first units equal the prefix (an empty prefix always matches).
  bool StartsWith(const TString& prefix) const;
  bool StartsWith(const char* prefix) const;
  // Whether the last units equal the suffix (an empty suffix always matches).
  bool EndsWith(const TString& suffix) const;
  bool EndsWith(const char* suffix) const;

  // --- Sub-strings ---------------------------------------------------------------------------

  // count units from start (0 ... length), count clipped; the whole string shares this buffer.
  TString Substring(int32_t start, int32_t count = 0x3fffffff) const;
  // Units [from, to).
  TString SubstringRange(int32_t from, int32_t to) const;

  // --- Conversions to the standard library's types -------------------------------------------

  // The units without the terminator.
  std::u16string ToStdWString() const { return std::u16string(View()); }
  // The UTF-8 bytes up to the first 0 byte (core/encoding.cpp).
  std::string ToUtf8StdString() const;
  // The bytes of the system's narrow encoding (UTF-8) up to the first 0 byte (core/encoding.cpp).
  std::string ToAnsiStdString() const;

  // --- Encodings and numbers (implemented with the encodings, core/encoding.cpp) -------------

  // Narrow byte string of the UTF-8 form.
  TByteString ToUtf8() const;
  // Narrow byte string of kind 0 (narrow system encoding), 1 (UTF-8) or 2 (low byte of each unit).
  TByteString ToByteString(int32_t kind) const;
  // The narrow system encoding as a byte string.
  TByteString ToAnsi() const;
  // Converts into a caller buffer of size bytes (always 0-terminated); false when it did not fit.
  bool ToAnsiBuffer(char* buffer, int32_t size) const;
  // Base64 text of the UTF-8 bytes.
  TString ToBase64() const;
  static TString FromUtf8(const char* text);
  static TString FromUtf8N(const char* bytes, int32_t n);
  static TString FromUtf8StdString(const std::string& text);
  static TString FromAnsi(const char* text);
  static TString FromAnsiN(const char* text, int32_t n);
  static TString FromAnsiStdString(const std::string& text);
  // Whether n bytes (or the bytes up to the first 0) are well-formed UTF-8.
  static bool IsValidUtf8(const char* bytes, int32_t n);
  static bool IsValidUtf8Z(const char* text);
  // Decodes n UTF-8 bytes into at most n units; returns how many it wrote.
  static int32_t Utf8ToUtf16(const char* bytes, int32_t n, char16_t* out);
  // Hexadecimal text of a byte block.
  static TString FromHexBytes(const TByteString& bytes, bool upperCase, bool skipHighZero);

  static TString FromInt(int32_t value);
  static TString SFromInt(int32_t value);
  static TString FromHex(uint32_t value);
  static TString FromInt64(int64_t value);
  static TString FromUInt64(uint64_t value);
  static TString SFromUInt64(uint64_t value);
  static TString FromHex64(uint64_t value);
  static TString FromFloat(float value);
  static TString FromDouble(double value);
  static TString FromIntPadded(int32_t value, int32_t width, int32_t minimumDigits);
  static TString FromIntFormat(int32_t value, const char* format);
  static TString FromDoubleFormat(double value, const char* format);
  static TString FromFixed(double value, int32_t width, int32_t precision, bool trim);
  static TString FromFloatRoundTrip(float value);
  static TString FromDoubleRoundTrip(double value);

  // Number readers: the value, and in *valid (when given) whether the whole text was a number.
  int32_t ToInt(bool* valid = nullptr) const;
  int64_t ToInt64(bool* valid = nullptr) const;
  int32_t ParseHexInt(bool* valid = nullptr) const;
  uint32_t ParseHex32(bool* valid = nullptr) const;
  float ToFloat(bool* valid = nullptr) const;
  double ToDouble(bool* valid = nullptr) const;

  // --- String operations (implemented with the string operations) ----------------------------

  // head receives the text before the first unit; this string keeps the text after it.
  void SplitAtChar(char16_t unit, TString& head);
  // Takes the next token delimited by units of the 0-terminated set off the front.
  TString NextToken(const char16_t* delimiters);
  // The same, with tokens in double quotes; false when nothing was left.
  bool NextTokenQuoted(const char16_t* delimiters, TString& token);
  // The pieces between separators, in order, appended to out.
  void Split(const TString& separator, TBaseTypeList<TString>& out) const;
  std::vector<TString> SplitToVector(const TString& separator) const;
  TString ReplaceChar(char16_t unit, const TString& replacement) const;
  TString Replace(const TString& pattern, const TString& replacement) const;
  TString Without(char16_t unit) const;
  TString Trim(TCharSet set) const;
  TString TrimLeft(TCharSet set) const;
  TString TrimRight(TCharSet set) const;
  TString PadLeft(int32_t width, char16_t unit) const;
  TString PadRight(int32_t width, char16_t unit) const;
  TString ToUpper() const;
  TString ToLower() const;

private:
  friend void InitEmptyStringSingleton();
  explicit TString(TStringBuffer* buffer) : mBuffer(buffer) {}
  bool Equals(const TString& other) const;
  bool EqualsChars(const char* text) const;
  // Replaces the buffer by a new one holding this text followed by n units.
  TString& AppendUnits(const char16_t* units, int32_t n);

  TStringBuffer* mBuffer;
};

// Writes the text in the narrow system encoding (core/encoding.cpp).
std::ostream& operator<<(std::ostream& stream, const TString& text);

// --- Inline parts of the buffer record -------------------------------------------------------

inline TStringBuffer* TStringBuffer::Immortal() {
  return &detail::gImmortalEmptyBuffer.header;
}

inline void TStringBuffer::AddRef(TStringBuffer* buffer) {
  if (buffer != nullptr && buffer->refCount > 0) {
    ++buffer->refCount;
  }
}

inline void TStringBuffer::Release(TStringBuffer* buffer) {
  if (buffer != nullptr && buffer->refCount > 0 && --buffer->refCount == 0) {
    Free(buffer);
  }
}

inline TString::TString() {
  TString* const empty = detail::gEmptyString;
  if (empty != nullptr) {
    mBuffer = empty->mBuffer;
    TStringBuffer::AddRef(mBuffer);
    return;
  }
  mBuffer = TStringBuffer::Allocate(2);
  mBuffer->Units()[0] = 0;
}

inline TString& TString::operator=(const TString& other) noexcept {
  TStringBuffer::AddRef(other.mBuffer);
  TStringBuffer::Release(mBuffer);
  mBuffer = other.mBuffer;
  return *this;
}

inline TString& TString::operator=(TString&& other) noexcept {
  TStringBuffer* const taken = other.mBuffer;
  other.mBuffer = TStringBuffer::Immortal();
  TStringBuffer::Release(mBuffer);
  mBuffer = taken;
  return *this;
}

namespace detail {

// Runs the counted empty-string start-up before the static objects of every file that includes
// this header, and the matching shut-down after their destruction.
struct TEmptyStringStartUp {
  TEmptyStringStartUp() { InitEmptyStringSingleton(); }
  ~TEmptyStringStartUp() { ReleaseEmptyStringSingleton(); }
  TEmptyStringStartUp(const TEmptyStringStartUp&) = delete;
  TEmptyStringStartUp& operator=(const TEmptyStringStartUp&) = delete;
};
[[maybe_unused]] static TEmptyStringStartUp sEmptyStringStartUp;

} // namespace detail

} // namespace kestrix

namespace kestrix {
// A hash of every unit of the text up to its first 0 unit, for hashed containers (`Hash` depends
// on the last 32 units only).
size_t HashAllUnits(const TString& text) noexcept;
} // namespace kestrix

template <> struct std::hash<kestrix::TString> {
  size_t operator()(const kestrix::TString& text) const noexcept {
    return kestrix::HashAllUnits(text);
  }
};
