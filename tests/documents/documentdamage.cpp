// Documents that are damaged, hostile or too large, and files that fail: a corpus of damaged and
// hostile documents ends in an exception, a gzip document's claim and a reading's documents bound
// are refused, a file that cannot be read fails with its read error, and a failed save keeps the
// old file; and a document written with metadata is registered with the library.
#include "tests/documents/documentfiles.h"

namespace kestrix {
namespace {

// The fixture of every document test program, under this file's group name.
class DocumentDamage : public DocumentFiles {};

// Every prefix of the document, up to the cut that leaves it whole, fails with an exception, read
// from a file and from memory (whose reading takes values from the block in place).
void ExpectEveryCutFails(const std::string& bytes, size_t whole, const std::string& path) {
  for (size_t cut = 0; cut < whole; ++cut) {
    ASSERT_TRUE(test::WriteFile(path, bytes.substr(0, cut)));
    TPtr<AFile> file(AFile::SCreate());
    TDirectory folder;
    TString name;
    folder.SetFromPathText(TString::FromUtf8StdString(path), name);
    file->SetFileDesc(TFileDesc(folder, name));
    file->Open(AStreamDevice::KRead);
    EXPECT_NE(
        test::KeyThrownBy([&] { SReadDocument(file.Get(), TClassId("Book"), false, nullptr); }), "")
        << "cut at " << cut;
    EXPECT_NE(test::KeyThrownBy([&] { ReadBytes(bytes.substr(0, cut)); }), "")
        << "cut at " << cut << " in memory";
  }
}

TEST_F(DocumentDamage, DamagedAndHostileDocumentsEndInAnException) {
  test::TempFolder folder;
  const std::string binary = Fixture("book.bin");
  ExpectEveryCutFails(binary, binary.size(), folder / "cut");
  const std::string text = Fixture("book.txt");
  ExpectEveryCutFails(text, text.rfind('}'), folder / "cut");
  const std::string zipped = Fixture("book.gz");
  ExpectEveryCutFails(zipped, zipped.size() - 8, folder / "cut");

  const char* hostile[] = {"double.gz",        "selfmodel.bin",      "nested.bin",
                           "abstractroot.bin", "abstractentry.bin",  "maxid.bin",
                           "unaccepted.txt",   "unacceptedafter.bin"};
  for (const char* name : hostile) {
    const std::string path = *sCorpus / (std::string("hostile/") + name);
    TDirectory at;
    TString file;
    at.SetFromPathText(TString::FromUtf8StdString(path), file);
    TPtr<AFile> device(AFile::SCreate());
    device->SetFileDesc(TFileDesc(at, file));
    device->Open(AStreamDevice::KRead);
    const std::string expected = std::string(name) == "abstractroot.bin" ? "AbstractThing" : "Book";
    EXPECT_EQ(test::KeyThrownBy(
                  [&] { SReadDocument(device.Get(), TClassId(expected.c_str()), false, nullptr); }),
              "sErrorDocumentCorrupt")
        << name;
    if (std::string_view(name).ends_with(".bin")) {
      EXPECT_EQ(test::KeyThrownBy(
                    [&] { ReadBytes(Fixture(std::string("hostile/") + name), expected.c_str()); }),
                "sErrorDocumentCorrupt")
          << name << " in memory";
    }
  }
  EXPECT_EQ(test::MessageThrownBy(
                [&] { ReadBytes(Fixture("hostile/abstractroot.bin"), "AbstractThing"); }),
            "Abstract class \"AbstractThing\" found");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/abstractentry.bin")); }),
            "Abstract class \"AbstractLeaf\" found");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/unaccepted.txt")); }),
            "Illegal class of list member (Book)");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/unacceptedafter.bin")); }),
            "Illegal class of list member (Book)");
  EXPECT_EQ(test::MessageThrownBy([&] { ReadBytes(Fixture("hostile/maxid.bin")); }),
            "List id 2147483647 leaves no next id, class Entries");
}

// Gives a book its number as the title.
class TBookMetadata final : public ICompoundMetadataExtractor {
public:
  TMetadataReadResult ExtractMetadata(const ACompound& compound) override {
    TMetadataReadResult result;
    result.AddTextValue(KMetadataTitle,
                        TString::FromInt(static_cast<const TBook&>(compound).mNumber));
    return result;
  }
};

