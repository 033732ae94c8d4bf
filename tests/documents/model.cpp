// Compound models and the class-level helpers of the readers, byte bags in both forms, and
// compounds written and read back member by member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"
#include "core/ptr.h"
#include "documents/binstream.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/storedmodels.h"
#include "documents/textstream.h"
#include "tests/documents/streamtest.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TDocumentRoom;

// A bag that gives the chunks it holds and records what it takes.
class TRecordingBag : public AByteBag {
  KESTRIX_COMPOUND_CLASS(TRecordingBag)

  void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t index,
                 int32_t byteOrder) override {
    // An entry reads index:size/enough, then "o" and the byte order. The comparison turns into 1
    // or 0, so ten bytes as chunk 0 in order 1 give "0:10/1o1", and a buffer shorter than the
    // announced size would show as /0.
    taken.push_back(std::to_string(index) + ":" + std::to_string(size) + "/" +
                    std::to_string(buffer.Count() >= static_cast<int32_t>(size)) + "o" +
                    std::to_string(byteOrder));
    // The closing chunk of size 0 is logged in taken but adds nothing to received, so received
    // compares directly with the chunks written.
    if (size > 0) {
      received.emplace_back(reinterpret_cast<const char*>(buffer.Data()), size);
    }
  }
  void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index, int32_t) override {
    // Size 0 is how the bag says that it has no more chunks. An empty bag answers so at index 0,
    // one with two chunks at index 2.
    if (index >= chunks.size()) {
      size = 0;
      return;
    }
    size = static_cast<int32_t>(chunks[index].size());
    buffer = TArray<uint8_t>::SFromElements(reinterpret_cast<const uint8_t*>(chunks[index].data()),
                                            size);
  }

  std::vector<std::string> chunks;
  std::vector<std::string> taken;
  std::vector<std::string> received;
};

// A compound with members of three kinds, one not saved, and a byte bag.
class TRecord : public ACompound {
  KESTRIX_COMPOUND_CLASS(TRecord)
  static void SInitClass();

  // The bag has to be attached here because Bag() dereferences the member's object without a
  // check, both when a test fills the chunks and when it looks at what was read.
  TRecord() {
    BindMemberDescriptors();
    mpBag.Attach(SMakeCompound<TRecordingBag>().Get());
  }
  // The cast is unchecked. It relies on the constructor attaching a TRecordingBag and on
  // SInitClass registering the member with the class id "RecordingBag".
  TRecordingBag& Bag() { return *static_cast<TRecordingBag*>(mpBag.GetObject()); }

  int32_t mSize = 0;
  TString mLabel;
  int32_t mScratch = 0;
  AMemberBase mpBag;
};

// The record is registered under the C++ name with its leading T, but class ids and SFindByName
// use the name without it: "RecordingBag" here, "Record" for the next one.
TClassData TRecordingBag::sClassData("TRecordingBag", &AByteBag::sClassData,
                                     &SMakeCompound<TRecordingBag>, nullptr, KKindByteBag);
TClassData TRecord::sClassData("TRecord", &ACompound::sClassData, &SMakeCompound<TRecord>,
                               &TRecord::SInitClass);

// Members are registered by their field names, and documents show them without the prefix: mSize
// appears as "Size" in the texts read below. Renaming a field here therefore changes what the text
// form accepts.
void TRecord::SInitClass() {
  sClassData.AddMember(-1, 0, MemberOffsetOf(&TRecord::mSize), TString("mSize"), TString(),
                       TClassId::SInt(), KTypeCodeRegistered, 0);
  sClassData.AddMember(-1, 0, MemberOffsetOf(&TRecord::mLabel), TString("mLabel"), TString(),
                       TClassId::SString(), KTypeCodeRegistered, 0);
  // KMemberNotSaved keeps the member out of the written document, so a compound read back still
  // has the 0 of its initialiser.
  sClassData.AddMember(-1, 0, MemberOffsetOf(&TRecord::mScratch), TString("mScratch"), TString(),
                       TClassId::SInt(), KTypeCodeRegistered, KMemberNotSaved);
  sClassData.AddMember(-1, 0, MemberOffsetOf(&TRecord::mpBag), TString("mpBag"), TString(),
                       TClassId("RecordingBag"), 0, 0);
}

