// TXmlParser: the event-driven XML reader of the document layer. A subclass overrides the
// callbacks it needs (elements, character data, errors); Parse turns the source device's bytes
// into those callbacks, ending with at most one OnError. Hostile documents end in an error.
//
//   class TCounter : public TXmlParser {
//     void OnStartElement(TXmlStringRef name, TXmlAttributeList) override { ++mElements; }
//   };
//   parser->SetSource(device);
//   parser->Parse();
//
// Parsers are shared objects (counted references) that serve one document and hold their device.
// Thread-safety: none; the callbacks run inside Parse. Buffers and errors: documents/design.md.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/streamdevice.h"

namespace kestrix {

class TXmlParser;

// UTF-8 bytes of a name or a text: not 0-terminated for character data.
struct TXmlStringRef {
  const char* text = "";
  int32_t length = 0;

  // The bytes as UTF-8 text.
  TString ToText() const { return TString::FromUtf8N(text, length); }
  // Whether the bytes are exactly the ASCII text.
  bool Equals(const char* ascii) const;
};

// Expat's attribute array as it comes (name 0, value 0, name 1, ..., a null name) and the number
// of complete (name, value) pairs in it.
struct TXmlAttributeList {
  int32_t count = 0;
  const char** pairs = nullptr;

  TXmlStringRef Name(int32_t index) const;
  TXmlStringRef Value(int32_t index) const;
};

// The binding of a parser to the XML library. Owned by its parser; used on the parser's thread.
class TExpatStub : public TForgetable {
public:
  // Runs the whole parse of the source, reporting to the owner.
  virtual void Parse(AStreamDevice* source) = 0;
  // Ends the parse from a callback without a report.
  virtual void Stop() = 0;
  // Ends the parse from a callback; the message is reported when the parse loop returns.
  virtual void StopWithError(const TString& message) = 0;
  // The library's current line (from 1) and column (from 0); 0, 0 outside a parse.
  virtual void GetCurrentPosition(int32_t& line, int32_t& column) = 0;
  // The block size of later parses (at least 1 byte).
  virtual void SetBufferSize(int32_t bytes) = 0;
  // Switches one handler group (see TXmlParser::EHandlerKind) for later parses.
  virtual void EnableHandler(int32_t kind, bool on) = 0;
  // The most bytes later parses take from the source (negative: no limit), and the message of a
  // source that gives more.
  virtual void SetSourceLimit(int64_t bytes, const TString& refusal) = 0;
};

class TXmlParser : public TListable {
public:
  // The handler groups of EnableHandler.
  enum EHandlerKind : int32_t {
    KNamespaceDeclarations = 0, // also makes the parse namespace-aware
    KDoctypeDeclarations = 1,
    KComments = 2,
    KElements = 3,
    KCharacterData = 4,
    KProcessingInstructions = 5,
    KCdataSections = 6,
  };
  // The bytes read from the source per block. The library scans an unfinished token again with
  // every block it is fed, so while a token longer than this waits, the next block is as long as
  // what waits: one long token (an 8 MB attribute) costs time linear in its length.
  static constexpr int32_t KDefaultBlockSize = 65536;
  // The code of the parser's own errors (expat's codes pass through).
  static constexpr int32_t KOwnErrorCode = -1;

  // A parser without a source; elements and character data on, the other groups off.
  TXmlParser();
  // The same, reading the source.
  explicit TXmlParser(AStreamDevice* source);
  ~TXmlParser() override;
  TXmlParser(const TXmlParser&) = delete;
  TXmlParser& operator=(const TXmlParser&) = delete;

  // A plain parser whose callbacks do nothing.
  static TPtr<TXmlParser> SCreate();

  // Replaces the source (the new reference is taken before the old one is dropped).
  virtual void SetSource(AStreamDevice* source);
  // The source, not counted.
  virtual AStreamDevice* GetSource() const { return mSource.Get(); }
  // Expat's current line (from 1) and column (from 0).
  virtual void GetCurrentPosition(int32_t& line, int32_t& column);
  // Runs the whole parse of the source; errors arrive at OnError, never as exceptions.
  virtual void Parse();
  // Ends the parse from inside a callback without any report.
  virtual void Stop();
  // Ends the parse from inside a callback; OnError receives code -1 and the message with the
  // position. A later call in the same parse replaces the message.
  virtual void StopWithError(const TString& message);

  // Callbacks; they all do nothing here.
  virtual void OnStartDocument() {}
  virtual void OnEndDocument() {}
  virtual void OnError(int32_t code, const TString& text);
  virtual void OnStartElement(TXmlStringRef name, TXmlAttributeList attributes);
  virtual void OnEndElement(TXmlStringRef name);
  // Only for a non-empty run, cut at the first 0 byte in it.
  virtual void OnCharacterData(TXmlStringRef text);
  virtual void OnProcessingInstruction(TXmlStringRef target, TXmlStringRef data);
  virtual void OnComment(TXmlStringRef text);
  virtual void OnStartCdataSection() {}
  virtual void OnEndCdataSection() {}
  virtual void OnStartNamespaceDecl(TXmlStringRef prefix, TXmlStringRef uri);
  virtual void OnEndNamespaceDecl(TXmlStringRef prefix);
  virtual void OnStartDoctypeDecl(TXmlStringRef name, TXmlStringRef systemId,
                                  TXmlStringRef publicId, bool hasInternalSubset);
  virtual void OnEndDoctypeDecl() {}

  // Switches one handler group (EHandlerKind) before Parse; other kinds are ignored.
  void EnableHandler(int32_t kind, bool on);
  // The number of bytes read from the source per block (KDefaultBlockSize unless changed; at
  // least 1); blocks grow while a longer token waits (see KDefaultBlockSize).
  void SetBufferSize(int32_t bytes);
  // The most bytes the parse takes from the source: a source that gives more ends the parse with
  // the parser's own error, the refusal. Negative (the default): no limit.
  void SetSourceLimit(int64_t bytes, const TString& refusal);
  // Switches elements and character data on and every other group off, as the document
  // readers do.
  void EnableElementsAndCharacterDataOnly();

  // Helpers of the readers; their failures are TExceptions with the English message, which the
  // callback adapters turn into the parse's error report.
  // Throws the message.
  [[noreturn]] static void SFail(const TString& message);
  // The name as text; a byte of 128 or more fails ("Non-Ascii characters in XML
  // element/attribute names are not supported").
  static TString SAsciiName(TXmlStringRef name);
  // A tag with "." followed by digits becomes the indexed name "name[digits]"; a tag without "."
  // stays; anything else after the "." fails with "Illegal tag format `tag'".
  static TString STagToMemberName(const TString& tag);
  // Whether the text is only spaces, tabs, line feeds and carriage returns.
  static bool SIsWhitespace(TXmlStringRef text);

private:
  TPtr<AStreamDevice> mSource;
  TPtr<TExpatStub> mStub;
};

} // namespace kestrix
