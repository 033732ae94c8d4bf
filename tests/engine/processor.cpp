// Processors wired through their thread messages in private mode: in-port builders, bends and
// the pending member changes the audio thread applies, event out-port slots, processor holders,
// and the refusal of function fields, offsets and port pointers that a message must not carry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/livepointer.h"
#include "engine/processing/calcchain.h"
#include "engine/processors/processor.h"
#include "engine/processors/processorholder.h"
#include "engine/processors/processorvalues.h"
#include "tests/engine/enginetest.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

// Gives the tests one member of each kind that a message can address by byte offset.
// `pointerMember` is an untyped pointer, so different tests use it as a bent audio port, a route
// data pointer or a calc record pointer.
struct TTestProcessor : OProcessor {
  void* pointerMember = nullptr;
  TAudioBufferInPort inPort{};
  TAudioBufferOutPort outPort{};
  TFloatEventOutPort floatPort{};
};

// Byte distance from the start of the processor to the member, the form in which messages name a
// member. The member has to belong to that same processor, otherwise the difference means nothing.
template <typename Member> int32_t OffsetOf(TTestProcessor* processor, Member* member) {
  return static_cast<int32_t>(reinterpret_cast<char*>(member) - reinterpret_cast<char*>(processor));
}

// Outlives the single test and is not emptied by the fixture. The refusal test compares the whole
// vector with one pointer, so a further test that deactivates processors would have to clear it
// first.
std::vector<void*> gDeactivated;
void RecordDeactivate(void* processor) {
  gDeactivated.push_back(processor);
}
// Appends the value instead of counting, and casts `target` without a check. It may therefore only
// be called with a `std::vector<float>`; the test that connects it to a processor just inspects
// the connection and sends nothing through it.
void CountFloat(void* target, float value) {
  static_cast<std::vector<float>*>(target)->push_back(value);
}

// A function of this program that no message may name: it is not registered.
void NotRegistered(void* processor) {
  // Records like the registered function does, so a call that slipped through would show up as a
  // second entry in `gDeactivated`.
  RecordDeactivate(processor);
}

// The functions the tests' messages name, registered for them.
const OEntryPoint<void (*)(void*)> gRecordDeactivateEntry(&RecordDeactivate);
const OEntryPoint<TFloatEventFunc> gCountFloatEntry(&CountFloat);

class ProcessorTest : public test::PrivateEngineTest {
protected:
  // The engine is created after the base set-up and released before the base tear-down, so the two
  // nest.
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    mEngine = OEngine::SCreate(false);
    ASSERT_NE(mEngine, nullptr);
  }
  void TearDown() override {
    // The pending changes are static, not part of a processor. Left behind, they would spoil the
    // exact counts the next test expects and would still refer to processors released below.
    OProcessor::SClearPendingMemberChanges();
    // Entries that a test queued but did not run are dropped while the engine and the processors
    // they concern still exist.
    mEngine->StructureBeginList().Clear();
    for (OProcessorHolder* holder : mHolders)
      holder->Release();
    OEngine::SRelease();
    test::PrivateEngineTest::TearDown();
  }

  // A placed processor in the engine's first pool.
  TTestProcessor* NewProcessor() {
    // Every call adds exactly one holder to `mHolders`, so a processor's index there is its
    // creation order. The holder's reference is dropped in `TearDown`.
    auto* const holder = new OProcessorHolder(OHandleObject::SNewCell(), sizeof(TTestProcessor), 1);
    mHolders.push_back(holder);
    return holder->Place<TTestProcessor>();
  }
  // Index 0 is the first processor a test made, and `size() - 1` the latest.
  OHandle* CellOf(size_t i) const { return mHolders[i]->Cell(); }

  // Runs the engine's structure-begin list on the audio thread, as a structure update does.
  void RunStructureBegin() {
    // Running and clearing happen in one visit to the audio thread, so a later call does not run
    // the same entries again and `Count()` starts from zero.
    test::RunOnThreadOfKind(KAudio, [this] {
      mEngine->StructureBeginList().Run();
      mEngine->StructureBeginList().Clear();
    });
  }

  // `TearDown` dereferences this, so a test that releases the engine itself must create another
  // and store it here.
  OEngine* mEngine = nullptr;
  // Holds one reference per holder. A test that releases one early must also take it out of the
  // vector, or `TearDown` releases it a second time.
  std::vector<OProcessorHolder*> mHolders;
};

