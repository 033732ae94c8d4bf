// The test classes, helpers and fixture of the document tests. Every document test program
// includes them all, so that each registers the same classes and writes the same current schema:
// compounds of every base type, lists, byte bags, abstract classes, nested crates and shelves and a
// class with a prepare hook; documents made and read in memory; and the fixture with its corpus of
// damaged and hostile documents and the Resources that hold the schema file.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/options.h"
#include "documents/binstream.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/documenttexts.h"
#include "documents/list.h"
#include "documents/node.h"
#include "documents/schema.h"
#include "documents/storedmodels.h"
#include "documents/treereader.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "library/filesystem.h"
#include "library/metadata.h"
#include "tests/documents/corpus.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/testclasses.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TDocumentRoom;

using test::AddMember;

// A member of every base type.
class TLeaf : public ACompound, public test::TEveryBaseTypeFields {
public:
  KESTRIX_COMPOUND_CLASS(TLeaf)
  static void SInitClass();

  int32_t mNotLoaded = -1;
};

// The list of leaves.
class TEntries : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TEntries)
  bool AcceptsClass(const TClassId& type) const override {
    return TClassData::SIsKindOf(type, TLeaf::sClassData.GetClassId());
  }
};

// A byte bag keeping its chunks; left out of the XML form while it is empty.
class TBlob : public test::TChunkKeepingBag {
public:
  KESTRIX_COMPOUND_CLASS(TBlob)
  bool IsOmittedInXml() const override { return mChunks.empty(); }
};

// The root: a number, a leaf, a list that keeps its ids, one that does not, and a byte bag.
class TBook : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TBook)
  static void SInitClass();
  TBook() {
    BindMemberDescriptors();
    mpLeaf.Attach(SMakeCompound<TLeaf>().Get());
    mpKept.Attach(SMakeCompound<TEntries>().Get());
    mpPlain.Attach(SMakeCompound<TEntries>().Get());
    mpBlob.Attach(SMakeCompound<TBlob>().Get());
  }
  TLeaf& Leaf() const { return static_cast<TLeaf&>(*mpLeaf.GetObject()); }
  TEntries& Kept() const { return static_cast<TEntries&>(*mpKept.GetObject()); }
  TEntries& Plain() const { return static_cast<TEntries&>(*mpPlain.GetObject()); }
  TBlob& Blob() const { return static_cast<TBlob&>(*mpBlob.GetObject()); }

  int32_t mNumber = 0;
  AMemberBase mpLeaf;
  AMemberBase mpKept;
  AMemberBase mpPlain;
  AMemberBase mpBlob;
};

// The tiny class of the python script's first document.
class TTiny : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TTiny)
  static void SInitClass() {
    AddMember(&TTiny::mSize, "mSize", TClassId::SInt());
    AddMember(&TTiny::mName, "mName", TClassId::SString());
  }
  int32_t mSize = 0;
  TString mName;
};

// An entry without members, and a list of them that may be a document's root: the documents
// whose reading builds the most objects for their bytes.
class TEmpty : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TEmpty)
  static void SInitClass() {
    sClassData.SetSecondInitCallback([] { TEmpty::sClassData.MarkInSchema(); });
  }
};

class TPile : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TPile)
  bool AcceptsClass(const TClassId& type) const override { return type == TClassId("Empty"); }
};

// Registered without a factory (abstract), and a class no list accepts.
class TAbstractThing : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TAbstractThing)
};
class TAbstractLeaf : public TLeaf {
public:
  KESTRIX_COMPOUND_CLASS(TAbstractLeaf)
};

TClassData TLeaf::sClassData("TLeaf", &ACompound::sClassData, &SMakeCompound<TLeaf>,
                             &TLeaf::SInitClass);
TClassData TEntries::sClassData("TEntries", &AListBase::sClassData, &SMakeCompound<TEntries>,
                                nullptr, KKindList, false);
TClassData TBlob::sClassData("TBlob", &AByteBag::sClassData, &SMakeCompound<TBlob>, nullptr,
                             KKindByteBag, false);
TClassData TBook::sClassData("TBook", &ACompound::sClassData, &SMakeCompound<TBook>,
                             &TBook::SInitClass);
TClassData TEmpty::sClassData("TEmpty", &ACompound::sClassData, &SMakeCompound<TEmpty>,
                              &TEmpty::SInitClass);
TClassData TPile::sClassData("TPile", &AListBase::sClassData, &SMakeCompound<TPile>, nullptr,
                             KKindList, false);
TClassData TTiny::sClassData("TTiny", &ACompound::sClassData, &SMakeCompound<TTiny>,
                             &TTiny::SInitClass);
TClassData TAbstractThing::sClassData("TAbstractThing", &ACompound::sClassData, nullptr, nullptr,
                                      KKindCompound, true);
TClassData TAbstractLeaf::sClassData("TAbstractLeaf", &TLeaf::sClassData, nullptr, nullptr,
                                     KKindCompound, true);

void TLeaf::SInitClass() {
  test::AddEveryBaseTypeMember<TLeaf>();
  AddMember(&TLeaf::mNotLoaded, "mNotLoaded", TClassId::SInt(), KMemberNotLoaded);
}

