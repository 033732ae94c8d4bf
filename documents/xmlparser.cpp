// The expat binding of TXmlParser: LExpatStub owns the expat parser, registers the adapters of the
// switched-on handler groups and runs the read-and-parse loop over the source device.
#include "documents/xmlparser.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <expat.h>

#include "core/exception.h"
#include "core/format.h"
#include "core/localizedtext.h"

// The parser hands UTF-8 bytes to its callbacks; an expat built for UTF-16 would hand it units.
#ifdef XML_UNICODE
#error "expat must be built with XML_Char = char (UTF-8)"
#endif
// Reads a source device block by block into expat and passes expat's events on as calls to the
// On... methods of TXmlParser. TXmlParser holds the source and forwards its settings to an
// LExpatStub, which creates a new expat parser for each Parse, so handler switches take effect
// with the next Parse. Static adapters convert expat's arguments and reach the owner through Call,
// which turns an exception into a stop. A parse that runs to its end finishes with OnEndDocument,
// a failed one with OnError, and one ended by Stop with neither.
static_assert(sizeof(XML_Char) == 1);

namespace kestrix {

// The lengths are compared first, so memcmp stays inside both texts; the referenced text need not
// end in a zero byte.
bool TXmlStringRef::Equals(const char* ascii) const {
  const size_t size = std::strlen(ascii);
  return size == static_cast<size_t>(length) && std::memcmp(text, ascii, size) == 0;
}

namespace {

// Refers to the caller's characters without copying them, so a ref made from a callback argument
// is good only during that callback. Null, which expat passes for an absent prefix or system id,
// gives a default ref.
TXmlStringRef NameRef(const char* text) {
  if (text == nullptr) {
    return {};
  }
  return {text, static_cast<int32_t>(std::min<size_t>(std::strlen(text), INT32_MAX))};
}

// Expat's counters can be wider than 32 bits; larger values stay at INT32_MAX instead of turning
// negative.
int32_t ClampToInt32(XML_Size value) {
  return static_cast<int32_t>(std::min<XML_Size>(value, INT32_MAX));
}

// Serves one TXmlParser. The expat parser lives from CreateParser until the next CreateParser or
// the destructor, so the position can still be asked for after a parse has ended.
class LExpatStub final : public TExpatStub {
public:
  explicit LExpatStub(TXmlParser* owner) : mOwner(owner) {}
  ~LExpatStub() override { FreeParser(); }

  void Parse(AStreamDevice* source) override;
  void Stop() override;
  void StopWithError(const TString& message) override;
  void GetCurrentPosition(int32_t& line, int32_t& column) override;
  // At least 1: a block of 0 could only yield a count of 0, which Parse takes for the end of the
  // document.
  void SetBufferSize(int32_t bytes) override { mBlockSize = std::max(bytes, 1); }
  void SetSourceLimit(int64_t bytes, const TString& refusal) override {
    mSourceLimit = bytes;
    mSourceRefusal = refusal;
  }
  void EnableHandler(int32_t kind, bool on) override;

private:
  // Creates the expat parser and registers the adapters of the switched-on groups.
  bool CreateParser();
  void FreeParser();
  // The single report of a parse: the message with the position, through the owner's OnError.
  void Report(int32_t code, const TString& message, int32_t line, int32_t column);
  // The same at expat's current position.
  void Report(int32_t code, const TString& message);
  // The size of the next block after `taken` bytes: expat scans an unfinished token again with
  // every block it is fed, so a block as long as the bytes still waiting in a token (at least the
  // set size, at most KLargestBlock) keeps the scans of one long token linear in its length.
  int32_t NextBlockSize(int64_t taken) const;

  // 256 * 2^20 = 268435456 bytes, which fits the int32_t that NextBlockSize returns.
  static constexpr int64_t KLargestBlock = int64_t{256} << 20;
  // Stops expat from inside an adapter after an exception; the exception's message is reported.
  void StopAfterException();

