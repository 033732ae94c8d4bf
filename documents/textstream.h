// ATextStream: the indented text form of documents, which lists a document's objects member by
// member between braces in UTF-8 or UTF-16, and the tokeniser other text files share. Floats and
// doubles read back bit for bit; a quoted token never counts as a delimiter.
//
//   TPtr<ATextStream> stream = new ATextStream;
//   stream->SetDevice(device);
//   stream->SetEncoding(false, 0);          // UTF-8
//   stream->ExpectToken(u'{');
//
// A shared object (counted references) that holds its device and reads it ahead in blocks.
// Thread-safety: none; one thread at a time. Writing and tokens: documents/design.md.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "documents/stream.h"

namespace kestrix {

class ATextStream : public TTypedStream<ATextStream> {
public:
  // The encodings.
  enum EEncoding : int32_t {
    KEncodingNotSet = 0,
    KEncodingUtf8 = 1,
    KEncodingUtf16 = 2,
  };

  ATextStream() = default;

  // A different device also resets the reading state and the encoding, and drops text not yet
  // handed over (a write that failed inside a nested value).
  void SetDevice(AStreamDevice* device) override;

  void ReadClassId(TClassId& value) override;
  void ReadString(TString& value) override;
  // The class name; an empty class id is written as "" so that it reads back.
  void WriteClassId(const TClassId& value) override;
  // Also refuses text holding CR, U+2028 or U+2029, which the reader takes for line ends.
  void WriteString(const TString& value) override;

  // The lines read plus one.
  int64_t GetMessagePosition() override;
  // "at line N", N the line of the last token read.
  TString PositionText() override;

  // UTF-16 (in the byte order of the flag) or UTF-8.
  void SetEncoding(bool utf16, int32_t byteOrderFlag);
  int32_t GetEncoding() const { return mEncoding; }
  // Reads a byte-order mark at the device's position 0 and sets the encoding from it; without
  // one the device goes back to position 0 and the encoding stays. Returns whether one was found.
  bool DetectByteOrderMark();
  // Writes the byte-order mark of the encoding (UTF-8 when none is set).
  void WriteByteOrderMark();
  void SetListIds(bool listIds) { mListIds = listIds; }
  bool GetListIds() const { return mListIds; }

  // Text output: a text (a line feed becomes backslash and "n"), the indentation, a line end.
  void PutText(const TString& text) {
    AppendUnits(text.View());
    EndWrite();
  }
  void PutIndentation() {
    AppendIndentation();
    EndWrite();
  }
  void PutLineEnd() {
    AppendLineEnd();
    EndWrite();
  }
  // Line end, indentation, "{", depth up, line end.
  void BeginBody() {
    AppendBodyStart();
    EndWrite();
  }
  // Depth down, indentation, "}".
  void EndBody() {
    AppendBodyEnd();
    EndWrite();
  }
  // Indentation, class name, " ", member name.
  void BeginMember(const TClassId& type, const TString& name);
  // Indentation, class name.
  void WriteIndentedClassId(const TClassId& type);
  // " = ".
  void WriteAssign();
  // ";", line end.
  void WriteMemberEnd();

  // The current token, read first when none is ready; "Unexpected end of file." at the end.
  TString PeekToken();
  // The current token (read first when none is ready), consumed.
  TString TakeToken();
  // Whether the current token was quoted text.
  bool IsTokenQuoted();
  // Consumes the current token, which must be the delimiter (unquoted) or the word given.
  void ExpectToken(const TString& expected);
  // ExpectToken of a delimiter, without making a text of it.
  void ExpectToken(char16_t delimiter);
  // "{": whether the next token is an unquoted "{", without consuming it; "}" and ";": consumes
  // it when it is that delimiter.
  bool IsNextToken(const TString& delimiter);
  bool IsNextToken(char16_t delimiter);
  // Consumes tokens until an unquoted ";" at the depth where the skip began.
  void SkipToSemicolon();
  // A class id and a member name.
  void ReadMemberHead(TClassId& type, TString& name);
  // Takes the next member head when it is the class's name and the member name given, unquoted,
  // on one line in the read-ahead block, and the class reads back as itself; false (and nothing
  // taken) for any other. A compound tries the member it expects next this way, by its text.
  bool TakeMemberHeadIf(const TClassId& type, const TString& name);
  // Takes the next token when it is the class's name, unquoted, in the read-ahead block, and the
  // class reads back as itself; false (and nothing taken) for any other. A list tries the class
  // of the entry before this way.
  bool TakeClassIdIf(const TClassId& type);
  // The next line from the device (false at the end of input).
  bool ReadLine(TString& line);
  // Skips count lines.
  void SkipLines(int32_t count);

protected:
  int64_t BytesReadAhead() const override;

private:
  friend class TTypedStream<ATextStream>;