class Model : public testing::Test {
protected:
  // Runs once before the first test of the suite. The tests look up records by name and use their
  // models, so the classes have to be initialised by then.
  static void SetUpTestSuite() { TClassData::SInitAllClasses(); }
};

// The models that the binary reader gets for a TRecord: its own class and that of its bag member.
// Both names must be registered, since the result of SFindByName is dereferenced unchecked.
TCompoundModelMap RegisteredModels() {
  TCompoundModelMap models;
  for (const char* name : {"Record", "RecordingBag"}) {
    models[TString(name)] = TClassData::SFindByName(TString(name))->GetModel();
  }
  return models;
}

TEST_F(Model, ByteBagWithoutChunksInBothForms) {
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    TDocumentRoom room(EStorage::Memory);
    TRecordingBag written;
    {
      TPtr<AStreamDevice> device = room.OpenForWriting();
      if (text) {
        TPtr<ATextStream> stream(new ATextStream);
        stream->SetDevice(device.Get());
        stream->SetEncoding(false, 0);
        written.WriteText(*stream);
      } else {
        TPtr<ABinStream> stream(new ABinStream);
        stream->SetDevice(device.Get());
        written.WriteBinary(*stream);
      }
      room.FinishWriting();
    }
    // The binary form of an empty bag is four zero bytes, the text form just the braces on lines
    // of their own. The count constructor is needed because a literal of zero characters would end
    // at the first one.
    EXPECT_EQ(room.Bytes(), text ? std::string("\n{\n}") : std::string(4, '\0'));
    TRecordingBag read;
    TPtr<AStreamDevice> device = room.OpenForReading();
    if (text) {
      TPtr<ATextStream> stream(new ATextStream);
      stream->SetDevice(device.Get());
      stream->SetEncoding(false, 0);
      read.ReadText(*stream);
    } else {
      TPtr<ABinStream> stream(new ABinStream);
      stream->SetDevice(device.Get());
      read.ReadBinary(*stream, TCompoundModelMap());
    }
    // Reading an empty bag still makes one TakeChunk call, with index 0 and size 0, so a bag can
    // tell that its data has ended.
    EXPECT_EQ(read.taken, (std::vector<std::string>{"0:0/1o0"}));
  }
}

TEST_F(Model, CompoundsWithByteBagsRoundTripInBothFormsAndByteOrders) {
  for (const bool text : {false, true}) {
    for (const int32_t order : {0, 1}) {
      SCOPED_TRACE(std::string(text ? "text" : "binary") + std::to_string(order));
      TDocumentRoom room(EStorage::File);
      // The pointer owns the record and `written` only refers into it, so it has to stay in scope
      // until the writing is done.
      TPtr<ACompound> keep = SMakeCompound<TRecord>();
      auto& written = static_cast<TRecord&>(*keep);
      written.mSize = 42;
      // The label consists of characters that end or open things in the text form. A reader that
      // did not respect the quoted string would stop at the brace or the semicolon.
      written.mLabel = TString("} ; {");
      written.mScratch = 9;
      written.Bag().chunks = {"0123456789", "abc"};
      {
        TPtr<AStreamDevice> device = room.OpenForWriting();
        if (text) {
          TPtr<ATextStream> stream(new ATextStream);
          stream->SetDevice(device.Get());
          stream->SetEncoding(order == 1, order);
          written.WriteText(*stream);
        } else {
          TPtr<ABinStream> stream(new ABinStream);
          stream->SetDevice(device.Get());
          stream->SetByteOrderFlag(order);
          written.WriteBinary(*stream);
        }
        room.FinishWriting();
      }
      TPtr<ACompound> made = SMakeCompound<TRecord>();
      auto& read = static_cast<TRecord&>(*made);
      TPtr<AStreamDevice> device = room.OpenForReading();
      if (text) {
        TPtr<ATextStream> stream(new ATextStream);
        stream->SetDevice(device.Get());
        // Reading must set the same encoding pair as writing did, as the binary branch does with
        // its byte order flag; the order also reaches TakeChunk, where it is checked.
        stream->SetEncoding(order == 1, order);
        read.ReadText(*stream);
      } else {
        TPtr<ABinStream> stream(new ABinStream);
        stream->SetDevice(device.Get());
        stream->SetByteOrderFlag(order);
        read.ReadBinary(*stream, RegisteredModels());
      }
      EXPECT_EQ(read.mSize, 42);
      EXPECT_EQ(read.mLabel, "} ; {");
      EXPECT_EQ(read.mScratch, 0) << "not saved";
      const std::string o = std::to_string(order);
      // Two chunks make three calls: sizes 10 and 3 at indexes 0 and 1, then the closing size 0 at
      // index 2.
      EXPECT_EQ(read.Bag().taken,
                (std::vector<std::string>{"0:10/1o" + o, "1:3/1o" + o, "2:0/1o" + o}));
      EXPECT_EQ(read.Bag().received, (std::vector<std::string>{"0123456789", "abc"}));
    }
  }
}