  // Runs a callback of the owner, turning every exception into StopWithError: nothing may cross
  // expat's C frames.
  template <class F> static void Call(void* userData, F&& callback) {
    auto* stub = static_cast<LExpatStub*>(userData);
    // When the owner is gone the event is dropped and the parse goes on without a receiver.
    TXmlParser* owner = stub->mOwner.Get();
    if (owner == nullptr) {
      return;
    }
    try {
      callback(*owner);
    } catch (...) {
      stub->StopAfterException();
    }
  }

  static void XMLCALL SStartElement(void* data, const XML_Char* name, const XML_Char** atts);
  static void XMLCALL SEndElement(void* data, const XML_Char* name);
  static void XMLCALL SCharacterData(void* data, const XML_Char* text, int length);
  static void XMLCALL SProcessingInstruction(void* data, const XML_Char* target,
                                             const XML_Char* text);
  static void XMLCALL SStartCdata(void* data);
  static void XMLCALL SEndCdata(void* data);
  static void XMLCALL SStartNamespace(void* data, const XML_Char* prefix, const XML_Char* uri);
  static void XMLCALL SEndNamespace(void* data, const XML_Char* prefix);
  static void XMLCALL SStartDoctype(void* data, const XML_Char* name, const XML_Char* systemId,
                                    const XML_Char* publicId, int hasInternalSubset);
  static void XMLCALL SEndDoctype(void* data);
  static void XMLCALL SComment(void* data, const XML_Char* text);
  // Refuses every external entity: a document never makes the parser open another file.
  static int XMLCALL SExternalEntity(XML_Parser parser, const XML_Char* context,
                                     const XML_Char* base, const XML_Char* systemId,
                                     const XML_Char* publicId);