// Sends the begin, post and end messages of a builder for none, one and three out-ports, first for
// a new processor and then for one in use. The port's form depends on the count: null, a direct
// pointer, or an array of pointers.
TEST_F(ProcessorTest, InPortBuildersWithNoneOneAndThreeOutPorts) {
  const struct {
    int32_t outPorts;
    bool isNew;
  } cases[] = {{0, true}, {1, true}, {3, true}, {0, false}, {1, false}, {3, false}};
  for (const auto& c : cases) {
    TTestProcessor* const in = NewProcessor();
    // Looked up before the out-port processors are made, because afterwards the last holder is no
    // longer this one.
    OHandle* const inCell = CellOf(mHolders.size() - 1);
    // The port starts out connected to its own out-port. A port that was not touched is thus
    // distinguishable from one set to nothing, which matters most for the case with no out-ports.
    in->inPort = {&in->outPort, 1};
    std::vector<TTestProcessor*> outs;
    for (int32_t i = 0; i < c.outPorts; ++i)
      outs.push_back(NewProcessor());
    // One cell identifies the builder in all the messages of a case, from begin through each post
    // to end.
    OHandle* const build = OHandleObject::SNewCell();
    test::DeliverMessage(
        OProcessorBeginConnectAudioBufferInPort{.builder = build,
                                                .processor = inCell,
                                                .offset = OffsetOf(in, &in->inPort),
                                                .isNewProcessor = c.isNew});
    // Holders pile up across the cases, so the cells are counted from the end. In the third case
    // the in-port's processor is holder 3 and the out-ports are holders 4 to 6; with 7 holders, 7
    // - 3 + 0 gives 4 for the first.
    for (int32_t i = 0; i < c.outPorts; ++i)
      test::DeliverMessage(OProcessorPostConnectAudioBufferInPort{
          .builder = build,
          .outProcessor = CellOf(mHolders.size() - c.outPorts + i),
          .outPortOffset = OffsetOf(outs[i], &outs[i]->outPort)});
    test::DeliverMessage(OProcessorEndConnectAudioBufferInPort{.builder = build});
    // For a port in use the end message only adds one entry to the structure-begin list, and the
    // old source stays until that list runs. For a new processor the port is already set at this
    // point.
    if (!c.isNew) {
      EXPECT_EQ(in->inPort.source, &in->outPort) << "a port in use waits for the audio thread";
      EXPECT_EQ(mEngine->StructureBeginList().Count(), 1);
      RunStructureBegin();
    }
    EXPECT_EQ(in->inPort.count, c.outPorts) << c.outPorts << " new " << c.isNew;
    if (c.outPorts == 0) {
      EXPECT_EQ(in->inPort.source, nullptr);
    }
    // A single source is stored directly, without an array around it.
    if (c.outPorts == 1) {
      EXPECT_EQ(in->inPort.source, &outs[0]->outPort);
    }
    if (c.outPorts == 3) {
      // With several sources, `source` points to an array of out-port pointers in the order they
      // were posted. `count` is what tells the two forms apart.
      auto* const array = static_cast<void**>(in->inPort.source);
      for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(array[i], &outs[i]->outPort) << i;
      // Only this case leaves an array behind the port, so only here is the port set back to no
      // source before the processor goes away.
      SetAudioBufferInPort(in->inPort, nullptr, 0);
    }
  }
}

