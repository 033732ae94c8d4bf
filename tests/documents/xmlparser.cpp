// The XML parser base: callbacks in document order whatever the block size, the stops from a
// callback, expat's own errors, exceptions of every kind in a callback, a failing source, and
// hostile documents (entity amplification, external entities) ending in an error.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <expat.h>

#include "core/exception.h"
#include "core/localizedtext.h"
#include "core/ptr.h"
#include "documents/xmlparser.h"
#include "environment/memorydevice.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// A memory device over a copy of the text.
class TTextSource {
public:
  // The device is given a pointer to mText and not to the caller's string, so a caller may pass a
  // temporary. A copy of this object would have a device still pointing at the text of the first.
  explicit TTextSource(std::string text) : mText(std::move(text)) {
    mDevice = ARawMemory::SCreate();
    mDevice->SetReadOnlyBlock(mText.data(), static_cast<int64_t>(mText.size()));
    mDevice->Open(AStreamDevice::KRead);
  }
  AStreamDevice* Get() const { return mDevice.Get(); }

private:
  // Declared before the device and therefore destroyed after it, so the block outlives its reader.
  std::string mText;
  TPtr<ARawMemory> mDevice;
};

// What a test does from inside a callback when the element of that name starts.
enum class EAction { None, Stop, StopWithError, ThrowTException, ThrowRuntimeError, ThrowInt };

// Records every callback as a line of text.
class TRecorder : public TXmlParser {
public:
  std::vector<std::string> events;
  std::string actionElement;
  // Taken when the start tag of actionElement arrives; with the default None the parse just goes
  // on.
  EAction action = EAction::None;

  void OnStartDocument() override { events.push_back("start-document"); }
  void OnEndDocument() override { events.push_back("end-document"); }
  // Expat's errors come with expat's own code, and the other failures in these tests with -1.
  void OnError(int32_t code, const TString& text) override {
    events.push_back("error " + std::to_string(code) + " " + text.ToUtf8StdString());
  }
  void OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) override {
    std::string line = "<" + std::string(name.text, name.length);
    for (int32_t i = 0; i < attributes.count; ++i) {
      line += " " + attributes.Name(i).ToText().ToUtf8StdString() + "=" +
              attributes.Value(i).ToText().ToUtf8StdString();
    }
    // Recorded before Act, so the element that stops the parse is still in the list and the report
    // follows it.
    events.push_back(line);
    if (name.Equals(actionElement.c_str())) {
      Act();
    }
  }
  void OnEndElement(TXmlStringRef name) override {
    events.push_back("</" + std::string(name.text, name.length));
  }
  void OnCharacterData(TXmlStringRef text) override {
    // Runs may arrive in pieces (block ends, entities): join neighbouring ones.
    const std::string piece(text.text, text.length);
    // The search from position 0 tests for the prefix "text ". Without the joining, a block size
    // of 1 would give many small events and the expected list would depend on the block size.
    if (!events.empty() && events.back().rfind("text ", 0) == 0) {
      events.back() += piece;
    } else {
      events.push_back("text " + piece);
    }
  }
  void OnComment(TXmlStringRef text) override {
    events.push_back("comment " + std::string(text.text, text.length));
  }
  void OnProcessingInstruction(TXmlStringRef target, TXmlStringRef) override {
    events.push_back("pi " + std::string(target.text, target.length));
  }

private:
  void Act() {
    switch (action) {
    case EAction::None:
      return;
    case EAction::Stop:
      Stop();
      return;
    case EAction::StopWithError:
      // Two calls in a row: the report must carry the text of the second one, "Bad element".
      StopWithError(TString("first"));
      StopWithError(TString("Bad element"));
      return;
    case EAction::ThrowTException:
      throw TException(TLocalizedText(TString("Thrown `here'"), KRawText));
    case EAction::ThrowRuntimeError:
      throw std::runtime_error("runtime failure");
    case EAction::ThrowInt:
      // An int is no exception class, so no text can be taken from it and the report falls back to
      // a fixed sentence.
      throw 42;
    }
  }
};

// The source is a local that outlives the parse, and the events are copied out before the parser
// goes. An empty actionElement matches no element, as XML names are not empty.
std::vector<std::string> ParseText(const std::string& text, int32_t blockSize = 1024,
                                   const std::string& actionElement = "",
                                   EAction action = EAction::None) {
  TTextSource source(text);
  TPtr<TRecorder> parser = new TRecorder;
  parser->actionElement = actionElement;
  parser->action = action;
  parser->SetBufferSize(blockSize);
  parser->SetSource(source.Get());
  parser->Parse();
  return parser->events;
}

