// Building objects straight from a binary document's stored values: which classes are built so,
// and that a document read so gives the objects, list ids and hook calls that building them from
// the document's tree gives (the tree is taken when a translator concerns the document); threads
// read documents one after another, and a second thread reading at once stops the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/errorcommon.h"
#include "core/log.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/list.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/translator.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/translatorscope.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

// The hooks the test classes ran on this thread, in order.
std::vector<std::string>& Calls() {
  thread_local std::vector<std::string> calls;
  return calls;
}

template <class C, class M>
void AddMember(M C::*member, const char* name, const TClassId& type, int32_t flags = 0) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type,
                          type.IsBaseType() ? KTypeCodeRegistered : 0, flags);
}

// A compound that notes its hooks with its number.
class TNote : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TNote)
  static void SInitClass() {
    AddMember(&TNote::mNumber, "Number", TClassId::SInt());
    AddMember(&TNote::mText, "Text", TClassId::SString());
  }
  void BeforeRead(AStreamDevice*) override { Calls().push_back("before"); }
  void AfterRead(AStreamDevice*) override { Calls().push_back("after " + Number()); }
  void AfterDocumentRead(AStreamDevice*) override { Calls().push_back("document " + Number()); }
  std::string Number() const { return std::to_string(mNumber); }
  int32_t mNumber = 0;
  TString mText;
};

class TNotes : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TNotes)
  bool AcceptsClass(const TClassId& type) const override {
    return type == TNote::sClassData.GetClassId();
  }
};

class TBag : public AByteBag {
public:
  KESTRIX_COMPOUND_CLASS(TBag)
  void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t, int32_t) override {
    mBytes.append(reinterpret_cast<const char*>(buffer.Data()), size);
  }
  void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index, int32_t) override {
    size = index == 0 ? static_cast<int32_t>(mBytes.size()) : 0;
    if (size > 0) {
      std::memcpy(buffer.PrepareElements(size), mBytes.data(), mBytes.size());
    }
  }
  std::string mBytes;
};

// A compound with a node reading of its own, holding a bag and a number after it.
class TOwn : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TOwn)
  static void SInitClass() {
    AddMember(&TOwn::mpBag, "Bag", TClassId("Bag"));
    AddMember(&TOwn::mAfterBag, "AfterBag", TClassId::SInt());
  }
  TOwn() {
    BindMemberDescriptors();
    mpBag.Attach(SMakeCompound<TBag>().Get());
  }
  void ReadFromNode(AAbstractNode& node, AStream& stream) override {
    Calls().push_back("own");
    ACompound::ReadFromNode(node, stream);
  }
  AMemberBase mpBag;
  int32_t mAfterBag = 0;
};

// The root: a list that keeps its ids, one that does not, the compound of its own, a number.
class TShelf : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TShelf)
  static void SInitClass() {
    AddMember(&TShelf::mpKept, "Kept", TClassId("Notes"), KMemberKeepsListIds);
    AddMember(&TShelf::mpPlain, "Plain", TClassId("Notes"));
    AddMember(&TShelf::mpOwn, "Own", TClassId("Own"));
    AddMember(&TShelf::mLast, "Last", TClassId::SInt());
  }
  TShelf() {
    BindMemberDescriptors();
    mpKept.Attach(SMakeCompound<TNotes>().Get());
    mpPlain.Attach(SMakeCompound<TNotes>().Get());
    mpOwn.Attach(SMakeCompound<TOwn>().Get());
  }
  TNotes& Kept() const { return static_cast<TNotes&>(*mpKept.GetObject()); }
  TNotes& Plain() const { return static_cast<TNotes&>(*mpPlain.GetObject()); }
  TOwn& Own() const { return static_cast<TOwn&>(*mpOwn.GetObject()); }
  AMemberBase mpKept;
  AMemberBase mpPlain;
  AMemberBase mpOwn;
  int32_t mLast = 0;
};

TClassData TNote::sClassData("TNote", &ACompound::sClassData, &SMakeCompound<TNote>,
                             &TNote::SInitClass);
TClassData TNotes::sClassData("TNotes", &AListBase::sClassData, &SMakeCompound<TNotes>, nullptr,
                              KKindList, false);
TClassData TBag::sClassData("TBag", &AByteBag::sClassData, &SMakeCompound<TBag>, nullptr,
                            KKindByteBag, false);
TClassData TOwn::sClassData("TOwn", &ACompound::sClassData, &SMakeCompound<TOwn>,
                            &TOwn::SInitClass);
TClassData TShelf::sClassData("TShelf", &ACompound::sClassData, &SMakeCompound<TShelf>,
                              &TShelf::SInitClass);