void TBook::SInitClass() {
  AddMember(&TBook::mNumber, "mNumber", TClassId::SInt());
  AddMember(&TBook::mpLeaf, "mpLeaf", TClassId("Leaf"));
  AddMember(&TBook::mpKept, "mpKept", TClassId("Entries"), KMemberKeepsListIds, KKindList);
  AddMember(&TBook::mpPlain, "mpPlain", TClassId("Entries"), 0, KKindList);
  AddMember(&TBook::mpBlob, "mpBlob", TClassId("Blob"), 0, KKindByteBag);
  // The book and every class it reaches are document classes of the schema.
  sClassData.SetSecondInitCallback([] { TBook::sClassData.MarkInSchema(); });
}

template <class T> TArray<T> ArrayOf(std::initializer_list<T> values) {
  return TArray<T>::SFromElements(values.begin(), static_cast<int32_t>(values.size()));
}

inline void FillLeaf(TLeaf& leaf, int32_t seed) {
  leaf.mBool = true;
  leaf.mInt = -7 * seed;
  leaf.mFloat = 2.5f;
  leaf.mChar = u'\u00e9';
  leaf.mString = TString(u"quote \" and backslash \\ \u00e9");
  leaf.mPoint = {seed, -2};
  leaf.mRect = {1, 2, 3, seed};
  leaf.mDouble = 1234.5;
  leaf.mInt64 = 1LL << 40;
  leaf.mClassId = TClassId("Leaf");
  leaf.mArray8 = ArrayOf<int8_t>({-1, 2});
  leaf.mArrayU8 = ArrayOf<uint8_t>({255});
  leaf.mArray16 = ArrayOf<int16_t>({-300, 5});
  leaf.mArrayU16 = ArrayOf<uint16_t>({65535});
  leaf.mArray32 = ArrayOf<int32_t>({-70000, seed});
  leaf.mArrayU32 = ArrayOf<uint32_t>({4000000000u});
  leaf.mArrayFloat = ArrayOf<float>({0.125f});
  leaf.mArrayBool = ArrayOf<bool>({true, false});
}

inline TPtr<TBook> MakeBook() {
  TPtr<TBook> book(static_cast<TBook*>(SMakeCompound<TBook>().Get()));
  book->mNumber = 42;
  FillLeaf(book->Leaf(), 1);
  for (int32_t id : {0, 4, 2}) {
    TPtr<ACompound> leaf = SMakeCompound<TLeaf>();
    FillLeaf(static_cast<TLeaf&>(*leaf), id + 10);
    book->Kept().RequestId(id);
    book->Kept().AddLast(leaf.Get());
  }
  book->Plain().AddLast(SMakeCompound<TLeaf>().Get());
  book->Blob().mChunks = {{1, 2, 3}, {0, 255}};
  return book;
}

inline TPtr<ACompound> ReadBytes(const std::string& bytes, const char* expected = "Book") {
  return SReadDocument(test::MemoryReading(bytes).Get(), TClassId(expected), false, nullptr);
}

inline std::string BinaryOf(ACompound& root, int32_t byteOrder = 0) {
  return test::BytesWrittenBy(
      [&](AStreamDevice* device) { root.Write(device, 0, -1, byteOrder, false); });
}

// The first difference of the trees of two stored documents ("" when equal).
inline std::string TreeDifference(const std::string& left, const std::string& right) {
  TPtr<AStreamDevice> a = test::MemoryReading(left);
  TPtr<AStreamDevice> b = test::MemoryReading(right);
  const TDocumentReadingScope reading(a.Get(), nullptr, false);
  const TPtr<AAbstractNode> leftTree = SReadDocumentTree(a.Get(), false);
  const TPtr<AAbstractNode> rightTree = SReadDocumentTree(b.Get(), false);
  TNodeDifference difference;
  if (leftTree->Compare(*rightTree, &difference)) {
    return "";
  }
  return difference.GetPathText().ToUtf8StdString() + ": " +
         difference.GetMessage().ToUtf8StdString();
}

inline std::vector<int32_t> IdsOf(const AListBase& list) {
  std::vector<int32_t> ids;
  for (const AListMember* entry : list.GetEntries()) {
    ids.push_back(entry->GetId());
  }
  return ids;
}

