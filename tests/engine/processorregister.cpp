// The processor register (class map, records in handle memory, the shared table found by the
// attached process, started again as KESTRIX_ENGINE_CHILD) and the call lists made and filled by
// their thread messages and run by the engine root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/enginemodules.h"
#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/processors/calllists.h"
#include "engine/processors/processorholder.h"
#include "engine/processors/processorregister.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

// Checks that classes named to the register come back by name from the table that registering the
// modules builds, and that call lists filled by messages run their functions in order. The
// register lookups follow one path: SInit opens the area, SAdd names a class and its fill
// function, RegisterModules builds the records and SFind reads them. The class map and the module
// list outlast a test, so a test that adds a class removes it again. The call list tests share
// gCalls, where the list functions write what they were given.
constexpr uint8_t KIdentifier[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The object-table entry the child says it is done through, past the engine's own entries.
constexpr int32_t KChildDone = KAreaEntryCount;

// The arguments all differ so that the tests can tell the record's fields apart: 7 comes back as
// calcValue, 40 as functionMemberOffset, 16 as the first field of members[0].
void FillTwoPorts(OProcessorRegisterManager& manager) {
  manager.SetChangeableCalc(7, 0, 0, 0, nullptr, 40);
  manager.AddInPortMember("In", 16);
  manager.AddOutPortMember("Out", 32);
}

void FillNothing(OProcessorRegisterManager&) {}

// Runs on the thread that owns this process's handle memory (KAudioIdle in a creating process).
void OnMemoryOwnerThread(void (*function)()) {
  // A caller already on the owning thread runs the function directly; otherwise a thread of the
  // right kind runs it.
  if (OHandleMemory::SIsMemoryOwnerThread())
    function();
  else
    test::RunOnThreadOfKind(KAudioIdle, function);
}
void RegisterModules() {
  OnMemoryOwnerThread(&OEngine::SRegisterModules);
}
void UnregisterModules() {
  OnMemoryOwnerThread(&OEngine::SUnregisterModules);
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

// The attached process: makes the published table current and finds the class by name.
const bool gChildRan = [] {
  // This initializer runs before main in each process of this program. Without the variable it
  // returns at once and the tests go on; with it the process plays the child's part and ends here.
  if (!std::getenv("KESTRIX_ENGINE_CHILD"))
    return false;
  test::AttachAreaOrFinish();
  const TProcessorRegisterRecord* record = nullptr;
  // Each round attaches again before it looks, so a table published after an earlier round is
  // still found.
  test::PollUntil([&] {
    OEngine::SAttachModules();
    record = OProcessorRegister::SFind("OTwoPorts");
    return record != nullptr;
  });
  // Evaluated while still attached, since record points into the shared table. The null test comes
  // first, so a failed search gives false instead of a read through null.
  const bool ok = record && record->calcKind == 2 && record->memberCount == 2 &&
                  std::strcmp(record->members[1].name, "Out") == 0 &&
                  std::memcmp(record->identifier, KIdentifier, 16) == 0 &&
                  !OProcessorRegister::SFind("OTwoPort");
  OEngine::SDetachModules();
  // A non-null entry is the signal the parent polls for; the 1 is only a mark and points at
  // nothing. It is set before SExit, while this process still has the area.
  OEngineArea::SSetObject(KChildDone, reinterpret_cast<void*>(uintptr_t{1}));
  OEngineArea::SExit();
  test::FinishChild(ok, "found");
}();

TEST(ProcessorRegister, LookUpsFindExactlyTheRegisteredClasses) {
  test::PrepareArea();
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  RegisterModules();
  EXPECT_EQ(OProcessorRegister::SCurrentCount(), 0);
  EXPECT_EQ(OProcessorRegister::SFind("OTwoPorts"), nullptr) << "an empty register";

  OProcessorRegister::SAdd("OTwoPorts", &FillTwoPorts, KIdentifier);
  // The class was added after the first registering, so the modules register again to build a
  // table that holds it.
  RegisterModules();
  const TProcessorRegisterRecord* const record = OProcessorRegister::SFind("OTwoPorts");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->calcKind, 2);
  EXPECT_EQ(record->calcValue, 7);
  EXPECT_EQ(record->hasChangeableFunction, 1);
  EXPECT_EQ(record->functionMemberOffset, 40);
  ASSERT_EQ(record->memberCount, 2);
  EXPECT_STREQ(record->members[0].name, "In");
  EXPECT_EQ(record->members[0].kind, 1);
  EXPECT_EQ(record->members[0].first, 16);
  EXPECT_EQ(record->members[1].kind, 6);
  EXPECT_EQ(record->members[1].second, -1);
  EXPECT_EQ(record->members[1].value1, ~uint64_t{0}) << "a new member is all ones";
  // One letter short, one letter long, empty and in the wrong case: a match needs the whole name
  // exactly.
  for (const char* other : {"OTwoPort", "OTwoPortsX", "", "otwoports"})
    EXPECT_EQ(OProcessorRegister::SFind(other), nullptr) << other;

  // Takes the class out of the map that SFindClass reads; the table is freed by the
  // UnregisterModules that follows. A class left in the map would get into the tables of later
  // tests.
  OEngine::SRemoveRegistration("OTwoPorts");
  EXPECT_EQ(OProcessorRegister::SFindClass("OTwoPorts"), nullptr);
  UnregisterModules();
  EXPECT_EQ(OProcessorRegister::SFind("OTwoPorts"), nullptr);
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0) << "the table and its records are freed";
  OEngineArea::SExit();
}