TEST_F(ProcessorTest, BendsQueueOnlyChangesAndTheAudioThreadAppliesThemInOrder) {
  TTestProcessor* const processor = NewProcessor();
  TTestProcessor* const other = NewProcessor();
  const int32_t member = OffsetOf(processor, &processor->pointerMember);
  // This is already the value that bending an unconnected in-port would write, so the first
  // message has nothing to change.
  processor->pointerMember = const_cast<TAudioBufferOutPort*>(OProcessor::SEmptyOutPort());

  test::DeliverMessage(OProcessorPostBendUnconnectedAudioInPort{
      .processor = CellOf(0), .offset = member, .isNewProcessor = false});
  EXPECT_EQ(OProcessor::SPendingMemberChangeCount(), 0) << "nothing changes, nothing is queued";

  processor->pointerMember = OProcessor::SScratchOutPort();
  // The member already holds the scratch port, the target of an unconnected out-port. Without
  // `force` the message is dropped as no change; with it the same value is queued anyway.
  for (const bool force : {false, true})
    test::DeliverMessage(OProcessorPostBendUnconnectedAudioOutPort{
        .processor = CellOf(0), .offset = member, .isNewProcessor = false, .force = force});
  EXPECT_EQ(OProcessor::SPendingMemberChangeCount(), 1) << "only the forced bend is queued";

  // Three more changes of the one member: the last one stands after the run.
  test::DeliverMessage(OProcessorPostBendUnconnectedAudioInPort{
      .processor = CellOf(0), .offset = member, .isNewProcessor = false});
  test::DeliverMessage(OProcessorPostBindRouteData{
      .processor = CellOf(0), .offset = member, .route = CellOf(1), .isNewProcessor = false});
  test::DeliverMessage(OProcessorPostBendAudioPort{.referencing = CellOf(0),
                                                   .pointerOffset = member,
                                                   .containing = CellOf(1),
                                                   .memberOffset = OffsetOf(other, &other->outPort),
                                                   .isReferencingNew = false,
                                                   .force = false});
  // One forced bend plus the three messages above. Each of the three names a value different from
  // the scratch port the member still holds, so none is dropped.
  ASSERT_EQ(OProcessor::SPendingMemberChangeCount(), 4);
  EXPECT_EQ(OProcessor::SPendingMemberChanges().back().second, &other->outPort)
      << "kept in arrival order";
  EXPECT_EQ(processor->pointerMember, OProcessor::SScratchOutPort()) << "nothing written yet";
  // Changes are written only when this message is delivered on the audio thread. All four go to
  // the same member, so the result depends on their order.
  test::RunOnThreadOfKind(KAudio,
                          [] { test::DeliverMessage(OProcessorProcessPendingMemberChanges{}); });
  EXPECT_EQ(processor->pointerMember, &other->outPort);
  // Applying and clearing are separate messages: the first is delivered on the audio thread, this
  // one on the test's own.
  test::DeliverMessage(OProcessorClearPendingMemberChanges{});
  EXPECT_EQ(OProcessor::SPendingMemberChangeCount(), 0);

  // A new processor is written at once.
  test::DeliverMessage(OProcessorPostBendUnconnectedAudioInPort{
      .processor = CellOf(0), .offset = member, .isNewProcessor = true});
  EXPECT_EQ(processor->pointerMember, OProcessor::SEmptyOutPort());
  // The queue is bypassed altogether for a new processor, so the count stays at zero.
  EXPECT_EQ(OProcessor::SPendingMemberChangeCount(), 0);
}