static_assert(SNodeReadingOf<TNote>() == ENodeReading::KCompound);
static_assert(SNodeReadingOf<TShelf>() == ENodeReading::KCompound);
static_assert(SNodeReadingOf<TNotes>() == ENodeReading::KList);
static_assert(SNodeReadingOf<TBag>() == ENodeReading::KByteBag);
static_assert(SNodeReadingOf<TOwn>() == ENodeReading::KOwn);

void AddNote(TNotes& list, int32_t id, int32_t number) {
  TPtr<ACompound> note = SMakeCompound<TNote>();
  static_cast<TNote&>(*note).mNumber = number;
  static_cast<TNote&>(*note).mText = TString("note ") + TString::FromInt(number);
  list.RequestId(id);
  list.AddLast(note.Get());
}

std::string StoredShelf() {
  TPtr<ACompound> made = SMakeCompound<TShelf>();
  auto& shelf = static_cast<TShelf&>(*made);
  AddNote(shelf.Kept(), 4, 1);
  AddNote(shelf.Kept(), 2, 2);
  AddNote(shelf.Plain(), 7, 3);
  shelf.Own().mAfterBag = 5;
  static_cast<TBag&>(*shelf.Own().mpBag.GetObject()).mBytes = std::string(40, 'b');
  shelf.mLast = 9;
  return test::BytesWrittenBy([&](AStreamDevice* device) { shelf.Write(device, 0, -1, 0, false); });
}

struct TReading {
  std::vector<std::string> calls;
  // The objects written again, without the header, whose translation level counts the
  // translators registered.
  std::string stored;
  TPtr<ACompound> root;
};

TReading Read(const std::string& bytes) {
  Calls().clear();
  TReading reading;
  reading.root = SReadDocument(test::MemoryReading(bytes).Get(), TClassId("Shelf"), false, nullptr);
  reading.calls = Calls();
  reading.stored = test::BytesWrittenBy([&](AStreamDevice* device) {
                     reading.root->Write(device, 0, -1, 0, false);
                   }).substr(9);
  return reading;
}

void Unchanged(AAbstractNode*, AAbstractNode*) {}

class StoredObjectReader : public testing::Test {
protected:
  static void SetUpTestSuite() { TClassData::SInitAllClasses(); }
  test::TTranslatorRegistryScope mRegistry;
};

TEST_F(StoredObjectReader, BuildsTheObjectsAndCallsTheHooksThatTheTreeDoes) {
  const std::string bytes = StoredShelf();
  const TReading streamed = Read(bytes);
  // A translator that concerns the document makes the reading go through its tree.
  SRegisterTranslator(&Unchanged, "Shelf");
  const TReading tree = Read(bytes);
  EXPECT_EQ(streamed.calls, tree.calls);
  EXPECT_EQ(streamed.stored, tree.stored);
  const std::vector<std::string> expected = {
      "before",  "after 1",    "document 1", "before",     "after 2",    "document 2", "before",
      "after 3", "document 3", "own",        "document 1", "document 2", "document 3"};
  EXPECT_EQ(streamed.calls, expected);
  const auto& shelf = static_cast<const TShelf&>(*streamed.root);
  // Kept ids stay, the other list numbers its entries; the reading goes on after the bag.
  EXPECT_EQ(shelf.Kept().GetEntries().First()->GetId(), 4);
  EXPECT_EQ(shelf.Kept().GetNextId(), 5u);
  EXPECT_EQ(shelf.Plain().GetEntries().First()->GetId(), 0);
  EXPECT_EQ(static_cast<TBag&>(*shelf.Own().mpBag.GetObject()).mBytes, std::string(40, 'b'));
  EXPECT_EQ(shelf.Own().mAfterBag, 5);
  EXPECT_EQ(shelf.mLast, 9);
}

TEST_F(StoredObjectReader, ThreadsReadOneAfterAnother) {
  const std::string bytes = StoredShelf();
  const TReading first = Read(bytes);
  TReading second;
  std::thread([&] { second = Read(bytes); }).join();
  EXPECT_EQ(second.stored, first.stored);
  EXPECT_EQ(second.calls, first.calls);
  second.root = nullptr;
}

TEST(StoredObjectReaderDeathTest, ASecondThreadThatReadsWhileOneReadsStopsTheProcess) {
  TClassData::SInitAllClasses();
  const std::string bytes = StoredShelf();
  EXPECT_EXIT(
      {
        static test::TStderrLog log;
        SetInstalledLogSink(&log);
        SetFatalErrorWithoutMessageBox(true);
        std::promise<void> claimed;
        std::promise<void> done;
        std::thread reading([&] {
          const TDocumentReadingClaim claim;
          claimed.set_value();
          done.get_future().wait();
        });
        claimed.get_future().wait();
        Read(bytes);
        done.set_value();
        reading.join();
      },
      testing::ExitedWithCode(1), testing::HasSubstr("while another thread was reading"));
}

} // namespace
} // namespace kestrix