  XML_Parser mParser = nullptr;
  // The stub is held by its owner, so it only observes it.
  TWeakPtr<TXmlParser> mOwner;
  bool mElements = true;
  bool mCharacterData = true;
  bool mNamespaces = false;
  bool mDoctype = false;
  bool mComments = false;
  bool mProcessingInstructions = false;
  bool mCdata = false;
  // Used only with namespaces on: expat then joins URI and local name with it, so "urn:x" and "a"
  // arrive as "urn:x:a".
  char mNamespaceSeparator = ':';
  int32_t mBlockSize = TXmlParser::KDefaultBlockSize;
  // A negative value means no limit; 0 would refuse the first byte.
  int64_t mSourceLimit = -1;
  TString mSourceRefusal;
  // Carries the message from the callback out through expat to Parse, which reports it once expat
  // has returned.
  TString mStopMessage;
  // Where StopWithError was called: the start of the event whose callback stopped the parse.
  int32_t mStopLine = 0;
  int32_t mStopColumn = 0;
  // Tells Stop from StopWithError, since expat answers both with XML_ERROR_ABORTED.
  bool mQuietStop = false;
};

// Only sets flags, which CreateParser reads; a parser already running keeps the handlers it was
// given. Unknown kinds are ignored.
void LExpatStub::EnableHandler(int32_t kind, bool on) {
  switch (kind) {
  case TXmlParser::KNamespaceDeclarations:
    mNamespaces = on;
    break;
  case TXmlParser::KDoctypeDeclarations:
    mDoctype = on;
    break;
  case TXmlParser::KComments:
    mComments = on;
    break;
  case TXmlParser::KElements:
    mElements = on;
    break;
  case TXmlParser::KCharacterData:
    mCharacterData = on;
    break;
  case TXmlParser::KProcessingInstructions:
    mProcessingInstructions = on;
    break;
  case TXmlParser::KCdataSections:
    mCdata = on;
    break;
  default:
    break;
  }
}

void LExpatStub::FreeParser() {
  if (mParser != nullptr) {
    XML_ParserFree(mParser);
    // Stop, StopWithError and GetCurrentPosition take null as "no parser" and must not see a freed
    // one.
    mParser = nullptr;
  }
}

bool LExpatStub::CreateParser() {
  FreeParser();
  // Naming the encoding here makes expat use UTF-8 whatever the document's own declaration says.
  mParser =
      mNamespaces ? XML_ParserCreateNS("UTF-8", mNamespaceSeparator) : XML_ParserCreate("UTF-8");
  if (mParser == nullptr) {
    return false;
  }
  // Must be the stub itself, because Call casts the user data back to LExpatStub.
  XML_SetUserData(mParser, this);
  if (mElements) {
    XML_SetElementHandler(mParser, &SStartElement, &SEndElement);
  }
  if (mCharacterData) {
    XML_SetCharacterDataHandler(mParser, &SCharacterData);
  }
  if (mProcessingInstructions) {
    XML_SetProcessingInstructionHandler(mParser, &SProcessingInstruction);
  }
  if (mCdata) {
    XML_SetCdataSectionHandler(mParser, &SStartCdata, &SEndCdata);
  }
  if (mNamespaces) {
    XML_SetNamespaceDeclHandler(mParser, &SStartNamespace, &SEndNamespace);
  }
  if (mDoctype) {
    XML_SetDoctypeDeclHandler(mParser, &SStartDoctype, &SEndDoctype);
  }
  if (mComments) {
    XML_SetCommentHandler(mParser, &SComment);
  }
  // Keeps expat from asking for an external DTD subset or external parameter entities.
  XML_SetParamEntityParsing(mParser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(mParser, &SExternalEntity);
  return true;
}

void LExpatStub::Parse(AStreamDevice* source) {
  // Clears what a former parse left behind; the source limit and its message are settings and
  // stay.
  mStopMessage = TString();
  mQuietStop = false;
  if (!CreateParser()) {
    Report(TXmlParser::KOwnErrorCode, TString("Internal error (out of memory)"));
    return;
  }
  if (TXmlParser* owner = mOwner.Get()) {
    owner->OnStartDocument();
  }
  int64_t taken = 0;
  int32_t block = mBlockSize;
  for (;;) {
    // The device reads straight into expat's own buffer. It has to be requested anew each round,
    // as the pointer is not valid beyond the parse call that consumes it.
    void* buffer = XML_GetBuffer(mParser, block);
    if (buffer == nullptr) {
      Report(TXmlParser::KOwnErrorCode, TString("Internal error (out of memory)"));
      return;
    }
    int32_t count = 0;
    bool sound = false;
    TString cause;
    try {
      // A missing source leaves `sound` false and is reported like a failed read, without a cause.
      sound = source != nullptr && source->Read(buffer, block, &count);
    } catch (const TException& error) {
      cause = TString(": ") + error.GetMessage();
    } catch (const std::exception& error) {
      cause = TString(": ") + TString::FromUtf8(error.what());
    }
    // A count above the block size would make expat parse bytes beyond the buffer it provided. An
    // exception's message is put inside the brackets, as in "Parse error (IO error: no disk)".
    if (!sound || count < 0 || count > block) {
      Report(TXmlParser::KOwnErrorCode, TString("Parse error (IO error") + cause + ")");
      return;
    }
    taken += count;
    // Checked before the block is parsed, so none of the block that crosses the limit reaches
    // expat. With a limit of 100 and blocks of 64, the second block makes 128 and is refused;
    // exactly 100 passes.
    if (mSourceLimit >= 0 && taken > mSourceLimit) {
      Report(TXmlParser::KOwnErrorCode, mSourceRefusal);
      return;
    }
    // An empty read is fed as the final block. Expat then checks that the document is complete, so
    // an unclosed element fails here and not silently.
    if (XML_ParseBuffer(mParser, count, count == 0) != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(mParser);
      if (code != XML_ERROR_ABORTED) {
        Report(static_cast<int32_t>(code), TString(XML_ErrorString(code)));
      } else if (!mQuietStop) {
        // Uses the position saved by StopWithError, not the one expat stands at after returning.
        Report(TXmlParser::KOwnErrorCode, mStopMessage, mStopLine, mStopColumn);
      }
      return;
    }
    // Reached only when the final block parsed without error, so OnEndDocument implies a complete
    // document.
    if (count == 0) {
      if (TXmlParser* owner = mOwner.Get()) {
        owner->OnEndDocument();
      }
      return;
    }
    block = NextBlockSize(taken);
  }
}

int32_t LExpatStub::NextBlockSize(int64_t taken) const {
  const XML_Index parsed = XML_GetCurrentByteIndex(mParser);
  // With a set size of 1000, 5000 bytes taken and expat standing at byte 2000, 3000 bytes wait and
  // the next block is 3000. With 200 waiting it stays 1000. A negative index means expat has no
  // position, which also gives the set size.
  const int64_t waiting = parsed < 0 ? 0 : taken - static_cast<int64_t>(parsed);
  return static_cast<int32_t>(std::clamp<int64_t>(waiting, mBlockSize, KLargestBlock));
}

void LExpatStub::Report(int32_t code, const TString& message) {
  int32_t line = 0;
  int32_t column = 0;
  GetCurrentPosition(line, column);
  Report(code, message, line, column);
}

void LExpatStub::Report(int32_t code, const TString& message, int32_t line, int32_t column) {
  TXmlParser* owner = mOwner.Get();
  if (owner == nullptr) {
    return;
  }
  const TString text = SFormat("$1 (at line $2, column $3)")
                           .AddStringArgument(message)
                           .AddIntArgument(line)
                           .AddIntArgument(column)
                           .ToString();
  try {
    owner->OnError(code, text);
  } catch (...) {
    // The report is the parse's last word; a failing report has no one left to tell.
  }
}

// Ends the parse without any report. Before the first Parse there is nothing to stop and the call
// has no effect.
void LExpatStub::Stop() {
  if (mParser == nullptr) {
    return;
  }
  mQuietStop = true;
  // XML_FALSE makes the stop final instead of a pause. Expat may still deliver an event that was
  // already under way.
  XML_StopParser(mParser, XML_FALSE);
}

void LExpatStub::StopWithError(const TString& message) {
  if (mParser == nullptr) {
    return;
  }
  mStopMessage = message;
  // The later call decides: an error after Stop is reported after all, and Stop after an error
  // silences it.
  mQuietStop = false;
  // Taken now, while expat still stands at the event whose callback is running.
  GetCurrentPosition(mStopLine, mStopColumn);
  XML_StopParser(mParser, XML_FALSE);
}

void LExpatStub::StopAfterException() {
  try {
    // Rethrows the exception being handled to sort it by type, so this may only be called from
    // within a catch block; elsewhere it would end the program.
    throw;
  } catch (const TException& e) {
    StopWithError(e.GetMessage());
  } catch (const std::exception& e) {
    StopWithError(TString::FromUtf8(e.what()));
  } catch (...) {
    StopWithError(TString("Unknown exception in an XML callback"));
  }
}

void LExpatStub::GetCurrentPosition(int32_t& line, int32_t& column) {
  if (mParser == nullptr) {
    line = 0;
    column = 0;
    return;
  }
  // Expat counts lines from 1 but columns from 0.
  line = ClampToInt32(XML_GetCurrentLineNumber(mParser));
  column = ClampToInt32(XML_GetCurrentColumnNumber(mParser));
}

void LExpatStub::SStartElement(void* data, const XML_Char* name, const XML_Char** atts) {
  Call(data, [&](TXmlParser& owner) {
    int32_t count = 0;
    // Names and values alternate up to a null: a="1" b="2" fills atts[0] to atts[3], and atts[4]
    // is null, so the count is 2. The name is tested first, so nothing is read past that null.
    while (atts != nullptr && atts[2 * count] != nullptr && atts[2 * count + 1] != nullptr) {
      ++count;
    }
    owner.OnStartElement(NameRef(name), TXmlAttributeList{count, atts});
  });
}

void LExpatStub::SEndElement(void* data, const XML_Char* name) {
  Call(data, [&](TXmlParser& owner) { owner.OnEndElement(NameRef(name)); });
}

// Expat may split one run of text over several calls, so an owner that needs the whole has to
// collect the pieces until the next other event.
void LExpatStub::SCharacterData(void* data, const XML_Char* text, int length) {
  if (text == nullptr || length <= 0) {
    return;
  }
  const void* zero = std::memchr(text, 0, static_cast<size_t>(length));
  // Cuts at the first zero byte: five bytes with a zero at index 2 pass on two. A zero at the very
  // start leaves nothing, and no event is sent.
  const int32_t cut =
      zero == nullptr ? length : static_cast<int32_t>(static_cast<const char*>(zero) - text);
  if (cut <= 0) {
    return;
  }
  Call(data, [&](TXmlParser& owner) { owner.OnCharacterData(TXmlStringRef{text, cut}); });
}

void LExpatStub::SProcessingInstruction(void* data, const XML_Char* target, const XML_Char* text) {
  Call(data,
       [&](TXmlParser& owner) { owner.OnProcessingInstruction(NameRef(target), NameRef(text)); });
}

void LExpatStub::SStartCdata(void* data) {
  Call(data, [](TXmlParser& owner) { owner.OnStartCdataSection(); });
}

void LExpatStub::SEndCdata(void* data) {
  Call(data, [](TXmlParser& owner) { owner.OnEndCdataSection(); });
}

void LExpatStub::SStartNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
  Call(data, [&](TXmlParser& owner) { owner.OnStartNamespaceDecl(NameRef(prefix), NameRef(uri)); });
}

void LExpatStub::SEndNamespace(void* data, const XML_Char* prefix) {
  Call(data, [&](TXmlParser& owner) { owner.OnEndNamespaceDecl(NameRef(prefix)); });
}

void LExpatStub::SStartDoctype(void* data, const XML_Char* name, const XML_Char* systemId,
                               const XML_Char* publicId, int hasInternalSubset) {
  Call(data, [&](TXmlParser& owner) {
    owner.OnStartDoctypeDecl(NameRef(name), NameRef(systemId), NameRef(publicId),
                             hasInternalSubset != 0);
  });
}

void LExpatStub::SEndDoctype(void* data) {
  Call(data, [](TXmlParser& owner) { owner.OnEndDoctypeDecl(); });
}

void LExpatStub::SComment(void* data, const XML_Char* text) {
  Call(data, [&](TXmlParser& owner) { owner.OnComment(NameRef(text)); });
}

int LExpatStub::SExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
  // Makes expat fail with an error code of its own, not XML_ERROR_ABORTED, so Parse reports it
  // through OnError like a syntax error.
  return XML_STATUS_ERROR;
}

} // namespace