// The asynchronous register of the library: records what it is given, or throws.
class TRecordingRegister final : public TForgetable, public IAsyncFileRegister {
public:
  void ScheduleMetadataRefresh(const TFileDesc&) override {}
  void RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) override {
    if (mThrow) {
      TException::SThrow(TLocalizedText("the library is gone"));
    }
    mPaths.push_back(path.GetName().ToUtf8StdString());
    mChanges.push_back(changes);
  }
  bool mThrow = false;
  std::vector<std::string> mPaths;
  std::vector<TMetadataReadResult> mChanges;
};

TEST_F(DocumentDamage, WriteWithMetadataRegistersTheWrittenFileWithTheLibrary) {
  test::TempFolder folder;
  const TPtr<TRecordingRegister> library(new TRecordingRegister);
  TFileSystem::SGet()->SetAsyncFileRegister(TInterfaceRef<IAsyncFileRegister>(library.Get()));
  SGetCompoundMetadataExtractorRegistry().Register(TClassId("Book"), new TBookMetadata);
  const TPtr<TBook> book = MakeBook();
  for (const bool failing : {false, true}) {
    library->mThrow = failing;
    ASSERT_TRUE(test::WriteFile(folder / "book", "old"));
    TPtr<AFile> file(AFile::SCreate());
    file->SetFileDesc(test::FileIn(folder, "book"));
    file->Open(AStreamDevice::KWrite);
    book->WriteWithMetadata(file.Get(), KStreamTypeBinary, 0, false);
    EXPECT_EQ(test::ReadFile(folder / "book"), BinaryOf(*book)) << failing;
  }
  ASSERT_EQ(library->mPaths, std::vector<std::string>{"book"});
  TMetadataReadResult expected;
  expected.AddTextValue(KMetadataTitle, TString("42"));
  EXPECT_TRUE(library->mChanges[0] == expected);
}

// A small gzip file whose string claims a billion units (and holds 8 MB of them) is refused at
// the claim: its expansion bound is far below it, so nothing of that size is read or allocated.
TEST_F(DocumentDamage, AGzipDocumentClaimingMoreThanItsExpansionBoundIsRefusedAtTheClaim) {
  TPtr<ACompound> tiny = SMakeCompound<TTiny>();
  static_cast<TTiny&>(*tiny).mName = TString("qqqq");
  std::string bytes = BinaryOf(*tiny);
  const std::string stored = std::string("\x04\0\0\0q\0q\0q\0q\0", 12);
  const size_t at = bytes.find(stored);
  ASSERT_NE(at, std::string::npos);
  const uint32_t claimed = 1000000000;
  std::memcpy(bytes.data() + at, &claimed, 4);
  for (int32_t i = 0; i < (4 << 20); ++i) {
    bytes += std::string("q\0", 2);
  }
  TDocumentRoom room(EStorage::Gzip);
  room.SetBytes(bytes);
  ASSERT_LT(room.Bytes().size(), 1u << 20);
  const std::string message = test::MessageThrownBy(
      [&] { SReadDocument(room.OpenForReading().Get(), TClassId("Tiny"), false, nullptr); });
  // The message names the limit that applied and says where the claim stands: after the header,
  // the models and the int.
  EXPECT_EQ(message.rfind("A value of 1000000000 elements would expand the document past its "
                          "bound of 67108864 bytes (the 64 MiB that any gzip document may expand "
                          "to) (at byte ",
                          0),
            0u)
      << message;
}

// A pile of empty entries, the document whose reading builds the most objects for its bytes.
TPtr<ACompound> PileOf(int32_t count) {
  TPtr<ACompound> pile = SMakeCompound<TPile>();
  for (int32_t i = 0; i < count; ++i) {
    static_cast<TPile&>(*pile).AddLast(SMakeCompound<TEmpty>().Get());
  }
  return pile;
}

// A book of texts, numbers, arrays and lists, without the byte bag the XML form cannot hold.
TPtr<ACompound> BookWithLeaves(int32_t leaves) {
  TPtr<TBook> book = MakeBook();
  book->Blob().mChunks.clear();
  for (int32_t i = 0; i < leaves; ++i) {
    TPtr<ACompound> leaf = SMakeCompound<TLeaf>();
    FillLeaf(static_cast<TLeaf&>(*leaf), i);
    book->Plain().AddLast(leaf.Get());
  }
  return TPtr<ACompound>(book.Get());
}

// Saves the root in the form to the file, through gzip when asked (the XML form compresses as it
// writes, the others write to a gzip file); "" when saved, else the message of the refusal.
std::string SaveTo(ACompound& root, int32_t type, bool gzip, const TFileDesc& file) {
  const bool xml = type == KStreamTypeXml;
  TPtr<AAbstractFileDevice> device;
  if (gzip && !xml) {
    device = AZipFile::SCreate();
  } else {
    device = AFile::SCreate();
  }
  device->SetFileDesc(file);
  device->Open(AStreamDevice::KWrite);
  return test::MessageThrownBy([&] {
    root.Write(device.Get(), type, gzip && xml ? 6 : 0, 0, false);
    device->Close();
  });
}