TEST_F(Model, UnknownAndNotLoadedMembersAreSkippedAndMismatchesFail) {
  TDocumentRoom room(EStorage::Memory);
  // Neither Gone nor Old is a member of TRecord. Old also holds a nested block with its own
  // semicolon, so the reader has to pass over the whole block to find Size after it.
  room.SetBytes("{ Int Gone = 1; Part Old = { Int a = 2; }; Int Size = 5; }");
  TPtr<ACompound> made = SMakeCompound<TRecord>();
  auto& record = static_cast<TRecord&>(*made);
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(room.OpenForReading().Get());
  stream->SetEncoding(false, 0);
  record.ReadText(*stream);
  EXPECT_EQ(record.mSize, 5);

  TDocumentRoom mismatched(EStorage::Memory);
  mismatched.SetBytes("{\n String Size = \"x\"; }");
  stream = new ATextStream;
  stream->SetDevice(mismatched.OpenForReading().Get());
  stream->SetEncoding(false, 0);
  // While the scope lives, the error text is only its second argument, so the comparison below
  // sees the detail without the surrounding wording.
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  // The line number is one more than the lines taken so far: the brace line and the Size line give
  // 3, just as a single ReadLine gives 2 in ClassErrorTexts.
  EXPECT_EQ(test::MessageThrownBy([&] { record.ReadText(*stream); }),
            "Class mismatch for Size, line 3: expected Int, found String");
}

TEST_F(Model, ModelsCompareWithoutKindAndMissingOnesAreReported) {
  const ACompoundModel list(TClassId("Items"), TString(), KKindList);
  const ACompoundModel plain(TClassId("Items"), TString(), KKindCompound);
  const ACompoundModel aliased(TClassId("Items"), TString("Things"), KKindCompound);
  // Equality looks at the class id and the second name but not at the kind: list and compound
  // models of "Items" are equal, while the one with "Things" differs.
  EXPECT_TRUE(list == plain);
  EXPECT_FALSE(plain == aliased);

  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$1 | $2");
  const TCompoundModelMap none;
  // A map that is passed in must hold the class, or the call throws. Without a map the registered
  // classes are searched, and an unknown name gives null instead of an exception, as the last two
  // checks show.
  EXPECT_EQ(test::MessageThrownBy([&] { GetCompoundModel(TString("Item"), &none, nullptr); }),
            "??? | Missing compound model for class \"Item\"");
  EXPECT_EQ(GetCompoundModel(TString("Record"), nullptr, nullptr), TRecord::sClassData.GetModel());
  EXPECT_EQ(GetCompoundModel(TString("Nothing"), nullptr, nullptr), nullptr);
}

