// AXmlStream: the writer of the XML document form and of schema files: elements, attributes and
// encoded values over a stream device, driven by the compounds' XML write operations and by the
// schema writer; the output reaches the device in pieces of 64 KiB.
//
//   TPtr<AXmlStream> xml = AXmlStream::SCreate();
//   xml->SetDevice(device);
//   xml->BeginElement(TString("Item"));
//   xml->BeginAttribute("Size"); xml->WriteInt(3); xml->EndAttribute();
//   xml->EndElement();       // <Item Size="3" />
//   xml->EndDocument();
//
// A shared object (counted references) holding its device; one thread at a time. Lines, values and
// flushes: documents/design.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "environment/streamdevice.h"

namespace kestrix {

class AXmlStream : public TListable {
public:
  // Where the writer stands in the markup.
  enum EState : int32_t {
    KIdle = 0,
    KAfterDeclaration = 1,
    KInStartTag = 2,
    KAfterContent = 3,
    KInAttribute = 4,
    KAfterLastEndTag = 5,
  };
  // Bytes of hex data and elements of bool data per line.
  static constexpr int32_t KHexBytesPerLine = 40;
  static constexpr int32_t KBoolsPerLine = 80;
  // The text of the char U+0000, its non-XML escape: a TString cannot hold that unit, so the char
  // value is written and read as this text.
  static constexpr char KNulCharText[] = "%#x0000";
  // The deepest open element: the root element "Kestrix" and the nesting the reader accepts
  // below it (AStream::KMaxNesting).
  static constexpr int32_t KMaxElementDepth = 1 + 512;

  AXmlStream() = default;
  ~AXmlStream() override = default;
  AXmlStream(const AXmlStream&) = delete;
  AXmlStream& operator=(const AXmlStream&) = delete;

  static TPtr<AXmlStream> SCreate();

  // Writes CR LF.
  virtual void WriteLineBreak();
  // Writes the low byte of each unit, unescaped.
  virtual void WriteRawString(const TString& text);
  // Writes the bytes of the C string, unescaped.
  virtual void WriteRawText(const char* text);
  // Writes one tab per level of depth.
  virtual void WriteIndentation();
  // The indentation, then two upper-case hex digits per byte; before every 41st byte a line
  // break and the indentation again.
  virtual void WriteHexBytes(const uint8_t* bytes, int32_t count);

  // Writes what is pending to the current device, then replaces it (null allowed).
  void SetDevice(AStreamDevice* device);
  // Writes what is pending to the device.
  void Flush();
  AStreamDevice* GetDevice() const { return mDevice.Get(); }
  int32_t GetState() const { return mState; }
  int32_t GetDepth() const { return mDepth; }

  // The declaration <?xml version="1.0" encoding="UTF-8"?>.
  void WriteXmlDeclaration();
  // A line break and Flush; the document is complete.
  void EndDocument();
  // Closes a pending start tag, then a line break, the indentation and "<" with the tag. An
  // element deeper than KMaxElementDepth, which the reader would refuse, is refused before it is
  // written ("sErrorValueNotStorable").
  void BeginElement(const TString& name);
  // " />" for an element without content, else a line break, the indentation and the end tag.
  void EndElement();
  // " name=" and the opening quote.
  void BeginAttribute(const char* name);
  void BeginAttribute(const TString& name);
  // The closing quote.
  void EndAttribute();

  // One value encoded as text, without quotes.
  void WriteInt(int32_t value);
  void WriteInt64(int64_t value);
  void WriteFloat(float value);
  void WriteDouble(double value);
  void WriteChar(char16_t value);
  void WriteText(const TString& text);
  // The scalar value (Bool, Int, Float, Char, String, Double, Int64) at the address; other types
  // write nothing. A string holding U+0000, which the reader cannot give back, is refused.
  void WriteValue(const void* address, const TClassId& type);
  // The attributes or data of a base-type member element: " Value=..." for scalars, "X"/"Y" for
  // a point, "Top"/"Left"/"Bottom"/"Right" for a rect, "Name" for a class id, and for a non-empty
  // array ">" and its data lines. The element is then ready for EndElement.
  void WriteBaseTypeMember(const void* address, const TClassId& type);
  // An attribute whose value is the encoded scalar at the address.
  void WriteAttribute(const char* name, const void* address, const TClassId& type);

  // Refuses a value the XML form cannot give back: "sErrorValueNotStorable" with the device's
  // display path and the value's description.
  [[noreturn]] void ThrowNotStorable(const TString& what) const;

  // The tag of a member name: "name[3]" gives "name.3"; other names stay.
  static TString SMemberNameToTag(const TString& name);
  // Replaces every unit XML cannot carry (surrogates, controls other than tab, line feed and
  // carriage return, FFFE, FFFF) by "%#x" and four upper-case hex digits, and "%#x" by "%%#x".
  // A run of "%" right before such an escape is written as "%#x0025" each, so that the text reads
  // back.
  static TString SEscapeNonXmlCharacters(const TString& text);
  // The reverse: "%%#x" gives "%#x", "%#x" and four hex digits (either case) give that unit,
  // any other "%#x" stays.
  static TString SUnescapeNonXmlCharacters(const TString& text);
  // The attribute-value text: the non-XML escapes, then &amp; &lt; &gt; &quot; and &#xHH; for
  // the units below 32, as UTF-8.
  static std::string SEncodeText(const TString& text);
  // The value texts of floats and doubles (see the file comment).
  static std::string SFloatText(float value);
  static std::string SDoubleText(double value);
  // The reverse of SFloatText and SDoubleText: "Invalid", "#" and exactly 8 (16) hex digits of
  // either case, or a finite decimal number that the type holds; false for anything else.
  [[nodiscard]] static bool SReadFloatText(const TString& text, float& value);
  [[nodiscard]] static bool SReadDoubleText(const TString& text, double& value);
  // An int as "%d" reads it: blanks, an optional sign, at least one digit, reading stops at the
  // first non-digit; false when there is no digit or the value does not fit in 32 bits.
  [[nodiscard]] static bool SScanDecimalInt(const TString& text, int32_t& value);

private:
  void Write(const char* bytes, size_t count);
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
  // Flush once KFlushSize bytes are pending.
  void FlushIfFull();
  // The data lines of a bool array.
  void WriteBoolLines(const bool* values, int32_t count);
  // ">" and the hex data lines of a non-empty array, each element most significant byte first.
  template <class T> void WriteHexElements(const TArray<T>& values);
  // The hex data of elements of 2 or 4 bytes.
  template <class T> void WriteWideHexElements(const T* values, int32_t count);

  // The output is handed to the device once this much is pending.
  static constexpr size_t KFlushSize = 65536;

  int32_t mState = KIdle;
  std::string mPending;
  std::vector<TString> mOpenElements;
  TPtr<AStreamDevice> mDevice;
  int32_t mDepth = 0;
};

} // namespace kestrix