TEST_F(ProcessorTest, EventOutPortSlotsCountTheirConnections) {
  std::vector<float> first;
  std::vector<float> second;
  TFloatEventOutPort port{};
  // Three slots, of which only slot 1 is ever connected.
  InitEventOutPort(port, 3, NewEventConnectionArray<TFloatEventFunc>(3));
  ConnectEventOutPort(port, 1, &CountFloat, &first);
  EXPECT_EQ(ConnectedEventSlots(port), 1);
  // Connecting an occupied slot replaces its target, so the count stays at 1 and the value sent
  // below arrives in `second`.
  ConnectEventOutPort(port, 1, &CountFloat, &second);
  EXPECT_EQ(ConnectedEventSlots(port), 1) << "a connected slot that is connected again";
  // A sender calls the port's own function and target and need not know how many slots lie behind
  // them.
  port.function(port.target, 2.5f);
  EXPECT_EQ(second, std::vector<float>{2.5f});
  DisconnectEventOutPort(port, 1);
  EXPECT_EQ(ConnectedEventSlots(port), 0);
  // The port has slots 0 to 2; a query beyond them answers false.
  EXPECT_FALSE(IsEventOutPortConnectedTo(port, 7, &CountFloat, &first)) << "no slot 7";

  // A port of one connection: its own pair is the slot, unconnected until a connect fills it.
  TTestProcessor* const processor = NewProcessor();
  const int32_t offset = OffsetOf(processor, &processor->floatPort);
  test::DeliverMessage(OProcessorPostInitEventOutPort<TFloatEventFunc>{
      .processor = CellOf(0), .offset = offset, .count = 1, .isPortNew = true});
  // An unconnected port of one connection targets itself, and the query for a null function and
  // null target recognises that state.
  EXPECT_EQ(processor->floatPort.target, &processor->floatPort);
  EXPECT_TRUE(
      IsEventOutPortConnectedTo<TFloatEventFunc>(processor->floatPort, 0, nullptr, nullptr));
  // The message names its target by cell. The check below shows that the connection ends up
  // holding the processor's address.
  test::DeliverMessage(OProcessorPostConnectEventOutPort<TFloatEventFunc>{.processor = CellOf(0),
                                                                          .offset = offset,
                                                                          .index = 0,
                                                                          .target = CellOf(0),
                                                                          .function = &CountFloat,
                                                                          .isPortNew = true,
                                                                          .force = false});
  EXPECT_TRUE(
      IsEventOutPortConnectedTo<TFloatEventFunc>(processor->floatPort, 0, &CountFloat, processor));
  // Takes the array away from the local port before it goes out of scope. The cast gives the null
  // pointer the array's type.
  InitEventOutPort(port, 0, static_cast<TEventConnectionArray<TFloatEventFunc>*>(nullptr));
}

TEST_F(ProcessorTest, FieldsOutsideTheCodeTheBlockOrTheLivePortsAreRefused) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  TTestProcessor* const processor = NewProcessor();
  // A registered function, and one that lies in the program's code but was never registered for
  // messages.
  using TDeactivate = void (*)(void*);
  // The registered function comes first, so `gDeactivated` has its one entry before the refused
  // message arrives.
  for (const TDeactivate function : {&RecordDeactivate, &NotRegistered})
    test::DeliverMessage(OProcessorDeactivate{.processor = CellOf(0), .function = function});
  EXPECT_EQ(gDeactivated, std::vector<void*>{processor}) << "only the registered function";

  const int32_t size = mHolders[0]->Size();
  // Four ways to leave the block: just past its end, a pointer that starts inside but ends 4 bytes
  // outside, before its start, and an offset where adding 8 passes the int32 maximum (2147483640 +
  // 8). Both flags are true, so neither queueing nor an unchanged value could hide a write.
  for (const int32_t offset : {size, size - 4, -8, 0x7FFFFFF8})
    test::DeliverMessage(OProcessorPostBendUnconnectedAudioOutPort{
        .processor = CellOf(0), .offset = offset, .isNewProcessor = true, .force = true});
  EXPECT_EQ(processor->pointerMember, nullptr);

  // A port pointer that no live holder exposed (here: a real port of a live processor).
  test::DeliverMessage(OProcessorInitAudioBufferOutPort{.port = &processor->outPort, .count = 5});
  EXPECT_EQ(processor->outPort.connectedInPorts, 0);

  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  // Six messages are refused but four lines appear: the function accounts for two, the four
  // offsets share one, and the port pointer gives the last. The checks below rely on that order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("not registered for it"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("did not register for it; refused"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("offset"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("names no live processor member"), std::string::npos) << lines[3];
}