// What a save counts a reading of its document would build, read from its refusal at a tiny budget.
int64_t BuildCountOf(ACompound& root, int32_t type, const TFileDesc& file) {
  const AStream::TGzipLimitsScope tiny({64, 1, 64});
  const std::string message = SaveTo(root, type, false, file);
  const std::string head = "whose reading would build ";
  const size_t at = message.find(head);
  EXPECT_NE(at, std::string::npos) << message;
  return at == std::string::npos ? 0 : std::stoll(message.substr(at + head.size()));
}

// A reading builds objects, list entries and tree nodes worth many times the bytes of a
// document of empty list entries: what it builds is held to twice the document's bound (set low
// here, 1 MiB), in every form. A pile of 1000 entries reads; one of 20000 (saved where the bound
// is the usual one, as a save refuses it at the low bound) fails once the reading has built twice
// its bound, saying so.
TEST_F(DocumentDamage, AReadingThatWouldBuildMoreThanItsDocumentsBoundFails) {
  for (const int32_t type : {KStreamTypeBinary, KStreamTypeText, KStreamTypeXml}) {
    for (const int32_t count : {1000, 20000}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << count << " entries");
      TPtr<ACompound> pile = PileOf(count);
      TDocumentRoom room(EStorage::File);
      pile->Write(room.OpenForWriting().Get(), type, 0, 0, false);
      room.FinishWriting();
      pile = nullptr;
      const AStream::TGzipLimitsScope limits({1 << 20, 1, 1 << 20});
      TPtr<ACompound> read;
      const std::string message = test::MessageThrownBy([&] {
        read = SReadDocument(room.OpenForReading().Get(), TClassId("Pile"), false, nullptr);
      });
      if (count == 1000) {
        EXPECT_EQ(message, "");
        ASSERT_NE(read.Get(), nullptr);
        EXPECT_EQ(static_cast<TPile&>(*read).GetCount(), count);
        continue;
      }
      EXPECT_EQ(message.rfind("Reading the document takes more memory than its budget of 2097152 "
                              "bytes (twice the expansion bound of its ",
                              0),
                0u)
          << message;
    }
  }
}

// A save counts what a reading of its document will build and refuses a document past the
// readers' budget for it before the old file is replaced, as it refuses one nested too deeply:
// at the least budget that takes the count, the save is kept and reads back whole; at two bytes
// less it is refused and the old file stays. In every form, plain and through gzip, for a pile of
// empty entries (the most objects for their bytes) and a book of texts, numbers and lists.
TEST_F(DocumentDamage, WhatASaveKeepsAtItsBudgetReadsBackAndPastItTheSaveRefusesFirst) {
  struct TCase {
    int32_t type;
    bool gzip;
    bool book;
  };
  std::vector<TCase> cases;
  for (const int32_t type : {KStreamTypeBinary, KStreamTypeText, KStreamTypeXml}) {
    for (const bool gzip : {false, true}) {
      for (const bool book : {false, true}) {
        // The text form of a book takes more bytes than its reading builds: through gzip at the
        // budget's bound it would be refused for its expansion first.
        if (!(gzip && book && type == KStreamTypeText)) {
          cases.push_back({type, gzip, book});
        }
      }
    }
  }
  test::TempFolder folder;
  const TFileDesc file = test::FileIn(folder, "document");
  const std::string old = "the old document";
  for (const TCase& form : cases) {
    SCOPED_TRACE(testing::Message() << "type " << form.type << (form.gzip ? ", gzip" : "")
                                    << (form.book ? ", book" : ", pile"));
    const TPtr<ACompound> root = form.book ? BookWithLeaves(20) : PileOf(300);
    const int64_t built = BuildCountOf(*root, form.type, file);
    ASSERT_GT(built, 0);
    const int64_t half = (built + 1) / 2;
    {
      const AStream::TGzipLimitsScope limits({half - 1, 1, half - 1});
      ASSERT_TRUE(test::WriteFile(folder / "document", old));
      const std::string message = SaveTo(*root, form.type, form.gzip, file);
      EXPECT_NE(message.find("whose reading would build " + std::to_string(built) +
                             " bytes, more than its budget of " + std::to_string(2 * half - 2) +
                             " bytes (twice the expansion bound of "),
                std::string::npos)
          << message;
      EXPECT_EQ(test::ReadFile(folder / "document"), old);
    }
    const AStream::TGzipLimitsScope limits({half, 1, half});
    ASSERT_EQ(SaveTo(*root, form.type, form.gzip, file), "");
    TPtr<AFile> reading(AFile::SCreate());
    reading->SetFileDesc(file);
    reading->Open(AStreamDevice::KRead);
    TPtr<ACompound> read;
    const std::string message = test::MessageThrownBy([&] {
      read = SReadDocument(reading.Get(), TClassId(form.book ? "Book" : "Pile"), false, nullptr);
    });
    ASSERT_EQ(message, "");
    if (form.book) {
      EXPECT_EQ(static_cast<TBook&>(*read).Plain().GetCount(), 21);
      EXPECT_EQ(static_cast<TBook&>(*read).mNumber, 42);
    } else {
      EXPECT_EQ(static_cast<TPile&>(*read).GetCount(), 300);
    }
  }
}