  // A value is one token: a decimal integer, a number text (documents/textnumber.h), or true or
  // false (in any case; another word leaves a bool as it was).
  template <class T> void ReadScalar(T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
      ReadValueToken(value);
    } else {
      value = static_cast<T>(TakeDecimal(std::is_same_v<T, int64_t>));
    }
  }
  template <class T> void WriteScalar(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      AppendAscii(value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendNumber(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      AppendInteger(value);
    } else {
      AppendInteger(static_cast<int32_t>(value));
    }
  }
  // An array's elements one per line, each indented; integers in UTF-8 each with room made once.
  template <class T> void WriteScalars(const T* values, int32_t count) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4) {
      if (mEncoding == KEncodingUtf8) {
        AppendIntegerLines(values, count);
        return;
      }
    }
    for (int32_t i = 0; i < count; ++i) {
      AppendIndentation();
      WriteScalar(values[i]);
      AppendLineEnd();
      WriteOutWhenFull();
    }
  }
  template <class T> void AppendIntegerLines(const T* values, int32_t count) {
    const size_t spaces = IndentationSpaces();
    constexpr size_t KDigits = 12;
    for (int32_t i = 0; i < count; ++i) {
      char* const line = OutRoom(spaces + KSpaceRun + KDigits + mLineEnd.size());
      SFillSpaces(line, spaces);
      char* const end = SDecimalText(line + spaces, static_cast<int32_t>(values[i]));
      std::memcpy(end, mLineEnd.data(), mLineEnd.size());
      mOutUsed += static_cast<size_t>(end - line) + mLineEndLength;
      WriteOutWhenFull();
    }
  }
  // Writes the spaces, eight at a time into room for the last eight.
  static constexpr size_t KSpaceRun = 8;
  static void SFillSpaces(char* at, size_t spaces) {
    for (size_t i = 0; i < spaces; i += KSpaceRun) {
      std::memcpy(at + i, "        ", KSpaceRun);
    }
  }
  // Writes the decimal text of the value (into room for 11 characters); returns its end.
  static char* SDecimalText(char* at, int32_t value) {
    // Numbers below 100 are most elements of byte arrays.
    if (static_cast<uint32_t>(value) < 10) {
      *at = static_cast<char>('0' + value);
      return at + 1;
    }
    if (static_cast<uint32_t>(value) < 100) {
      at[0] = static_cast<char>('0' + value / 10);
      at[1] = static_cast<char>('0' + value % 10);
      return at + 2;
    }
    return std::to_chars(at, at + 11, value).ptr;
  }
  // An array's integer elements are taken from the block while they are plain decimals there.
  template <class T> void ReadScalars(T* values, int32_t count) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4) {
      int32_t done = 0;
      while (done < count) {
        done += TakeDecimalsInBlock(values + done, count - done);
        if (done < count) {
          ReadScalar(values[done++]);
        }
      }
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      ReadScalar(values[i]);
    }
  }
  // A point, a rectangle and an array's elements are between braces: "{ 1 2 }" on one line, and
  // for the elements the braces on lines of their own.
  void BeginReadGroup() { ExpectToken(u'{'); }
  void EndReadGroup() { ExpectToken(u'}'); }
  void BeginWrittenGroup() { AppendAscii("{ "); }
  void WriteGroupSeparator() { AppendAscii(" "); }
  void EndWrittenGroup() { AppendAscii(" }"); }
  void BeginWrittenElements() { AppendBodyStart(); }
  void EndWrittenElements() { AppendBodyEnd(); }
  // Inside a value nested two levels or more the text waits, up to a block, for the operation
  // of an outer level to hand it over.
  void EndWrite() {
    if (GetNesting() <= 1 || mOutUsed >= KOutBlock) {
      WriteOut();
    }
  }
  // Each element takes at least one byte of text.
  template <class T> static constexpr int64_t SLeastStoredBytes() { return 1; }
  // A bool element whose token is neither true nor false reads as false.
  static constexpr bool KZeroesCountedElements = true;

  // What TakeUnit took: nothing (the end of input), a line end, or a unit.
  enum ETaken { KTakenEnd, KTakenLineEnd, KTakenUnit };

  // Takes the next token into mToken; false at the end of input.
  bool ReadToken();
  // A whole token from the read-ahead block, or (false) nothing but blanks and line feeds taken:
  // a delimiter, a word ended in the block, or the opening quote of a quoted text.
  bool ReadTokenInBlock();
  // The word at mAt when it ends in the block: its end, and the blank or delimiter that ends it
  // (after a line feed or not); false for any other.
  bool FindWordInBlock(size_t& stop, size_t& terminator) const {
    return FindWordInBlockFrom(mAt, stop, terminator);
  }
  // FindWordInBlock for a word that begins at `from`.
  bool FindWordInBlockFrom(size_t from, size_t& stop, size_t& terminator) const;
  // Whether the next token, not read yet, begins in the block at mAt (blanks and line feeds
  // before it passed over).
  bool IsAtWordInBlock();
  // The text by which a class name, or a class name, one space and a member name, is taken from
  // the block, in UTF-8; empty when it never is (an empty or quoted name, a unit that is no byte
  // of a word, a class that does not read back as itself). Kept per class and member name.
  const std::string& HeadText(const TClassId& type, const TString* name);
  // Whether the block holds the text at mAt, a word that ends there in the block, and the blank
  // or delimiter after it (see WordEndsAt).
  bool IsHeadTextInBlock(const std::string& text, size_t& terminator) const;
  // Whether a word ends at `stop` in the block, and the blank or delimiter after it (after a line
  // feed or not), as FindWordInBlock finds them.
  bool WordEndsAt(size_t stop, size_t& terminator) const;
  // Takes that word and the unit that ends it (a delimiter becomes the next token).
  void TakeWordInBlock(size_t stop, size_t terminator);
  // The next token when it is a word that ends in the block (see FindWordInBlock), not taken;
  // empty for any other.
  std::string_view WordInBlock(size_t& stop, size_t& terminator);
  // Whether the next token begins in the block with a byte of a word (no delimiter, no quote), so
  // that it is no delimiter; nothing taken.
  bool IsWordNextInBlock();
  // Takes the next token when it is that delimiter, unquoted, without making a token of it; false
  // (and no token taken) for any other.
  bool TakeDelimiterInBlock(char16_t delimiter);
  // The entry of `kept` that holds the next token, which is then taken; else null, the token is
  // not taken and `slot` is the entry to keep its value in.
  template <class TKept, size_t N>
  const TKept* TakeKnownToken(std::array<TKept, N>& kept, TKept*& slot);
  // A plain decimal number (see TakeDecimal) that is the next token and ends in the block, taken
  // without making a token of it; false (and no token taken) for any other.
  bool TakeDecimalInBlock(bool wide, int64_t& value);
  // TakeDecimalInBlock for the int32 values of up to `count` elements in a row, until one is not
  // there or ends at a delimiter; the elements taken.
  template <class T> int32_t TakeDecimalsInBlock(T* values, int32_t count);
  // A number (see ReadValueToken) that is the next token, a plain word in the block, in the
  // shortest decimal form the writer gives, taken without making a token of it; false (and no
  // token taken) for any other.
  template <class T> bool TakeNumberInBlock(T& value);
  // A quoted text that is the next token, closed in the block and holding plain ASCII only (no
  // escape, no line end), taken as the value without making a token of it; false (and no token
  // taken) for any other.
  bool TakePlainQuotedInBlock(TString& value);
  // A token unit by unit; false at the end of input.
  bool ReadTokenByUnits();
  // The rest of a quoted text and of a word whose first unit is taken; false at the end of input.
  bool ReadQuoted();
  bool ReadWord();
  // Consumes the ready token.
  void ConsumeToken() { mTokenReady = false; }
  // Appends a unit to mToken in its own UTF-8 form (a surrogate by itself in 3 bytes).
  void AppendTokenUnit(char16_t unit);
  // The current token, read first when none is ready; "Unexpected end of file." at the end.
  const std::string& Token();
  // The current token as text.
  TString TokenText();
  // The current token as a decimal integer (int64 when wide, else int32), consumed.
  int64_t TakeDecimal(bool wide);
  // The current token as a bool, float or double, consumed.
  void ReadValueToken(bool& value);
  void ReadValueToken(float& value);
  void ReadValueToken(double& value);
  // Skips the blanks and line feeds of the read-ahead block (plain bytes only).
  void SkipBlanksInBlock();
  // The next unit, line ends passed over; false at the end of input.
  bool NextUnit(char16_t& unit);
  // The next unit or line end (CR LF, CR, LF, U+2028, U+2029), counting the lines begun.
  ETaken TakeUnit(char16_t& unit);
  // Whether `count` bytes are in the read-ahead block from mAt, refilling it as needed; at the
  // end of input, false with the bytes that are left.
  bool HaveBytes(size_t count);
  // Keeps the block's unread bytes and appends what the device gives (UTF-16 converted to the
  // UTF-8 form of each unit); false when the device gave nothing.
  bool FillBlock();
  // Appends the converted UTF-16 units of the device's next bytes to the block.
  int32_t FillBlockFromUtf16(size_t room);
  // The lines read: the lines begun; whether the last unit taken ended a line; where in the block
  // the current line begins (or the last one ended) and its units in bytes the block no longer
  // holds. A scan of many tokens works on a copy and hands it back at its end.
  struct TLinePlace {
    int64_t linesRead = 0;
    bool atLineStart = true;
    size_t lineStart = 0;
    size_t lineEndAt = 0;
    int64_t unitsBefore = 0;

    // A unit taken at `at` begins a line when the last one ended it; a line end ends it at `at`.
    void BeginAt(size_t at) {
      if (atLineStart) {
        atLineStart = false;
        ++linesRead;
        lineStart = at;
        unitsBefore = 0;
      }
    }
    void EndAt(size_t at) {
      lineEndAt = at;
      atLineStart = true;
    }
    // A word taken from `start` to `stop` with the unit that ends it at `terminator`, after a line
    // feed when that is past `stop`.
    void PassWord(size_t start, size_t stop, size_t terminator) {
      BeginAt(start);
      if (terminator > stop) {
        EndAt(stop);
        BeginAt(terminator);
      }
    }
  };
  // The blanks and line feeds of the block from `at` (plain bytes only), passed with their lines;
  // returns where the next other byte or the block's end is.
  static size_t SSkipBlanks(const uint8_t* block, size_t at, size_t end, TLinePlace& line);
  // Whether a plain decimal number of at most `digits` digits, with an optional minus sign, is at
  // `at` in the block and ends as a word does there (see WordEndsAt): its value, its end and the
  // blank or delimiter after it.
  static bool SScanDecimal(const uint8_t* block, size_t at, size_t end, size_t digits,
                           int64_t& value, size_t& stop, size_t& terminator);
  // The UTF-16 units of the block's bytes from `from` to `to`.
  int64_t UnitsBetween(size_t from, size_t to) const;
  // The units of the current line taken so far (all of it once its line end is taken).
  int64_t Column() const;
  [[noreturn]] void ThrowSyntax(const TString& detail);
  // Writes the pending output to the device (or drops it when no encoding is set).
  void WriteOut();
  // WriteOut once the pending output has grown to a block.
  void WriteOutWhenFull() {
    if (mOutUsed >= KOutBlock) {
      WriteOut();
    }
  }
  // Appends one unit (or, with the next, a surrogate pair) in the encoding to the pending output;
  // a line feed becomes backslash and "n".
  void AppendUnit(char16_t unit);
  void AppendUnits(std::u16string_view units);
  // Appends ASCII text (no line feeds) in the encoding.
  void AppendAscii(std::string_view text) {
    if (mEncoding == KEncodingUtf16) {
      AppendAsciiAsUtf16(text);
      return;
    }
    std::memcpy(OutRoom(text.size()), text.data(), text.size());
    mOutUsed += text.size();
  }
  void AppendAsciiAsUtf16(std::string_view text);
  // Appends the text in quotes in UTF-8 when every unit is printable ASCII other than a quote or
  // a backslash; false (nothing appended) for any other.
  bool AppendPlainQuoted(std::u16string_view units);
  // The pending output with room for `more` bytes after it, where the next bytes go.
  char* OutRoom(size_t more) {
    if (mOutCapacity - mOutUsed < more) {
      GrowOut(more);
    }
    return mOut.get() + mOutUsed;
  }
  void GrowOut(size_t more);
  // Appends the decimal text of an integer, or the number text of a float or double.
  void AppendInteger(int64_t value);
  void AppendNumber(double value);
  void AppendNumber(float value);
  // The spaces of the indentation of the depth.
  size_t IndentationSpaces() const { return static_cast<size_t>(std::max(GetDepth(), 0)) * 2; }
  // Whether the class id was found storable (SIsStorableClassId), found now or kept from before.
  bool IsStorableClass(const TClassId& value);
  // Appends the indentation of the depth, the device's line end, and the text of a class id.
  void AppendIndentation();
  void AppendLineEnd();
  void AppendClassId(const TClassId& value);
  // BeginBody and EndBody, to the pending output.
  void AppendBodyStart();
  void AppendBodyEnd();
  void ResetReading();

  // The token in the UTF-8 form of each unit, and whether all its units are ASCII.
  std::string mToken;
  bool mTokenAscii = true;
  // The units of a text being decoded (a line, a token that is not ASCII).
  std::u16string mUnits;
  char16_t mPendingDelimiter = 0;
  bool mTokenReady = false;
  bool mTokenQuoted = false;
  bool mDelimiterPending = false;
  int32_t mEncoding = KEncodingNotSet;
  TLinePlace mLine;
  // A carriage return was the last unit taken: a line feed right after it ends no other line.
  bool mAfterCarriageReturn = false;
  // A character decoded ahead (the second unit of a pair).
  char16_t mDecodedAhead = 0;
  bool mHasDecodedAhead = false;
  bool mListIds = true;
  // The output of one write, in the encoding, kept so that writing allocates once.
  std::unique_ptr<char[]> mOut;
  size_t mOutUsed = 0;
  size_t mOutCapacity = 0;
  // The pending output that is written out within a write of many lines.
  static constexpr size_t KOutBlock = 65536;
  // The device's line end.
  std::array<char, 4> mLineEnd{};
  size_t mLineEndLength = 0;
  // Class ids found storable, each in the slot its id and its name's buffer give (a name that
  // shares its buffer with a kept one is that text: shared buffers do not change).
  std::array<TClassId, 32> mStorableClasses;
  // The classes ReadClassId read last, with the tokens they were read from, each in the slot its
  // token gives (a document's class names repeat).
  template <class TValue> struct TKeptToken {
    std::string token;
    TValue value;
  };
  std::array<TKeptToken<TClassId>, 64> mReadClasses;
  // The read-ahead block, in UTF-8 (UTF-16 input converted), its filled end and the read
  // position; in UTF-16, the bytes read from the device and an odd byte left over from them.
  std::unique_ptr<uint8_t[]> mBlock;
  size_t mBlockEnd = 0;
  size_t mAt = 0;
  std::unique_ptr<uint8_t[]> mDeviceBytes;
  uint8_t mOddByte = 0;
  bool mHasOddByte = false;
  // The member names ReadMemberHead read last, kept as the classes are.
  std::array<TKeptToken<TString>, 64> mReadNames;
  // The texts HeadText gave, each in the slot the names' buffers give (a name that shares its
  // buffer with a kept one is that text: shared buffers do not change).
  struct TKnownHead {
    TClassId type;
    bool withName = false;
    TString name;
    std::string text;
  };
  std::array<TKnownHead, 64> mKnownHeads;
};

extern template class TTypedStream<ATextStream>;

} // namespace kestrix