// A port message hands a port only an array this process made for it and has not handed over, and
// connects only an out-port a live holder exposed; any other address leaves the port as it was
// and is logged once for its message type.
TEST_F(ProcessorTest, PortMessagesNamingNoLiveArrayOrOutPortLeaveThePortAlone) {
  TTestProcessor* const processor = NewProcessor();
  // Exposing registers the member as a live one that port messages may name. Both ports here are
  // exposed, so the refusals below must come from the other pointer in each message.
  void* const inPort = mHolders[0]->ExposeMember(OffsetOf(processor, &processor->inPort),
                                                 sizeof(TAudioBufferInPort));
  void* const floatPort = mHolders[0]->ExposeMember(OffsetOf(processor, &processor->floatPort),
                                                    sizeof(TFloatEventOutPort));
  ASSERT_TRUE(inPort && floatPort);
  // Laid out as an array of this process is: its size in bytes, then the slots.
  alignas(16) uint64_t forged[4] = {sizeof(forged), 0, 0, 0};
  using TInPort = OLiveMember<TAudioBufferInPort>;
  // Each message has a valid port and exactly one bad field: an out-port that was not exposed,
  // then `forged + 1` twice. That address is where the slots would begin, 8 bytes in, after the
  // size word of 32.
  const std::function<void()> cases[] = {
      [&] {
        test::DeliverMessage(OProcessorUpdateAudioBufferInPortSingle{
            .inPort = TInPort::SAt(inPort), .outPort = &processor->outPort});
      },
      [&] {
        test::DeliverMessage(OProcessorUpdateAudioBufferInPortMultiple{
            .inPort = TInPort::SAt(inPort),
            .outPorts = OLiveConnectionArray<void*>::SAt(forged + 1),
            .count = 2});
      },
      [&] {
        test::DeliverMessage(OProcessorInitEventOutPort<TFloatEventFunc>{
            .port = OLiveMember<TFloatEventOutPort>::SAt(floatPort),
            .count = 2,
            .array =
                OLiveConnectionArray<TEventConnectionArray<TFloatEventFunc>>::SAt(forged + 1)});
      },
  };
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // The counter runs on across tests, so only the difference is compared.
  const uint64_t refusedBefore = RefusedLivePointers();
  for (const auto& deliver : cases)
    deliver();

  EXPECT_EQ(processor->inPort.source, nullptr);
  EXPECT_EQ(processor->inPort.count, 0);
  EXPECT_EQ(processor->floatPort.connections, nullptr);
  EXPECT_EQ(RefusedLivePointers() - refusedBefore, 3u);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  // Three lines for three refusals, because each case uses a different message type.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("names no live"), std::string::npos) << line;
}

TEST_F(ProcessorTest, APortWrittenThroughTheStructureListIsRefusedOnceItsHolderIsGone) {
  TTestProcessor* const processor = NewProcessor();
  // With `isPortNew` false the count is not written on delivery but waits in the structure-begin
  // list.
  test::DeliverMessage(
      OProcessorPostInitAudioBufferOutPort{.processor = CellOf(0),
                                           .offset = OffsetOf(processor, &processor->outPort),
                                           .count = 4,
                                           .isPortNew = false});
  EXPECT_EQ(processor->outPort.connectedInPorts, 0);
  RunStructureBegin();
  EXPECT_EQ(processor->outPort.connectedInPorts, 4);

  // This second entry stays in the list while its holder is released.
  test::DeliverMessage(
      OProcessorPostInitAudioBufferOutPort{.processor = CellOf(0),
                                           .offset = OffsetOf(processor, &processor->outPort),
                                           .count = 6,
                                           .isPortNew = false});
  // Taken while the processor exists and used afterwards only as an address to look up, not to
  // read through.
  void* const port = &processor->outPort;
  mHolders.front()->Release();
  // Keeps `TearDown` from releasing the same holder again.
  mHolders.clear();
  EXPECT_FALSE(OProcessorHolder::SIsExposedMember(port));
  // The entry with count 6 runs now and finds its port no longer exposed. No check follows,
  // because there is no processor left to look at.
  RunStructureBegin();
}

int32_t gCalcCalls = 0;
void Calc(void*) noexcept {
  ++gCalcCalls;
}
const OEntryPoint<TAudioFunc> gCalcEntry(&Calc);
// A calc function of this program that no pending bind may install: it is not registered.
void CalcNotRegistered(void*) noexcept {
  // Shares the counter with `Calc`, so a run of the unregistered function would be counted as
  // well.
  ++gCalcCalls;
}