// A gzip document is held to the budget of the plain document it may expand to, not to that of
// its few compressed bytes: a pile of 20000 empty entries, a few kilobytes through gzip, reads in
// every form as the same pile stored plain does.
TEST_F(DocumentDamage, AGzipDocumentHasTheBudgetOfWhatItMayExpandTo) {
  const AStream::TGzipLimitsScope limits({1 << 20, 256, 16 << 20});
  const TPtr<ACompound> pile = PileOf(20000);
  test::TempFolder folder;
  const TFileDesc file = test::FileIn(folder, "document");
  for (const int32_t type : {KStreamTypeBinary, KStreamTypeText, KStreamTypeXml}) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (gzip ? ", gzip" : ""));
      ASSERT_EQ(SaveTo(*pile, type, gzip, file), "");
      if (gzip) {
        EXPECT_LT(test::ReadFile(folder / "document").size(), 64u << 10);
      }
      TPtr<AFile> reading(AFile::SCreate());
      reading->SetFileDesc(file);
      reading->Open(AStreamDevice::KRead);
      TPtr<ACompound> read;
      const std::string message = test::MessageThrownBy(
          [&] { read = SReadDocument(reading.Get(), TClassId("Pile"), false, nullptr); });
      ASSERT_EQ(message, "");
      EXPECT_EQ(static_cast<TPile&>(*read).GetCount(), 20000);
    }
  }
}

// A document file that opens but cannot be read fails with the file's read error, not as a
// document of an unknown kind, whether it is read or its version is asked for. The kernel's file
// of the process's own memory answers an input/output error at offset 0, as a failing disk would.
TEST_F(DocumentDamage, AFileThatCannotBeReadFailsWithTheReadError) {
  test::TempFolder folder;
  std::filesystem::create_symlink("/proc/self/mem", folder / "document");
  const test::TTextScope read(AFile::sErrorRead, u"cannot read $1");
  const std::function<void()> uses[] = {
      [&] {
        TPtr<AFile> file(AFile::SCreate());
        file->SetFileDesc(test::FileIn(folder, "document"));
        file->Open(AStreamDevice::KRead);
        SReadDocument(file.Get(), TClassId("Book"), false, nullptr);
      },
      [&] { GetDocumentVersion(test::FileIn(folder, "document")); },
  };
  for (const auto& use : uses) {
    EXPECT_EQ(test::MessageThrownBy(use), "cannot read " + folder / "document");
  }
}

// A save that fails half-way (the file size limit) throws and keeps the old file.
TEST_F(DocumentDamage, AFailedSaveKeepsTheOldFile) {
  test::TempFolder folder;
  const std::string old = "the old document";
  TPtr<TBook> book = MakeBook();
  TArray<int32_t> large;
  int32_t* const values = large.PrepareElements(1 << 18);
  for (int32_t i = 0; i < (1 << 18); ++i) {
    values[i] = i;
  }
  book->Leaf().mArray32 = large;
  for (int32_t type : {0, 1}) {
    ASSERT_TRUE(test::WriteFile(folder / "document", old));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{64 * 1024, 64 * 1024};
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
      TPtr<AFile> file(AFile::SCreate());
      file->SetFileDesc(test::FileIn(folder, "document"));
      file->Open(AStreamDevice::KWrite);
      try {
        book->Write(file.Get(), type, -1, 0, false);
      } catch (const TException&) {
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << type;
    EXPECT_EQ(test::ReadFile(folder / "document"), old) << type;
  }
}

} // namespace
} // namespace kestrix