TXmlStringRef TXmlAttributeList::Name(int32_t index) const {
  // The index must be below the list's count; it is not checked here. Attribute 1 has its name at
  // pairs[2] and its value at pairs[3].
  return NameRef(pairs[2 * index]);
}

TXmlStringRef TXmlAttributeList::Value(int32_t index) const {
  return NameRef(pairs[2 * index + 1]);
}

TXmlParser::TXmlParser() : mStub(new LExpatStub(this)) {}

// Delegates first, so the stub exists before the source is stored.
TXmlParser::TXmlParser(AStreamDevice* source) : TXmlParser() {
  mSource = source;
}

TXmlParser::~TXmlParser() = default;

TPtr<TXmlParser> TXmlParser::SCreate() {
  return TPtr<TXmlParser>(new TXmlParser);
}

void TXmlParser::SetSource(AStreamDevice* source) {
  mSource = source;
}

void TXmlParser::GetCurrentPosition(int32_t& line, int32_t& column) {
  mStub->GetCurrentPosition(line, column);
}

void TXmlParser::Parse() {
  // The two local references keep stub and source alive if a callback releases the parser or calls
  // SetSource. A source set during a parse is therefore used by the next one.
  TPtr<TExpatStub> stub(mStub);
  TPtr<AStreamDevice> source(mSource);
  stub->Parse(source.Get());
}