// A pending bind gives the new record the function of the one it replaces: a registered one keeps
// running, none stays off, and one this process did not register switches the entry off.
TEST_F(ProcessorTest, CommittedBindsRunOnlyRegisteredCalcFunctions) {
  TTestProcessor* const processor = NewProcessor();
  const int32_t member = OffsetOf(processor, &processor->pointerMember);
  auto* const chain = new OAudioChain(OHandleObject::SNewCell(), 1);
  // The only entry, which is why the records and `SetEntryFunction` below use index 0.
  ASSERT_TRUE(chain->AddEntry(processor, &Calc));
  chain->EndCreate();
  chain->Commit();
  const struct {
    TAudioFunc current;
    bool runs;
  } cases[] = {{&Calc, true}, {nullptr, false}, {&CalcNotRegistered, false}};
  for (const auto& c : cases) {
    gCalcCalls = 0;
    // Both records are made with `Calc`. If the entry ends up off, that follows from the function
    // in the record being replaced, not from the new record.
    auto* const old = new OChangeAudioFuncRecord(OHandleObject::SNewCell(), chain, 0,
                                                 reinterpret_cast<void*>(&Calc));
    auto* const replacement = new OChangeAudioFuncRecord(OHandleObject::SNewCell(), chain, 0,
                                                         reinterpret_cast<void*>(&Calc));
    processor->pointerMember = old->Data();
    // Puts the case's function into the old record, the one the bind reads.
    old->Data()->function = reinterpret_cast<void*>(c.current);
    // In the third case the entry itself is set to `Calc` and active, although the record names
    // the unregistered function. An active count of 0 afterwards therefore shows that the bind
    // switched it off.
    chain->SetEntryFunction(0, c.current ? &Calc : nullptr);
    test::DeliverMessage(OProcessorPostBindChangeAudioFuncData<false>{
        .processor = CellOf(0), .offset = member, .record = replacement->Cell()});
    EXPECT_EQ(processor->pointerMember, old->Data()) << "waits for the audio thread";
    test::RunOnThreadOfKind(KAudio,
                            [] { test::DeliverMessage(OProcessorProcessPendingMemberChanges{}); });
    // Empties the queue before the records are released, and lets the next case start with nothing
    // pending.
    test::DeliverMessage(OProcessorClearPendingMemberChanges{});
    EXPECT_EQ(processor->pointerMember, replacement->Data());
    EXPECT_EQ(chain->ActiveCount(), c.runs ? 1 : 0);
    chain->Run();
    EXPECT_EQ(gCalcCalls, c.runs ? 1 : 0) << "case " << &c - cases;
    old->Release();
    replacement->Release();
  }
  chain->Release();
}

using ProcessorHolder = ProcessorTest;

// Compares the pool's used bytes before and after, so both a leaked block and one freed without
// having been taken would show.
TEST_F(ProcessorHolder, AHolderWithoutAProcessorFreesNothing) {
  TSharedMemoryPool& pool = OEngineMemory::SRootPool(1);
  const int64_t before = pool.UsedBytes();
  (new OProcessorHolder(OHandleObject::SNewCell(), 256, 1))->Release();
  EXPECT_EQ(pool.UsedBytes(), before);

  auto* const holder = new OProcessorHolder(OHandleObject::SNewCell(), 256, 1);
  ASSERT_NE(holder->Place<TTestProcessor>(), nullptr);
  // The refused second placement leaves the first processor in place; the release below still
  // returns its block.
  EXPECT_EQ(holder->Place<TTestProcessor>(), nullptr) << "one processor per holder";
  EXPECT_GT(pool.UsedBytes(), before);
  holder->Release();
  EXPECT_EQ(pool.UsedBytes(), before);

  // Eight bytes cannot hold the test processor, which has three ports besides its pointer.
  auto* const small = new OProcessorHolder(OHandleObject::SNewCell(), 8, 0);
  EXPECT_EQ(small->Place<TTestProcessor>(), nullptr) << "larger than the holder's size";
  small->Release();
}