TEST_F(Model, ClassErrorTexts) {
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  TDocumentRoom room(EStorage::Memory);
  room.SetBytes("\n\n");
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(room.OpenForReading().Get());
  stream->SetEncoding(false, 0);
  TString line;
  stream->ReadLine(line);
  EXPECT_EQ(test::MessageThrownBy(
                [] { ThrowWrongClass(nullptr, TClassId("Record"), TClassId("Other")); }),
            "Wrong class found. Expected a \"Record\" or subclass, found a \"Other\"");
  EXPECT_EQ(test::MessageThrownBy([] { ThrowUnknownClass(nullptr, TClassId("Thing")); }),
            "Unknown class \"Thing\" found");
  EXPECT_EQ(test::MessageThrownBy([&] {
              ThrowClassMismatch(*stream, TString("Size"), TClassId::SInt(), TClassId::SString());
            }),
            "Class mismatch for Size, line 2: expected Int, found String");
  SFormat format("$1 of $2");
  // INT64_MIN is the edge case: its magnitude, 9223372036854775808, does not fit in int64_t, so a
  // conversion that simply negated the value would overflow.
  AddInt64Argument(format, INT64_MIN);
  format.AddIntArgument(3);
  EXPECT_EQ(format.ToString(), "-9223372036854775808 of 3");
  // The accepted versions run from 1 to 4, both included; the checks lie on each bound and just
  // outside it.
  EXPECT_TRUE(IsValidFormatVersion(1));
  EXPECT_TRUE(IsValidFormatVersion(4));
  EXPECT_FALSE(IsValidFormatVersion(0));
  EXPECT_FALSE(IsValidFormatVersion(5));
}

TEST_F(Model, ClassHierarchyListsEveryAncestorOnceInClassIdOrder) {
  TDocumentRoom room(EStorage::Memory);
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(room.OpenForWriting().Get());
  stream->SetEncoding(false, 0);
  TBaseTypeList<TClassId> classes;
  // The input is out of order, names one class twice and one that has no record. The output adds
  // the ancestors AByteBag and ACompound, drops the duplicate and the unregistered class, and
  // lists the root as its own parent.
  classes.Append(TClassId("RecordingBag"));
  classes.Append(TClassId("Record"));
  classes.Append(TClassId("Unregistered"));
  classes.Append(TClassId("RecordingBag"));
  WriteClassHierarchy(*stream, classes);
  room.FinishWriting();
  EXPECT_EQ(room.Bytes(), "AByteBag: ACompound\nACompound: ACompound\nARecord: ACompound\n"
                          "ARecordingBag: AByteBag\n");
}

TEST_F(Model, XmlGzipLevelComesFromTheOption) {
  EXPECT_EQ(GetXmlGzipLevel(3), 3);
  // The option registry is shared by the whole program, so its state is saved here and restored at
  // the end. The checks between are EXPECT, not ASSERT, so that a failed one does not skip the
  // restoring.
  TOptionRegistry::SSaveOptions();
  TOptionRegistry::SRemoveOption("XmlGzipCompression");
  // A level of -1 asks for the option's value, and with the option removed the result is 6.
  EXPECT_EQ(GetXmlGzipLevel(-1), 6);
  const struct {
    const char* value;
    int32_t level;
  } cases[] = {{"12", 9}, {"-3", 0}, {"", 6}, {"4", 4}};
  // Option values are held within 0 to 9: "12" becomes 9, "-3" becomes 0 and "4" stays 4. A level
  // given explicitly, such as 3, wins over the option each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TOptionRegistry::SSetOption(*c.value == 0 ? TOption("XmlGzipCompression")
                                              : TOption("XmlGzipCompression", c.value));
    EXPECT_EQ(GetXmlGzipLevel(-1), c.level);
    EXPECT_EQ(GetXmlGzipLevel(3), 3);
  }
  TOptionRegistry::SRestoreOptions();
}

} // namespace
} // namespace kestrix