void TXmlParser::Stop() {
  mStub->Stop();
}

void TXmlParser::StopWithError(const TString& message) {
  mStub->StopWithError(message);
}

// The default handlers do nothing, so a subclass overrides just the events it needs. Without an
// override of OnError a failed parse goes unnoticed.
void TXmlParser::OnError(int32_t code, const TString& text) {
  static_cast<void>(code);
  static_cast<void>(text);
}

void TXmlParser::OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) {
  static_cast<void>(name);
  static_cast<void>(attributes);
}

void TXmlParser::OnEndElement(TXmlStringRef name) {
  static_cast<void>(name);
}

void TXmlParser::OnCharacterData(TXmlStringRef text) {
  static_cast<void>(text);
}

void TXmlParser::OnProcessingInstruction(TXmlStringRef target, TXmlStringRef data) {
  static_cast<void>(target);
  static_cast<void>(data);
}

void TXmlParser::OnComment(TXmlStringRef text) {
  static_cast<void>(text);
}

void TXmlParser::OnStartNamespaceDecl(TXmlStringRef prefix, TXmlStringRef uri) {
  static_cast<void>(prefix);
  static_cast<void>(uri);
}

void TXmlParser::OnEndNamespaceDecl(TXmlStringRef prefix) {
  static_cast<void>(prefix);
}

