// Documents read through translators, and the arrays that only readers meet: crafted binary
// documents whose arrays keep raw elements, or element nodes when a translator names the element
// class, or are left out while arrays are skipped. Each test starts with an empty translator
// registry and registers its own translators.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "documents/binstream.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/documenttexts.h"
#include "documents/node.h"
#include "documents/storedmodels.h"
#include "documents/translator.h"
#include "documents/treereader.h"
#include "environment/memorydevice.h"
#include "tests/documents/sample.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/translatorscope.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

using test::TSample;

// A class whose member "Length" was called "Size" before the first translator.
class TPiece : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TPiece)
  static void SInitClass() {
    // Only the two integers are registered, so the "Samples" array of an old document has no
    // member here to go to. Documents use the name without its leading "m": a value called
    // "Length" lands in mLength.
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TPiece::mLength), TString("mLength"), TString(),
                         TClassId::SInt(), KTypeCodeRegistered, 0);
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TPiece::mAfter), TString("mAfter"), TString(),
                         TClassId::SInt(), KTypeCodeRegistered, 0);
  }
  // The zero default shows when no value was read: the test without a translator expects it to
  // survive.
  int32_t mLength = 0;
  int32_t mAfter = 0;
};

// Ties the name "Piece", as documents spell it, to the base class data, the function that creates
// a TPiece and the one that registers its members.
TClassData TPiece::sClassData("TPiece", &ACompound::sClassData, &SMakeCompound<TPiece>,
                              &TPiece::SInitClass);

// Changes only the member's name; its value stays in the node, so a Size of 12 arrives as a Length
// of 12.
void RenameSize(AAbstractNode* node, AAbstractNode*) {
  node->RenameMember(TString("Size"), TString("Length"));
}

// Does nothing to the node. Registering it matters only for the class names given along with it.
void Untouched(AAbstractNode*, AAbstractNode*) {}

// Adds one class description under its own name. Members are appended in the given order, which
// must be the order in which the values are written later.
void AddModel(TCompoundModelMap& models, const char* name, int32_t kind,
              std::vector<std::pair<const char*, TClassId>> members) {
  TPtr<ACompoundModel> model(new ACompoundModel(TClassId(name), TString(), kind));
  for (const auto& [member, type] : members) {
    model->AppendMember(
        new AComponentModel(TString(member), TString(), type, TClassId(), KTypeCodeFromDocument));
  }
  models[TString(name)] = model;
}

// A level-0 "Piece" document of the old shape: Size, an array "Samples" of two samples, After.
std::string OldPiece(const TClassId& elementClass = TClassId("Sample")) {
  // The layout is header, level, root class, models, then the values in model order. With the
  // default element class the values are 12, 2, "Sample", 1, 2, 3, 4, 99.
  return test::BytesWrittenBy([&](AStreamDevice* device) {
    const uint8_t header[5] = {0xC4, 0x7B, 0x56, 0x78, 4};
    device->Write(header, 5);
    TPtr<ABinStream> stream(new ABinStream);
    stream->SetDevice(device);
    // The document's level: at 0, each registered translator counts as newer than the document.
    stream->WriteInt32(0);
    stream->WriteClassId(TClassId("Piece"));
    TCompoundModelMap models;
    AddModel(models, "Piece", KKindCompound,
             {{"Size", TClassId::SInt()},
              {"Samples", TClassId("Samples")},
              {"After", TClassId::SInt()}});
    // The array's model has no members, since the element class is written with the array's
    // values.
    AddModel(models, "Samples", KKindArray, {});
    AddModel(models, "Sample", KKindCompound,
             {{"Left", TClassId::SInt()}, {"Right", TClassId::SInt()}});
    WriteModels(*stream, models);
    stream->WriteInt32(12);
    // The element count comes before the element class; the four integers that follow are Left and
    // Right of each of the two samples.
    stream->WriteInt32(2);
    stream->WriteClassId(elementClass);
    for (int32_t value : {1, 2, 3, 4}) {
      stream->WriteInt32(value);
    }
    // After follows the array, so it reads as 99 only if exactly the array's bytes were consumed.
    stream->WriteInt32(99);
  });
}

class Translation : public testing::Test {
protected:
  static void SetUpTestSuite() { TClassData::SInitAllClasses(); }
  test::TTranslatorRegistryScope mRegistry;
  // Cuts the corrupt-document message down to its second argument, so a test can compare the bare
  // detail.
  test::TTextScope mCorrupt{ACompoundTexts::sErrorDocumentCorrupt, u"$2"};
};