TEST_F(ProcessorHolder, AHolderPlacesItsProcessorInTheEnginePoolItsSelectorNames) {
  // Selector 0 names pool 0, while 1 and the negative -5 both lead to pool 1.
  struct {
    int32_t selector;
    int32_t pool; // the selector of the pool that must take the block
  } const cases[] = {{1, 1}, {-5, 1}, {0, 0}};
  for (const auto& c : cases) {
    TSharedMemoryPool& chosen = OEngineMemory::SRootPool(c.pool);
    TSharedMemoryPool& other = OEngineMemory::SRootPool(1 - c.pool);
    const int64_t chosenBefore = chosen.UsedBytes();
    const int64_t otherBefore = other.UsedBytes();
    auto* const holder = new OProcessorHolder(OHandleObject::SNewCell(), 1000, c.selector);
    TTestProcessor* const processor = holder->Place<TTestProcessor>();
    ASSERT_NE(processor, nullptr) << c.selector;
    // The growth is measured with the pool's own block size, since a block need not be exactly the
    // 1000 bytes asked for. It has to be read before the release, while the pointer is valid.
    EXPECT_EQ(chosen.UsedBytes(), chosenBefore + TSharedMemoryPool::SBlockSize(processor))
        << c.selector;
    EXPECT_EQ(other.UsedBytes(), otherBefore) << c.selector;
    // The statistics take the same selector as the holder and must resolve it to the same pool, -5
    // included.
    EXPECT_EQ(mEngine->PoolStatistics(c.selector).used, chosen.UsedBytes()) << c.selector;
    holder->Release();
    EXPECT_EQ(chosen.UsedBytes(), chosenBefore) << c.selector;
  }

  // A holder released after the engine still gives its block back; without an engine a holder
  // places nothing.
  TSharedMemoryPool& first = OEngineMemory::SRootPool(1);
  const int64_t before = first.UsedBytes();
  auto* const outliving = new OProcessorHolder(OHandleObject::SNewCell(), 256, 1);
  ASSERT_NE(outliving->Place<TTestProcessor>(), nullptr);
  // `outliving` still has its block at this point, and the pool's count is read again after the
  // engine is gone.
  OEngine::SRelease();
  test::TRecordingLog log;
  const test::TSinkScope sink(&log);
  auto* const orphan = new OProcessorHolder(OHandleObject::SNewCell(), 256, 1);
  EXPECT_EQ(orphan->Place<TTestProcessor>(), nullptr);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no engine pools"), std::string::npos) << lines[0];
  orphan->Release();
  outliving->Release();
  EXPECT_EQ(first.UsedBytes(), before);
  // `TearDown` uses the engine's structure-begin list, so the fixture needs an engine again.
  mEngine = OEngine::SCreate(false);
}

TEST(ProcessorValues, TwoFlagsSoloStatesAndTwoPartSettings) {
  // Starts at a value no flag can have, so the check below proves that the call wrote it.
  int32_t second = -1;
  // The first flag counts 1 and is returned, the second counts 2 and goes to the out-parameter. So
  // 3 carries both, and 2 only the second.
  EXPECT_EQ(DecodeTwoFlags(3.0f, second), 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(EncodeTwoFlags(1, 0), 1.0f);
  EXPECT_EQ(DecodeTwoFlags(2.0f, second), 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(DecodeTwoFlags(1e30f, second), 0) << "out of range carries no flags";

  // One row per state. The two predicates agree only on some states: 3 counts as player-muted but
  // not as prehear, 5 the other way round. State 6 lies past the named ones and yields an empty
  // name and false for both.
  const struct {
    int32_t state;
    const char* name;
    bool soloOrPlayerMuted;
    bool soloOrPrehear;
  } states[] = {{0, "None", false, false},
                {1, "Solo", true, true},
                {2, "Slaved Solo", false, false},
                {3, "Muted For Player Solo", true, false},
                {4, "Muted For Return Solo", false, false},
                {5, "Prehear", false, true},
                {6, "", false, false}};
  for (const auto& s : states) {
    EXPECT_STREQ(SoloStateName(s.state), s.name);
    EXPECT_EQ(IsSoloOrPlayerSoloMuted(s.state), s.soloOrPlayerMuted) << s.state;
    EXPECT_EQ(IsSoloOrPrehear(s.state), s.soloOrPrehear) << s.state;
  }
  EXPECT_EQ(TwoPartSetting(), TwoPartSetting(1, false, 1, false));
  // Changes only the last of the four arguments, so equality has to take the second part's flag
  // into account.
  EXPECT_FALSE(TwoPartSetting(1, false, 1, true) == TwoPartSetting());
}

} // namespace
} // namespace kestrix