void TXmlParser::OnStartDoctypeDecl(TXmlStringRef name, TXmlStringRef systemId,
                                    TXmlStringRef publicId, bool hasInternalSubset) {
  static_cast<void>(name);
  static_cast<void>(systemId);
  static_cast<void>(publicId);
  static_cast<void>(hasInternalSubset);
}

void TXmlParser::EnableHandler(int32_t kind, bool on) {
  mStub->EnableHandler(kind, on);
}

void TXmlParser::SetBufferSize(int32_t bytes) {
  mStub->SetBufferSize(bytes);
}

void TXmlParser::SetSourceLimit(int64_t bytes, const TString& refusal) {
  mStub->SetSourceLimit(bytes, refusal);
}

// Thrown inside an event callback, the exception is caught by Call, stops the parse and reaches
// OnError with the position added.
void TXmlParser::SFail(const TString& message) {
  throw TException(TLocalizedText(message, KRawText));
}

TString TXmlParser::SAsciiName(TXmlStringRef name) {
  for (int32_t i = 0; i < name.length; ++i) {
    // The cast matters where char is signed: bytes from 128 up would be negative and pass the
    // test. Once all are ASCII, one byte is one character.
    if (static_cast<unsigned char>(name.text[i]) >= 128) {
      SFail(TString("Non-Ascii characters in XML element/attribute names are not supported"));
    }
  }
  return TString::FromCharsN(name.text, name.length);
}

// Brackets can't occur in XML names, so an index is written after a point: "Item.12" becomes
// "Item[12]". A tag without a point is returned unchanged.
TString TXmlParser::STagToMemberName(const TString& tag) {
  const int32_t point = tag.FindChar(u'.');
  if (point < 0) {
    return tag;
  }
  const int32_t length = tag.Length();
  for (int32_t i = point + 1; i < length; ++i) {
    // Only digits may follow the first point, so "Item.x" and "Item.1.2" both fail.
    if (tag.At(i) < u'0' || tag.At(i) > u'9') {
      SFail(SFormat("Illegal tag format `$1'").AddStringArgument(tag).ToString());
    }
  }
  return tag.Substring(0, point) + "[" + tag.Substring(point + 1) + "]";
}

// Tests the four characters XML counts as white space. Empty text passes as well, since the loop
// finds nothing against it.
bool TXmlParser::SIsWhitespace(TXmlStringRef text) {
  for (int32_t i = 0; i < text.length; ++i) {
    const char c = text.text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

// Sets every group explicitly, so earlier switches don't survive. Call it before Parse, as a
// running parser keeps its handlers.
void TXmlParser::EnableElementsAndCharacterDataOnly() {
  EnableHandler(KElements, true);
  EnableHandler(KCharacterData, true);
  EnableHandler(KNamespaceDeclarations, false);
  EnableHandler(KProcessingInstructions, false);
  EnableHandler(KCdataSections, false);
  EnableHandler(KDoctypeDeclarations, false);
  EnableHandler(KComments, false);
}

} // namespace kestrix