TEST(ProcessorRegister, RecordsHoldTheirMembersAndNamesAreCut) {
  // The size has room for one member even when there are none, so 0 and 1 give the same. Each
  // further member adds 288 bytes: 680 + 2 * 288 = 1256.
  EXPECT_EQ(TProcessorRegisterRecord::SSize(0), 680u);
  EXPECT_EQ(TProcessorRegisterRecord::SSize(1), 680u);
  EXPECT_EQ(TProcessorRegisterRecord::SSize(3), 1256u);
  test::PrepareArea();
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  const std::string longName(300, 'n');
  OProcessorRegister::SAdd("OEmpty", &FillNothing, KIdentifier);
  OProcessorRegister::SAdd(longName.c_str(), &FillTwoPorts, KIdentifier);
  RegisterModules();
  const TProcessorRegisterRecord* const empty = OProcessorRegister::SFind("OEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->memberCount, 0);
  EXPECT_EQ(empty->hasChangeableFunction, 0);
  const TProcessorRegisterRecord* const cut = OProcessorRegister::SFind(longName.c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(cut->name), longName.substr(0, 255));
  EXPECT_EQ(OProcessorRegister::SFind(longName.substr(0, 255).c_str()), cut);
  OEngine::SRemoveRegistration("OEmpty");
  OEngine::SRemoveRegistration(longName.c_str());
  UnregisterModules();
  OEngineArea::SExit();
}

// The module's lambda captures nothing, so a flag outside the test switches it on. It is set only
// around one RegisterModules call, and at other times the module adds no class.
bool gModuleAddsItsClass = false;

TEST(ProcessorRegister, AModuleAddedThroughTheEngineRegistersItsClassesWhenTheModulesRegister) {
  test::PrepareArea();
  ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  // The module list lasts as long as the process: the module adds its class only in this test.
  TEngineModules::SAdd(
      nullptr,
      [] {
        if (!gModuleAddsItsClass)
          return;
        OProcessorRegister::TClass& added =
            OProcessorRegister::SAdd("OModuleClass", &FillTwoPorts, KIdentifier);
        EXPECT_EQ(added.fill, &FillTwoPorts);
        EXPECT_EQ(std::memcmp(added.identifier, KIdentifier, 16), 0);
      },
      nullptr, nullptr);
  gModuleAddsItsClass = true;
  RegisterModules();
  gModuleAddsItsClass = false;
  const TProcessorRegisterRecord* const record = OProcessorRegister::SFind("OModuleClass");
  ASSERT_NE(record, nullptr) << "built into the table the registering made";
  EXPECT_EQ(record->memberCount, 2);
  OEngine::SRemoveRegistration("OModuleClass");
  UnregisterModules();
  EXPECT_EQ(OProcessorRegister::SFindClass("OModuleClass"), nullptr);
  OEngineArea::SExit();
}

bool gThrowWhileRegistering = false;

TEST(ProcessorRegister, RegisteringRestoresItsFlagWhenAModuleThrows) {
  TEngineModules::SAdd(
      nullptr,
      [] {
        // The module stays in the list after this test, so it must throw only while the flag is
        // on, or registering in other tests would fail.
        if (gThrowWhileRegistering)
          throw std::runtime_error("module failed");
      },
      nullptr, nullptr);
  gThrowWhileRegistering = true;
  // Calls the engine directly rather than through RegisterModules, so the exception travels up
  // this thread to EXPECT_THROW.
  EXPECT_THROW(OEngine::SRegisterModules(), std::runtime_error);
  EXPECT_FALSE(TEngineModules::SIsRegistering());
  gThrowWhileRegistering = false;
}

TEST(ProcessorRegister, TheAttachedProcessFindsATableByName) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::PrepareArea();
  setenv("KESTRIX_ENGINE_AREA", test::EngineAreaName().c_str(), 1);
  ASSERT_NE(OEngineArea::SInit(0, true, false), nullptr);
  OProcessorRegister::SAdd("OTwoPorts", &FillTwoPorts, KIdentifier);
  OProcessorRegister::SAdd("OEmpty", &FillNothing, KIdentifier);
  RegisterModules();
  test::ChildProcess child;
  // Set only while the child starts, whose initializer reads it before a test can run. It is
  // removed at once so that a process started later is an ordinary one.
  setenv("KESTRIX_ENGINE_CHILD", "register", 1);
  ASSERT_TRUE(child.Start({"/proc/self/exe"}));
  unsetenv("KESTRIX_ENGINE_CHILD");
  // The table has to stay until the child has read it, so the parent waits for the mark and then
  // for the exit code before it removes the classes.
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildDone) != nullptr; }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  OEngine::SRemoveRegistration("OTwoPorts");
  OEngine::SRemoveRegistration("OEmpty");
  UnregisterModules();
  OEngineArea::SExit();
  unsetenv("KESTRIX_ENGINE_AREA");
  EXPECT_TRUE(test::AreaObjects().empty());
}