TEST_F(Translation, AnOldDocumentIsTranslatedWhileItIsRead) {
  SRegisterTranslator(&RenameSize, "Piece");
  const TPtr<ACompound> piece =
      SReadDocument(test::MemoryReading(OldPiece()).Get(), TClassId("Piece"), false, nullptr);
  EXPECT_EQ(static_cast<TPiece&>(*piece).mLength, 12);
  EXPECT_EQ(static_cast<TPiece&>(*piece).mAfter, 99);
  // A document written now carries the level that covers its class.
  const std::string current =
      test::BytesWrittenBy([&](AStreamDevice* device) { piece->Write(device, 0, -1, 0, false); });
  // The level sits right behind the five header bytes, low byte first. One registered translator
  // names "Piece", so it is 1.
  EXPECT_EQ(current.substr(5, 4), std::string("\x01\x00\x00\x00", 4));
}

TEST_F(Translation, WithoutATranslatorTheObjectsAreBuiltAsTheValuesAreRead) {
  // "Size" is a member no more and "Samples" never was: both are read past (the array through its
  // node), and the member after them is read.
  const TPtr<ACompound> piece =
      SReadDocument(test::MemoryReading(OldPiece()).Get(), TClassId("Piece"), false, nullptr);
  EXPECT_EQ(static_cast<TPiece&>(*piece).mLength, 0);
  EXPECT_EQ(static_cast<TPiece&>(*piece).mAfter, 99);
}

TEST_F(Translation, ArraysKeepRawElementsUnlessATranslatorNamesTheirClass) {
  const std::string bytes = OldPiece();
  TPtr<AStreamDevice> device = test::MemoryReading(bytes);
  // Reading a bare tree needs this scope opened first; the tests that call SReadDocument do not
  // open one.
  const TDocumentReadingScope reading(device.Get(), nullptr, false);
  const TPtr<AAbstractNode> tree = SReadDocumentTree(device.Get(), false);
  const AAbstractNode* const samples = tree->GetMember(TString("Samples"));
  ASSERT_NE(dynamic_cast<const LAbstractCompactArray*>(samples), nullptr);
  EXPECT_EQ(samples->GetCount(), 2);
  int32_t raw[4] = {};
  // Two elements of two 32-bit integers fill the 16 bytes of raw exactly.
  std::memcpy(raw, samples->GetCompactData(), sizeof raw);
  EXPECT_EQ(std::vector<int32_t>(raw, raw + 4), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(tree->GetMember(TString("After"))->GetInt32(), 99);
}

TEST_F(Translation, ANamedElementClassGivesElementNodes) {
  // The name is that of the elements, "Sample", not that of the array, "Samples".
  SRegisterTranslator(&Untouched, "Sample");
  const std::string bytes = OldPiece();
  TPtr<AStreamDevice> device = test::MemoryReading(bytes);
  const TDocumentReadingScope reading(device.Get(), nullptr, false);
  const TPtr<AAbstractNode> tree = SReadDocumentTree(device.Get(), false);
  AAbstractNode* const samples = tree->GetMember(TString("Samples"));
  ASSERT_NE(dynamic_cast<LAbstractArray*>(samples), nullptr);
  // Indexes in a path start at 0, so "1" is the second sample, with Left 3 and Right 4.
  EXPECT_EQ(samples->GetNodeAtPath(TString("1/Right"))->GetInt32(), 4);
}

TEST_F(Translation, SkippedArraysAreLeftOutAndBadElementClassesAreCorrupt) {
  // The setting outlasts a single read, so it is cleared below before the next document.
  SSetSkipArrays();
  {
    const std::string bytes = OldPiece();
    TPtr<AStreamDevice> device = test::MemoryReading(bytes);
    const TDocumentReadingScope reading(device.Get(), nullptr, false);
    const TPtr<AAbstractNode> tree = SReadDocumentTree(device.Get(), false);
    EXPECT_FALSE(tree->HasMember(TString("Samples")));
    EXPECT_EQ(tree->GetMember(TString("After"))->GetInt32(), 99);
  }
  SClearSkipArrays();
  // An empty class id stands where the element class belongs. Arrays must be read again by now for
  // it to be rejected.
  EXPECT_EQ(test::MessageThrownBy([] {
              SReadDocument(test::MemoryReading(OldPiece(TClassId())).Get(), TClassId("Piece"),
                            false, nullptr);
            }),
            "ClassId Invalid");
}

} // namespace
} // namespace kestrix