class DocumentFiles : public testing::Test {
protected:
  // The classes, the document corpus, and Resources whose folder "Schema" holds the file of the
  // current schema (XML documents are read through it).
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TClassData::SInitAllClasses();
    sResources = new test::TempFolder;
    std::filesystem::create_directory(*sResources / "Schema");
    AResourceManager::SSetDefault(new AFileBasedResourceManager(test::FolderOf(*sResources)));
    ASchema* const schema = ASchema::SCurrent();
    schema->SetTranslatorCount(0);
    schema->SetChangeCount(0);
    schema->WriteFile(SchemaFile(ASchema::SCurrentVersionName().ToUtf8StdString()));
    sCorpus = new test::TempFolder;
    ASSERT_EQ(test::RunCorpusScript(sCorpus->Path()), 0);
  }
  static void TearDownTestSuite() {
    delete sCorpus;
    sCorpus = nullptr;
    delete sResources;
    sResources = nullptr;
  }
  static std::string Fixture(const std::string& name) { return test::ReadFile(*sCorpus / name); }
  // The schema file of the version name in the Resources.
  static TFileDesc SchemaFile(const std::string& versionName) {
    return TFileDesc::SFromPath(
        TString::FromUtf8StdString(*sResources / ("Schema/" + versionName + ".txt")));
  }

  test::TTextScope mCorrupt{ACompoundTexts::sErrorDocumentCorrupt, u"$2"};
  test::TTextScope mNewer{ACompoundTexts::sErrorDocumentIsFromNewerVersion, u"newer: $1"};
  static test::TempFolder* sCorpus;
  static test::TempFolder* sResources;
};
test::TempFolder* DocumentFiles::sCorpus = nullptr;
test::TempFolder* DocumentFiles::sResources = nullptr;

// Counts the AfterDocumentRead calls it gets; the heir inherits the count.
class TNoted : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TNoted)
  void AfterDocumentRead(AStreamDevice*) override { ++mNotices; }
  int32_t mNotices = 0;
};
class TNotedHeir : public TNoted {
public:
  KESTRIX_COMPOUND_CLASS(TNotedHeir)
};

// A list of crates and noted compounds.
class TCrates : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TCrates)
  bool AcceptsClass(const TClassId& type) const override {
    return type != TClassId("Shelf") && type != TClassId("Crates");
  }
};

// A compound with an empty AfterDocumentRead holding a list of its own. Its after-read hook
// adopts the waiting crate (made before the document was read) when the flag is set.
class TCrate : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TCrate)
  static void SInitClass();
  TCrate() {
    BindMemberDescriptors();
    mpNested.Attach(SMakeCompound<TCrates>().Get());
  }
  void AfterRead(AStreamDevice*) override {
    if (mAdopt) {
      mpAdopted.Attach(sWaiting.Get());
      sWaiting.Release();
    }
  }
  TCrates& Nested() const { return static_cast<TCrates&>(*mpNested.GetObject()); }

  static inline TPtr<ACompound> sWaiting;
  bool mAdopt = false;
  AMemberBase mpNested;
  AMemberBase mpAdopted;
};

class TShelf : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TShelf)
  static void SInitClass() { AddMember(&TShelf::mpCrates, "mpCrates", TClassId("Crates")); }
  TShelf() {
    BindMemberDescriptors();
    mpCrates.Attach(SMakeCompound<TCrates>().Get());
  }
  TCrates& Crates() const { return static_cast<TCrates&>(*mpCrates.GetObject()); }
  AMemberBase mpCrates;
};

TClassData TNoted::sClassData("TNoted", &ACompound::sClassData, &SMakeCompound<TNoted>, nullptr);
TClassData TNotedHeir::sClassData("TNotedHeir", &TNoted::sClassData, &SMakeCompound<TNotedHeir>,
                                  nullptr);
TClassData TCrates::sClassData("TCrates", &AListBase::sClassData, &SMakeCompound<TCrates>, nullptr,
                               KKindList, false);
TClassData TCrate::sClassData("TCrate", &ACompound::sClassData, &SMakeCompound<TCrate>,
                              &TCrate::SInitClass);
TClassData TShelf::sClassData("TShelf", &ACompound::sClassData, &SMakeCompound<TShelf>,
                              &TShelf::SInitClass);

void TCrate::SInitClass() {
  AddMember(&TCrate::mAdopt, "mAdopt", TClassId::SBool());
  AddMember(&TCrate::mpNested, "mpNested", TClassId("Crates"), 0, KKindList);
  AddMember(&TCrate::mpAdopted, "mpAdopted", TClassId("Crate"), KMemberNotSaved);
}

// Before a save, attaches a new compound of a class found nowhere else in the document to a
// member that cannot be stored empty, and counts its calls.
class TPrepared : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TPrepared)
  static void SInitClass() { AddMember(&TPrepared::mpMade, "mpMade", TClassId("Tiny")); }
  TPrepared() { BindMemberDescriptors(); }
  void PrepareOwnPartForSave(AStreamDevice*) override {
    ++mPrepared;
    TPtr<ACompound> made = SMakeCompound<TTiny>();
    static_cast<TTiny&>(*made).mSize = mPrepared;
    mpMade.Attach(made.Get());
  }
  int32_t Made() const { return static_cast<const TTiny&>(*mpMade.GetObject()).mSize; }
  int32_t mPrepared = 0;
  AMemberBase mpMade;
};

TClassData TPrepared::sClassData("TPrepared", &ACompound::sClassData, &SMakeCompound<TPrepared>,
                                 &TPrepared::SInitClass);

// The save takes the models of plain lists and compounds in its one walk, not of a hook's class.
static_assert(SSaveWalkOf<TCrates>() == ESaveWalk::KList &&
              SSaveWalkOf<TCrate>() == ESaveWalk::KCompound &&
              SSaveWalkOf<TPrepared>() == ESaveWalk::KOwn);

} // namespace
} // namespace kestrix