// --- Call lists
// -----------------------------------------------------------------------------------

struct TCall {
  void* processor;
  double value;
  bool operator==(const TCall&) const = default;
};
std::vector<TCall> gCalls;

void Called(void* processor) {
  gCalls.push_back({processor, 0});
}
void CalledWithScheduler(void* processor, OScheduler* scheduler) {
  gCalls.push_back({processor, scheduler ? 1.0 : 0.0});
}
// Sums only the two new tempos: TempoChanging(100, 120, 100, 60) gives 120 + 60 = 180, and an old
// tempo in a new one's place would change the sum.
void CalledWithTempo(void* processor, double, double newBase, double, double newEffective) {
  gCalls.push_back({processor, newBase + newEffective});
}
void CalledWithSize(void* processor, int32_t size) {
  gCalls.push_back({processor, static_cast<double>(size)});
}

// A list function that no message may name: it is not registered.
void NotRegistered(void* processor) {
  Called(processor);
}

// The list functions, registered so that messages may name them.
const OEntryPoint<TCallProcessorFunc> gCalledEntry(&Called);
const OEntryPoint<TCallProcessorInitFunc> gCalledWithSchedulerEntry(&CalledWithScheduler);
const OEntryPoint<TNewTempoFunc> gCalledWithTempoEntry(&CalledWithTempo);
const OEntryPoint<TNewMaxBufferSizeFunc> gCalledWithSizeEntry(&CalledWithSize);

struct TListProcessor : OProcessor {};

class CallListTest : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    gCalls.clear();
    // Holders place their processors in the engine's pools.
    mEngine = OEngine::SCreate(false);
    ASSERT_NE(mEngine, nullptr);
    for (int32_t i = 0; i < 3; ++i) {
      auto* const holder =
          new OProcessorHolder(OHandleObject::SNewCell(), sizeof(TListProcessor), 0);
      // Both vectors grow together, so mProcessors[i] is the processor in mHolders[i] for i from 0
      // to 2; MakeList and Expected depend on it.
      mProcessors.push_back(holder->Place<TListProcessor>());
      mHolders.push_back(holder);
    }
  }
  void TearDown() override {
    // Holders and lists go first, then the domain objects, and the engine after them, since the
    // processors lie in its pools.
    for (OHandleObject* object : mHolders)
      object->Release();
    mObjects.Release();
    OEngine::SRelease();
    test::PrivateEngineTest::TearDown();
  }

  // A list made by its Create message (with 3 entries announced, when it has the field) and
  // filled by its AddEntry messages with entries for processors 2, 0 and 1.
  template <class List, class Create, class Add>
  List* MakeList(decltype(Add::function) function, OScheduler* scheduler = nullptr) {
    // The cell is taken first because the messages name the list by it: Create puts the list there
    // and the AddEntry messages find it there.
    OHandle* const cell = OHandleObject::SNewCell();
    Create create{.list = cell};
    // The test for the field is settled for each template instance, so one body serves Create
    // messages with and without it.
    if constexpr (requires { create.entries; })
      create.entries = 3;
    test::DeliverMessage(create);
    // Not the order the holders were made in, so a list that sorted its entries or ran them
    // backwards would fail. Expected has to use the same order.
    for (const size_t i : {2u, 0u, 1u}) {
      Add add{.list = cell, .processor = mHolders[i]->Cell(), .function = function};
      if constexpr (requires { add.scheduler; })
        add.scheduler = scheduler;
      test::DeliverMessage(add);
    }
    // Gives null when the cell holds no live object or one of another type, which the tests assert
    // on before they use the list.
    auto* const list = dynamic_cast<List*>(OHandleObject::SReadLive(cell));
    if (list)
      mHolders.push_back(list);
    return list;
  }

  std::vector<TCall> Expected(double value) const {
    return {{mProcessors[2], value}, {mProcessors[0], value}, {mProcessors[1], value}};
  }

  OEngine* mEngine = nullptr;
  std::vector<void*> mProcessors;
  std::vector<OHandleObject*> mHolders;
  test::TDomainObjects mObjects;
};