// Small blocks cut this text in awkward places: between CR and LF, inside an entity such as &amp;
// and between the two bytes of é.
const char* const KDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                              "<Root a=\"1\" b=\"x&amp;y\">\r\n"
                              "\t<!-- note --><?target data?>\r\n"
                              "\t<Child>caf\xC3\xA9 &lt;</Child>\r\n"
                              "\t<Empty />\r\n"
                              "</Root>\r\n";

// The comment and the instruction are switched off and leave no event, so the blanks before and
// after them join into the one run "\n\t\n\t". The line end after </Root> lies outside the root
// element and is no character data.
TEST(XmlParser, CallbacksComeInDocumentOrderWhateverTheBlockSize) {
  // Whitespace between elements arrives as character data; line ends are normalised by XML.
  const std::vector<std::string> expected = {
      "start-document", "<Root a=1 b=x&y", "text \n\t\n\t", "<Child",  "text caf\xC3\xA9 <",
      "</Child",        "text \n\t",       "<Empty",        "</Empty", "text \n",
      "</Root",         "end-document"};
  // From one byte at a time to a block that holds the whole document.
  for (const int32_t blockSize : {1, 7, 1024, 65536}) {
    SCOPED_TRACE(blockSize);
    EXPECT_EQ(ParseText(KDocument, blockSize), expected);
  }
}

TEST(XmlParser, CommentsAndInstructionsReachTheirCallbacksOnlyWhenSwitchedOn) {
  TTextSource source(KDocument);
  TPtr<TRecorder> parser = new TRecorder;
  parser->EnableHandler(TXmlParser::KComments, true);
  parser->EnableHandler(TXmlParser::KProcessingInstructions, true);
  // A number that names no handler must change nothing.
  parser->EnableHandler(99, true); // ignored
  parser->SetSource(source.Get());
  parser->Parse();
  // The second space belongs to the comment itself, which reads " note ".
  EXPECT_NE(std::find(parser->events.begin(), parser->events.end(), "comment  note "),
            parser->events.end());
  EXPECT_NE(std::find(parser->events.begin(), parser->events.end(), "pi target"),
            parser->events.end());

  // The same document through a parser with its default settings, where neither callback may come.
  for (const std::string& e : ParseText(KDocument)) {
    EXPECT_NE(e.rfind("comment", 0), 0u) << e;
    EXPECT_NE(e.rfind("pi", 0), 0u) << e;
  }
}

TEST(XmlParser, ExpatErrorsKeepTheirCodeAndText) {
  // Lines count from 1 and columns from 0. In "<b></a>" the end tag starts at column 3 and the
  // report points at its name, column 5; the second x in the duplicate case stands at column 9.
  struct {
    const char* text;
    int32_t code;
    const char* report;
  } cases[] = {
      {"", XML_ERROR_NO_ELEMENTS, "no element found (at line 1, column 0)"},
      {"<a>\n<b></a>", XML_ERROR_TAG_MISMATCH, "mismatched tag (at line 2, column 5)"},
      {"<a>\n  <b>", XML_ERROR_NO_ELEMENTS, "no element found (at line 2, column 5)"},
      {"<a x='1' x='2'/>", XML_ERROR_DUPLICATE_ATTRIBUTE,
       "duplicate attribute (at line 1, column 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> events = ParseText(c.text);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "error " + std::to_string(c.code) + " " + c.report);
    // One failure must give one report, with no end of document after it.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("error", 0) == 0; }),
              1);
    EXPECT_EQ(std::find(events.begin(), events.end(), "end-document"), events.end());
  }
}