TEST_F(CallListTest, ListsCallTheirEntriesInTheOrderOfTheirAddEntryMessages) {
  auto* const plain =
      MakeList<OCallProcessor, OCallProcessorCreate, OCallProcessorAddEntry>(&Called);
  ASSERT_NE(plain, nullptr);
  plain->Run();
  EXPECT_EQ(gCalls, Expected(0));

  gCalls.clear();
  auto* const init =
      MakeList<OCallProcessorInit, OCallProcessorInitCreate, OCallProcessorInitAddEntry>(
          &CalledWithScheduler);
  ASSERT_NE(init, nullptr);
  init->RunWithValues();
  EXPECT_EQ(gCalls, Expected(0));

  gCalls.clear();
  auto* const tempo = MakeList<ONewTempo, ONewTempoCreate, ONewTempoAddEntry>(&CalledWithTempo);
  ASSERT_NE(tempo, nullptr);
  tempo->TempoChanging(100, 120, 100, 60);
  EXPECT_EQ(gCalls, Expected(180));

  gCalls.clear();
  auto* const sizes =
      MakeList<ONewMaxBufferSize, ONewMaxBufferSizeCreate, ONewMaxBufferSizeAddEntry>(
          &CalledWithSize);
  ASSERT_NE(sizes, nullptr);
  sizes->Tell(512);
  EXPECT_EQ(gCalls, Expected(512));

  // A function of this program that was not registered for messages is never kept.
  auto* const refused =
      MakeList<OCallProcessor, OCallProcessorCreate, OCallProcessorAddEntry>(&NotRegistered);
  ASSERT_NE(refused, nullptr);
  // The list itself is made, but the three AddEntry messages name NotRegistered and leave no
  // entry.
  EXPECT_EQ(refused->Count(), 0);
}

TEST_F(CallListTest, TheEngineRunsItsListsAtStructureUpdatesResetsAndSizeChanges) {
  OEngine* const engine = mEngine;
  OEngineDomain* const domain = mObjects.NewDomain(true);
  auto* const init =
      MakeList<OCallProcessorInit, OCallProcessorInitCreate, OCallProcessorInitAddEntry>(
          &CalledWithScheduler, domain->Scheduler());
  auto* const plain =
      MakeList<OCallProcessor, OCallProcessorCreate, OCallProcessorAddEntry>(&Called);
  auto* const sizes =
      MakeList<ONewMaxBufferSize, ONewMaxBufferSizeCreate, ONewMaxBufferSizeAddEntry>(
          &CalledWithSize);
  ASSERT_TRUE(init && plain && sizes);
  // The message releases the three lists it runs once: they get a reference of their own.
  init->AddRef();
  // Only init is in callLists, so it runs during the message. The other two are handed over for
  // later, and the exact three calls checked below show that neither has run yet.
  test::RunOnThreadOfKind(KAudio, [&] {
    test::DeliverMessage(OUpdateStructureBegin{.engine = engine,
                                               .callLists = {init->Cell(), nullptr, nullptr},
                                               .resetCallList = plain->Cell(),
                                               .maxBufferSizeCallList = sizes->Cell()});
  });
  EXPECT_EQ(gCalls, Expected(1)) << "the init list runs once, with its scheduler";

  gCalls.clear();
  test::RunOnThreadOfKind(KAudio, [&] { engine->ResetProcessors(); });
  EXPECT_EQ(gCalls, Expected(0)) << "the reset list";

  gCalls.clear();
  engine->ApplySampleRateAndBufferSize(0, 1024);
  EXPECT_EQ(gCalls, Expected(1024)) << "the maximum-buffer-size list";

  gCalls.clear();
  auto* const tempo = MakeList<ONewTempo, ONewTempoCreate, ONewTempoAddEntry>(&CalledWithTempo);
  domain->Chains().Set(nullptr, nullptr, tempo, nullptr);
  domain->SetTempo(133, 77);
  EXPECT_EQ(gCalls, Expected(210)) << "the domain's tempo list, before the change";
  // Takes the tempo list out of the domain again before TearDown releases it.
  domain->Chains().Set(nullptr, nullptr, nullptr, nullptr);
}

} // namespace
} // namespace kestrix