TEST(XmlParser, StopsFromACallbackEndTheParse) {
  const std::string text = "<a>\n  <b><c/></b>\n  <d/>\n</a>";
  struct {
    EAction action;
    const char* report; // null: no report
  } cases[] = {
      {EAction::Stop, nullptr},
      {EAction::StopWithError, "error -1 Bad element (at line 2, column 2)"},
      {EAction::ThrowTException, "error -1 Thrown `here' (at line 2, column 2)"},
      {EAction::ThrowRuntimeError, "error -1 runtime failure (at line 2, column 2)"},
      {EAction::ThrowInt, "error -1 Unknown exception in an XML callback (at line 2, column 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    // Though the rest of the text lies in the same block, nothing of it may arrive after the stop.
    // A plain Stop ends without a report and without an end of document.
    std::vector<std::string> expected = {"start-document", "<a", "text \n  ", "<b"};
    if (c.report != nullptr) {
      expected.push_back(c.report);
    }
    EXPECT_EQ(ParseText(text, 1024, "b", c.action), expected);
  }
}

// A device whose reads fail after the first block.
class TFailingSource : public LRawMemory {
public:
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override {
    // The count goes up on the left of the && and therefore at each read, whether or not mThrow is
    // set. Read 1 passes on to the base class; read 2 throws or returns false.
    if (++mReads > 1 && mThrow) {
      TException::SThrow(TLocalizedText(TString("Input/output error on the disk"), KRawText));
    }
    if (mReads > 1) {
      return false;
    }
    return LRawMemory::ReadRaw(buffer, count, actual);
  }

  bool mThrow = false;

private:
  int32_t mReads = 0;
};

TEST(XmlParser, AFailedReadEndsTheParseAfterTheBytesAlreadyRead) {
  // The first block of 10 bytes is "<a><b/>" and three of the blanks, so both elements are
  // reported before the second read fails, and the error stands at column 10.
  const std::string text = "<a><b/>" + std::string(100, ' ') + "</a>";
  TPtr<TFailingSource> source = new TFailingSource;
  // The device reads from this string, which has to stay alive and unchanged during both parses.
  source->SetReadOnlyBlock(text.data(), static_cast<int64_t>(text.size()));
  source->Open(AStreamDevice::KRead);
  TPtr<TRecorder> parser = new TRecorder;
  parser->SetBufferSize(10);
  parser->SetSource(source.Get());
  parser->Parse();
  ASSERT_GE(parser->events.size(), 3u);
  EXPECT_EQ(parser->events[1], "<a");
  EXPECT_EQ(parser->events[2], "<b");
  EXPECT_EQ(parser->events.back(), "error -1 Parse error (IO error) (at line 1, column 10)");

  // A parser without a source reports the same IO error, at column 0 because nothing was read.
  TPtr<TRecorder> withoutSource = new TRecorder;
  withoutSource->Parse();
  EXPECT_EQ(withoutSource->events.back(), "error -1 Parse error (IO error) (at line 1, column 0)");

  // A device that throws says why, and the report keeps it.
  TPtr<TFailingSource> throwing = new TFailingSource;
  // Has to be set before the parse, as the second read looks at it.
  throwing->mThrow = true;
  throwing->SetReadOnlyBlock(text.data(), static_cast<int64_t>(text.size()));
  throwing->Open(AStreamDevice::KRead);
  TPtr<TRecorder> told = new TRecorder;
  told->SetBufferSize(10);
  told->SetSource(throwing.Get());
  told->Parse();
  EXPECT_EQ(
      told->events.back(),
      "error -1 Parse error (IO error: Input/output error on the disk) (at line 1, column 10)");
}

TEST(XmlParser, HostileEntitiesEndInAnErrorWithoutReadingOtherFiles) {
  test::TempFolder folder;
  const std::string secret = folder / "secret.txt";
  {
    FILE* f = std::fopen(secret.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("SECRET-CONTENT", f);
    std::fclose(f);
  }
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
  // Each entity holds ten of the one before, so lol9 stands for a thousand million times "lol",
  // about 3 GB from less than 1 KB of text. The parse must end in an error instead of expanding
  // it.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      laughs += "&lol" + std::to_string(i - 1) + ";";
    }
    laughs += "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>\n";
  // The entity names a file that does exist and can be read, so the test fails if its contents are
  // ever fetched.
  const std::string external =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY e SYSTEM \"file://" + secret +
      "\">\n]>\n<r>&e;</r>\n";
  // Here e is declared nowhere. Since the document names an external type that is not read, XML
  // does not make the undeclared entity an error.
  const std::string externalDtd =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file://" + secret + "\">\n<r>&e;</r>\n";
  // An external document type is not read at all; its undeclared entity is skipped.
  const struct {
    const std::string& text;
    bool error;
  } cases[] = {{laughs, true}, {external, true}, {externalDtd, false}};
  for (const auto& c : cases) {
    const std::vector<std::string> events = ParseText(c.text, 1024);
    ASSERT_FALSE(events.empty());
    if (c.error) {
      EXPECT_EQ(events.back().rfind("error ", 0), 0u) << events.back();
    }
    // Looks through all events, the error text included, for the file's contents.
    for (const std::string& e : events) {
      EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    }
  }
}

} // namespace
} // namespace kestrix
