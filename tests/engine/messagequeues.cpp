// Thread messages and their queues: bodies and field cursors, the ring's reservation, wrap and
// order rules, the queue pool's routing, flow control and overflow reports, handlers that throw,
// many writers at once, the delete queues' flushes and the GUI thread's OHandle cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/exception.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/handlers.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/messages/queues/queuepool.h"
#include "engine/processing/enginestatistics.h"
#include "tests/engine/enginetest.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using R = OMessageRegistry;

// Handlers run on whichever thread drains a queue, so the tests read their effect through these
// atomics. SetUp puts both back to 0, which lets each test compare against absolute counts.
std::atomic<int32_t> gHandled{0};
std::atomic<int32_t> gLastValue{0};
// Written by RecordError alone. The name is copied into a string, so the comparison made after the
// run does not depend on how long the callback's pointer stays valid.
std::string gErrorName;
uint64_t gErrorUser = 0;

constexpr char KCountName[] = "Test.Count";
constexpr char KPairName[] = "Test.Pair";
using TCount = test::TOneFieldMessage<KCountName>;
// The body is packed by declared field, not laid out like this struct: Count takes bytes 0 to 3
// and Rate bytes 4 to 11, 12 in all, although a compiler usually pads the struct itself to 16.
// Tests that check byte positions or entry sizes rely on this order in SFields.
struct TPair {
  static constexpr const char* KName = KPairName;
  int32_t count = 0;
  double rate = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Count", &TPair::count), OMessageMember("Rate", &TPair::rate));
  }
};
// Two UTF-16 units fill bytes 0 to 3 and the Int32 follows at byte 4, so a whole body has 8 bytes
// of data.
struct TText {
  static constexpr const char* KName = "Test.Text";
  OText<2> name;
  int32_t after = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Name", &TText::name), OMessageMember("After", &TText::after));
  }
};
// One field of type V of the declaration `Named`'s type, read or written at whatever cursor the
// body has.
template <class Named, class V> using TOneField = test::TOneFieldMessage<Named::KName, V>;

// Stores the value before it raises the count, so once the new count is seen the value belongs to
// that message or a later one.
void CountHandler(const TCount& message) {
  gLastValue.store(message.value);
  gHandled.fetch_add(1);
}

// Takes the raw body, not a declared type, so nothing is read from it and the only way out is the
// exception.
void ThrowingHandler(OMessageBody*) {
  OThrowEngineError("boom");
}

void RecordError(uint64_t user, const char* name) {
  gErrorUser = user;
  gErrorName = name;
}

const OEntryPoint<OQueueErrorFunction> gRecordErrorEntry(&RecordError);

// Sends go by these ids while bodies are written through the declared structs, so each string has
// to equal the KName of its struct. "Test.Throws" has no struct and is registered by name in
// SetUp.
OMessageId gCount("Test.Count");
OMessageId gPair("Test.Pair");
OMessageId gText("Test.Text");
OMessageId gThrows("Test.Throws");

// Fixture for everything that needs the registry or the pool. It declares the shared message
// types, resets the globals that the handlers count in and keeps the pool pointer for the test.
class MessageQueues : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    // Each test sees the first line of every place, whatever ran before it in this process.
    TLogOnce::SRearmAll();
    // Only this type gets a handler here. TPair and TText are declared for their layout, and a
    // test that wants to run a TPair message declares a handler itself.
    ODeclareMessage<TCount, &CountHandler>();
    ODeclareMessage<TPair>();
    ODeclareMessage<TText>();
    ORegisterThreadMessage("Test.Throws", &ThrowingHandler);
    gHandled = 0;
    gLastValue = 0;
    gErrorUser = 0;
    pool = OQueuePool::SGet();
    ASSERT_NE(pool, nullptr);
  }
  // The synchronisation callbacks are process-wide and some tests install their own, so they are
  // removed before the engine is taken down; otherwise a later test would wait through a callback
  // it never set.
  void TearDown() override {
    SetThreadMessageSync(nullptr, nullptr);
    test::PrivateEngineTest::TearDown();
  }

  // Sends "Test.Count" with the value; whether it was reserved.
  static bool SendCount(int32_t sender, int32_t receiver, int32_t value, int32_t flags = 0,
                        int32_t queueIndex = -1) {
    // Construction makes the reservation. When there is no room the message still offers a body to
    // write to, which is why the write needs no check and only IsReal tells the two cases apart.
    // It is read before Send, while the reservation is still held.
    OSendThreadMessage message(gCount, sender, receiver, queueIndex, flags);
    OWriteMessage(*message.Body(), TCount{value});
    const bool real = message.IsReal();
    message.Send();
    return real;
  }

  // Borrowed from OQueuePool::SGet in SetUp; the fixture never frees it.
  OQueuePool* pool = nullptr;
};

// One call covers the whole life of a block: a null pointer allocates, another size resizes and
// keeps the contents, and size 0 frees. The pointer is passed by reference, so the caller sees it
// move and finally become null.
TEST(MessageBodies, TheReallocatorResizesAndFrees) {
  TReallocReallocator reallocator;
  void* body = nullptr;
  reallocator.Reallocate(body, 16);
  ASSERT_NE(body, nullptr);
  std::memset(body, 7, 16);
  reallocator.Reallocate(body, 4096);
  // Byte 15 is the last one of the old 16-byte block, so finding the 7 there shows that the whole
  // block was carried over.
  EXPECT_EQ(static_cast<char*>(body)[15], 7);
  reallocator.Reallocate(body, 0);
  EXPECT_EQ(body, nullptr);
}

// Works through one entry of the ring: a 4-byte header, the body's own 4 bytes for type and
// cursor, then 12 bytes of fields, 20 together. The message is never sent; only its reserved entry
// and the cursor rules are looked at.
TEST_F(MessageQueues, ABodyCarriesItsFieldsAtTheRegistryOffsetsInAnEntryOfFourPlusItsSize) {
  EXPECT_EQ(gPair.BodySize(), 12);
  OSendThreadMessage message(gPair, KGui, KGui, 0);
  ASSERT_TRUE(message.IsReal());
  OMessageBody* const body = message.Body();
  uint32_t header = 0;
  // The header word lies directly before the body. At this point it is the bare size with no state
  // bit set, which is how a reserved but uncommitted entry looks.
  std::memcpy(&header, reinterpret_cast<char*>(body) - 4, 4);
  EXPECT_EQ(header, 20u) << "a reserved 20-byte entry";
  OWriteMessage(*body, TPair{.count = 7, .rate = 0.25});
  EXPECT_EQ(body->cursor, 12);
  EXPECT_THROW(OWriteMessage(*body, TOneField<TPair, int32_t>{1}), OException) << "past the end";
  TPair read;
  // Writing left the cursor at 12, the end of the body, so a read has to start with ResetCursor or
  // it would fail at once.
  EXPECT_TRUE(OReadMessage(body->ResetCursor(), read));
  EXPECT_EQ(read.count, 7);
  EXPECT_EQ(read.rate, 0.25);
  // Reading both fields moves the cursor to 12 again, where even a single byte is too much.
  TOneField<TPair, uint8_t> beyond;
  EXPECT_THROW((void)OReadMessage(*body, beyond), OException) << "past the end";

  // The copy is rewound before it is read, because the source body's cursor stands at its end.
  OLocalMessage copy(OMessageWrapper::SDefaultReallocator(), *body);
  copy.Rewind();
  TPair copied;
  EXPECT_TRUE(OReadMessage(*copy.Body(), copied));
  EXPECT_EQ(copied.count, 7);
}

// "xyz" has three units and the field two. The last unit is given up for the terminating zero, so
// the text is cut to "x" and the field still fills exactly 4 bytes.
TEST_F(MessageQueues, TextFieldsKeepTheirCountAndEndWithZero) {
  OLocalMessage message(OMessageWrapper::SDefaultReallocator(), gText);
  OMessageBody* const body = message.Body();
  ASSERT_NE(body, nullptr);
  const OString16 name(u"xyz");
  OWriteMessage(*body, TText{.name = OText<2>::SOf(name), .after = 5});
  EXPECT_EQ(body->cursor, 8) << "two units, then the Int32";
  const auto* units = reinterpret_cast<const char16_t*>(body->Data());
  EXPECT_EQ(units[0], u'x');
  EXPECT_EQ(units[1], 0) << "a count below the string's capacity ends the field with 0";
  int32_t after = 0;
  std::memcpy(&after, body->Data() + 4, 4);
  EXPECT_EQ(after, 5);
  TText read;
  EXPECT_TRUE(OReadMessage(body->ResetCursor(), read));
  EXPECT_EQ(read.name.units, (std::array<char16_t, 2>{u'x', 0}));
  EXPECT_EQ(read.after, 5);
}

// Reserves a 12-byte payload (a body with 8 bytes of data) whose data starts with `mark`.
void* ReserveMarked(ORingQueue& ring, int32_t mark) {
  void* const entry = ring.Reserve(12);
  if (entry) {
    // Zeroes the type and cursor as well, so these entries name no declared message. They are
    // meant for Take, not for running through a handler.
    std::memset(entry, 0, 12);
    std::memcpy(static_cast<OMessageBody*>(entry)->Data(), &mark, 4);
  }
  return entry;
}

// The mark of the next message taken out of the ring; -1 when there was none.
int32_t TakeMark(ORingQueue& ring) {
  ORingMessage message;
  if (!ring.Take(message))
    return -1;
  int32_t mark = -1;
  // A body needs its 4 bytes of type and cursor plus 4 of data to hold a mark; a shorter one
  // leaves the result at -1.
  if (message.Bytes() >= 8)
    std::memcpy(&mark, message.Body()->Data(), 4);
  return mark;
}

// A 12-byte payload makes a 16-byte entry, so three fill bytes 0 to 47. A fourth would end at 64
// and leave no room for the 4-byte marker that tells the reader to go on at offset 0.
TEST_F(MessageQueues, ARingKeepsFourBytesForTheWrapMarkerAndWrapsAfterARelease) {
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(64));
  for (int32_t mark = 1; mark <= 3; ++mark) {
    void* const entry = ReserveMarked(ring, mark);
    ASSERT_NE(entry, nullptr);
    ring.Commit(entry);
  }
  EXPECT_EQ(ring.Reserve(12), nullptr) << "a fourth would reach the wrap marker's 4 bytes";
  // The ring is just as full as on the line before, yet this throws and does not return null: 13
  // is not a multiple of four, which is a caller's error and not a lack of room.
  EXPECT_THROW(ring.Reserve(13), OException);

  EXPECT_EQ(TakeMark(ring), 1);
  // One entry is released, so the release position is 16. An entry wrapped to offset 0 would end
  // exactly there, and equal write and release positions are what an empty ring has.
  EXPECT_EQ(ring.Reserve(12), nullptr) << "a write may not reach the release position";
  EXPECT_EQ(TakeMark(ring), 2);
  // With the second entry released the position is 32, so an entry over bytes 0 to 15 stays clear
  // of it.
  void* const wrapped = ring.Reserve(12);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(static_cast<char*>(wrapped), ring.Buffer() + 4) << "continues at offset 0";
  uint32_t marker = 0;
  // The marker stands at 48, where the next entry would have begun had there been room.
  std::memcpy(&marker, ring.Buffer() + 48, 4);
  EXPECT_EQ(marker, ORingQueue::KWrapMarker);
  ring.Discard(wrapped);
  EXPECT_THROW(ring.Commit(wrapped), OException) << "a discarded entry is not new";

  // The third entry lies before the marker. The take after it follows the marker to offset 0,
  // passes over the discarded entry there and finds nothing more.
  EXPECT_EQ(TakeMark(ring), 3);
  EXPECT_EQ(TakeMark(ring), -1) << "the discarded entry is skipped";
  ring.Free();
}

// Follows the release position through a 1024-byte ring, whose batch is 1024 / 16 = 64 bytes.
// Eight entries of 16 bytes put the write position at 128, and four taken entries make up one
// batch.
TEST_F(MessageQueues, TakenEntriesAreFreedOnceTheySpanASixteenthOfTheRingOrATakeFindsNothing) {
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(1024));
  const auto positions = [&] {
    int32_t write = 0, release = 0;
    ring.Positions(write, release);
    return std::pair(write, release);
  };
  const auto header = [&](int32_t at) {
    uint32_t word = 0;
    std::memcpy(&word, ring.Buffer() + at, 4);
    return word;
  };
  // The eighth entry stays reserved, to show that a take with nothing to return frees space only
  // up to the first entry that is not committed.
  void* held = nullptr;
  for (int32_t mark = 0; mark < 8; ++mark) {
    void* const entry = ReserveMarked(ring, mark);
    ASSERT_NE(entry, nullptr);
    if (mark < 7)
      ring.Commit(entry);
    else
      held = entry;
  }
  for (int32_t mark = 0; mark < 3; ++mark)
    EXPECT_EQ(TakeMark(ring), mark);
  EXPECT_EQ(positions(), std::pair(128, 0)) << "48 bytes consumed, under the batch of 64";
  // Offset 32 is the third entry. Its header still has the size 16, now with bit 1 set, which
  // marks an entry that has been taken but whose space is not yet given back.
  EXPECT_EQ(header(32), 16u | 2u);
  EXPECT_EQ(TakeMark(ring), 3);
  EXPECT_EQ(positions(), std::pair(128, 64)) << "the fourth entry fills the batch";
  EXPECT_EQ(header(32), 0u) << "freed space is zero";
  EXPECT_EQ(TakeMark(ring), 4);
  // The fifth entry starts a new batch with 16 of 64 bytes, so the release position does not move.
  EXPECT_EQ(positions().second, 64);
  EXPECT_EQ(header(64), 16u | 2u);

  EXPECT_EQ(TakeMark(ring), 5);
  EXPECT_EQ(TakeMark(ring), 6);
  EXPECT_EQ(TakeMark(ring), -1) << "the eighth entry is reserved, not committed";
  // Entries five to seven span 48 bytes, too few for a batch. The empty take frees them all the
  // same and stops at 7 * 16 = 112, where the held entry begins.
  EXPECT_EQ(positions(), std::pair(128, 112))
      << "a take that finds nothing frees the consumed entries, up to the first one not committed";
  ring.Commit(held);
  EXPECT_EQ(TakeMark(ring), 7);
  ring.Free();
}

// Messages leave in the order of their reservations, not of their commits. The second entry is
// complete but unreachable until the first is committed, after which both come out in order.
TEST_F(MessageQueues, AnUncommittedReservationHoldsBackLaterCommits) {
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(256));
  void* const held = ReserveMarked(ring, 1);
  void* const later = ReserveMarked(ring, 2);
  ring.Commit(later);
  EXPECT_EQ(TakeMark(ring), -1);
  ring.Commit(held);
  EXPECT_EQ(TakeMark(ring), 1);
  EXPECT_EQ(TakeMark(ring), 2);
  ring.Free();
}

TEST_F(MessageQueues, HeadersThatLeaveTheRingAreReportedAsCorrupt) {
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(64));
  // Each word has bit 0 set. Without the two low bits the sizes are 4096, 64, 0xFFFFFFF0 and 60;
  // the third would be negative as a signed number, and 63 has both state bits set at once.
  const uint32_t headers[] = {0x1001u, 65u, 0xFFFFFFF1u, 63u};
  for (const uint32_t header : headers) {
    // The word goes to offset 0, where a new ring looks for its first entry. A refused take leaves
    // the read position there, so every round tests the next header at the same place.
    std::memcpy(ring.Buffer(), &header, 4);
    try {
      ORingMessage message;
      static_cast<void>(ring.Take(message));
      ADD_FAILURE() << "header " << header;
    } catch (const OException& error) {
      EXPECT_STREQ(error.Message(), "Queue is corrupt.");
    }
  }
  // Gives the ring back the zero header of an empty one before it is freed.
  std::memset(ring.Buffer(), 0, 4);
  ring.Free();
}

// The raw kind 0x410703 is a calculation worker and gets the queues of the audio thread as sender.
// A pair without a queue, such as GUI to audio calculation, yields -1, which callers must not use
// as an index.
TEST_F(MessageQueues, QueuesAreChosenByKindPairWithCalculationWorkersAsTheAudioThread) {
  const struct {
    int32_t sender;
    int32_t receiver;
    int32_t queue;
  } cases[] = {
      {0x410703, KAudio, 2},  {0x410703, KGui, 4},     {KGui, KGui, 12},   {KFile, KAudio, 6},
      {KGui, KAudioIdle, 13}, {KAudio, KAudioIdle, 5}, {KOther, KGui, 18}, {KGui, KAudioCalc, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pool->ChooseQueue(c.sender, c.receiver, -1), c.queue) << std::hex << c.sender;
  // Numbered queues follow the ones chosen by kind, starting at index 21: number 5 is 26 and
  // number 2 is 23.
  EXPECT_EQ(pool->NumberedQueue(5), 26);
  // An index passed in wins over the kinds. From file to audio the choice would otherwise be queue
  // 6, as in the table above.
  EXPECT_EQ(pool->ChooseQueue(KFile, KAudio, pool->NumberedQueue(2)), 23);
  int32_t sender = 0, receiver = 0, slot = 0, size = 0;
  ASSERT_TRUE(pool->Info(26, sender, receiver, slot, size));
  EXPECT_EQ(receiver, KGui);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(size, 1024);
}

// A "Test.Count" entry takes 12 bytes: header, type with cursor, and one Int32. A queue of 0x8000
// bytes less the marker's 4 holds 32764 / 12 = 2730 of them, and the send after that fails and
// causes the report.
TEST_F(MessageQueues, AFullQueueReportsItsOverflowThroughTheOverflowQueueUnlessThatIsFull) {
  int32_t sent = 0;
  while (SendCount(KFile, KAudio, sent))
    ++sent;
  EXPECT_EQ(sent, (0x8000 - 4) / 12);
  // The reports travel in numbered queue 5, which has only 1024 bytes and the GUI thread as its
  // receiver.
  ORingQueue* const overflow = pool->Ring(pool->NumberedQueue(5));
  ORingMessage report;
  ASSERT_TRUE(overflow->Take(report));
  EXPECT_STREQ(R::STypeName(report.Body()->type), "QueuePool.Overflow");
  OQueuePoolOverflow reported;
  EXPECT_TRUE(OReadMessage(*report.Body(), reported));
  EXPECT_EQ(reported.senderKind, ThreadKindNumber(KFile));
  EXPECT_EQ(reported.receiverKind, ThreadKindNumber(KAudio));
  // Index 6 is the queue from file to audio, the one that had no room.
  EXPECT_EQ(reported.queueIndex, 6);

  // Every failed send tries to add a report. With three fields an entry needs at least 12 bytes,
  // so 1024 bytes hold at most 85 and a hundred failures are sure to fill the queue.
  for (int32_t i = 0; i < 100; ++i)
    EXPECT_FALSE(SendCount(KFile, KAudio, 0));
  int32_t write = 0, release = 0;
  overflow->Positions(write, release);
  // Once the overflow queue is full, one more failure must leave both of its positions where they
  // were, or reporting an overflow would itself cause further reports.
  EXPECT_FALSE(SendCount(KFile, KAudio, 0));
  int32_t writeAfter = 0, releaseAfter = 0;
  overflow->Positions(writeAfter, releaseAfter);
  EXPECT_EQ(writeAfter, write) << "a full overflow queue takes no report of its own";
}

// A send that must not lose its message waits for room, but not for ever, and once per stall of its
// queue: when the receiver takes nothing for as long as the queue waits wait, the message is
// dropped, and later retrying sends to that queue fail at once (each counted) until one finds room
// again, which the log says with the count; the next stall is waited for afresh.
TEST_F(MessageQueues, ARetryingSendWaitsOncePerStallOfItsQueueAndCountsWhatTheStallDropped) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // Only the reservation matters here. The message is never sent, so a successful one is given
  // back when the object goes out of scope.
  const auto retriedSend = [] {
    OSendThreadMessage message(gCount, KFile, KAudio, -1, true, 0);
    return message.IsReal();
  };
  // Fills the queue with ordinary sends, which fail at once, then times a single retrying send.
  // The ordinary failure that ends the loop is not part of the dropped count in the log.
  const auto stall = [&] {
    while (SendCount(KFile, KAudio, 0)) {
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(retriedSend());
    return std::chrono::steady_clock::now() - start;
  };
  // A wait: the queue wait, as the pool's clock counts it in whole milliseconds.
  const auto waited = std::chrono::milliseconds(OQueuePool::SWaitTimeoutMs() - 1);
  const auto firstWait = stall();
  EXPECT_GE(firstWait, waited);
  const auto later = std::chrono::steady_clock::now();
  // With the one inside stall() these nine make ten dropped messages, the number the log lines
  // give.
  for (int32_t i = 0; i < 9; ++i)
    EXPECT_FALSE(retriedSend());
  EXPECT_LT(std::chrono::steady_clock::now() - later, firstWait)
      << "nine sends, no wait among them";
  {
    // The test thread takes on the audio kind for this block and empties the queue as its
    // receiver, which ends the stall.
    const TThreadKindScope audio(KAudio);
    pool->RunReceiver(KAudio);
  }
  EXPECT_TRUE(retriedSend());
  EXPECT_GE(stall(), waited) << "a new stall";

  const std::vector<std::string> lines = log.MessagesOn("Logging");
  // The four lines in order: the first wait that ran out, the count reached during the stall, the
  // end of the stall with its total, and the start of the second stall.
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("no room for a message from kind 0x20200 to kind 0x10100 within"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("still takes nothing; 10 messages dropped"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("takes again; 10 messages dropped"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("no room for a message"), std::string::npos) << lines[3];
  EXPECT_TRUE(log.MessagesOn("Internal Error").empty());
}

// Fills one queue per case and looks at the engine's mark afterwards. The sender decides: the file
// thread's overflow leaves no mark, while the MIDI input's does for either receiver.
TEST_F(MessageQueues, OnlyAFullQueueFromTheMidiInputMarksTheEnginesMidiOverflow) {
  OEngine* const engine = OEngine::SCreate(false);
  ASSERT_NE(engine, nullptr);
  const struct {
    int32_t sender;
    int32_t receiver;
    bool marks;
  } cases[] = {{KFile, KAudio, false}, {KMidiIn, KAudio, true}, {KMidiIn, KGui, true}};
  for (const auto& c : cases) {
    int32_t sent = 0;
    while (SendCount(c.sender, c.receiver, sent))
      ++sent;
    EXPECT_EQ(sent, (0x8000 - 4) / 12) << c.sender << " -> " << c.receiver;
    EXPECT_EQ(engine->Drive().TakeMidiOverflow(), c.marks) << c.sender << " -> " << c.receiver;
    EXPECT_FALSE(engine->Drive().TakeMidiOverflow()) << "taking the mark clears it";
    // Empties the queue as its own receiver, so that one case does not leave a full queue behind
    // for the next.
    const TThreadKindScope receiver(c.receiver);
    pool->RunReceiver(c.receiver);
  }
  OEngine::SRelease();
}

// The first message waits in the queue because flag 0 only commits it. The second send runs the
// queue from its start, so both messages are handled, 3 and then 4, before it returns.
TEST_F(MessageQueues, ASendWithFlagOneBetweenEqualKindsRunsTheQueueBeforeItReturns) {
  EXPECT_TRUE(SendCount(KGui, KGui, 3, 0));
  EXPECT_EQ(gHandled, 0);
  EXPECT_TRUE(SendCount(KGui, KGui, 4, 1));
  EXPECT_EQ(gHandled, 2);
  EXPECT_EQ(gLastValue, 4);
  EXPECT_TRUE(pool->AllIdle());
}

// The synchronisation callbacks capture nothing, so they have to count in globals.
std::atomic<int32_t> gAudioWaits{0};
std::atomic<int32_t> gIdleWaits{0};

TEST_F(MessageQueues, ASynchronousSendWaitsOnlyForTheAudioAndAudioIdleThreads) {
  gAudioWaits = 0;
  gIdleWaits = 0;
  SetThreadMessageSync(
      [](int32_t sender, int32_t queueIndex, int32_t flag) {
        // Adds 1 only when all three arguments are as expected. A wait with another sender, queue
        // index or flag adds 0 and shows up as a missing count.
        gAudioWaits += sender == KGui && queueIndex == 0 && flag == 1;
      },
      [] { ++gIdleWaits; });
  // Neither a calculation worker's kind nor the file thread is waited for, though both messages
  // are sent through the synchronous class.
  OSendThreadMessageSync(gCount, KGui, 0x4107FF, 0).Send();
  OSendThreadMessageSync(gCount, KGui, KFile, 0).Send();
  EXPECT_EQ(gAudioWaits + gIdleWaits, 0);
  OSendThreadMessageSync(gCount, KGui, KAudio, 0).Send();
  OSendThreadMessageSync(gCount, KGui, KAudioIdle, 0).Send();
  EXPECT_EQ(gAudioWaits, 1);
  EXPECT_EQ(gIdleWaits, 1);
}

// Two messages lie in one queue, the throwing one first. The exception leaves RunAll after the
// callback was told the name, and the throwing entry is already consumed, so the next RunAll
// starts with the second message and does not throw again.
TEST_F(MessageQueues, AThrowingHandlerReachesTheErrorCallbackAndItsEntryIsReleased) {
  pool->SetErrorCallback(42, &RecordError);
  OSendThreadMessage(gThrows, KAudio, KGui, 0).Send();
  EXPECT_TRUE(SendCount(KAudio, KGui, 9));
  const int32_t index = pool->ChooseQueue(KAudio, KGui, -1);
  EXPECT_THROW(pool->RunAll(index), OException);
  EXPECT_EQ(gErrorName, "Test.Throws");
  EXPECT_EQ(gErrorUser, 42u);
  EXPECT_EQ(gHandled, 0);
  pool->RunAll(index);
  EXPECT_EQ(gHandled, 1);
  // Equal positions mean that no entry is left between them: the failed message's space was given
  // back like any other.
  int32_t write = 0, release = 0;
  pool->Ring(index)->Positions(write, release);
  EXPECT_EQ(write, release);
  EXPECT_TRUE(pool->QueueIdle(index));
}

constexpr char KTypedReadName[] = "Test.TypedRead";
using TTypedRead = test::TOneFieldMessage<KTypedReadName>;
// Declares the message by its right name but with a Float, so the read fails before this body
// runs. The count it would add must therefore never appear.
void CountTypedRead(const TOneField<TTypedRead, float>&) {
  gHandled.fetch_add(1);
}

// Three refusals happen in all, two writes and one read. The first is logged and the other two
// only counted, because all three share one place that logs once until it is armed again.
TEST_F(MessageQueues, AFieldOfAnotherTypeIsRefusedLoggedOnceCountedAndItsMessageReleased) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // The statistic runs on for the whole process, so the test compares the difference and not the
  // value.
  const uint64_t droppedBefore = TEngineStatistics::SDroppedLogLines();
  // The sender: a Float where "Count" is declared Int32, twice.
  for (int32_t i = 0; i < 2; ++i) {
    OSendThreadMessage message(gPair, KGui, KGui, 0);
    EXPECT_THROW(OWriteMessage(*message.Body(), TOneField<TPair, float>{1.5f}), OException);
  }
  // The receiver: a handler whose declaration reads a Float where an Int32 is declared.
  ODeclareMessage<TTypedRead>(&OHandleTyped<TOneField<TTypedRead, float>, &CountTypedRead>);
  // The sender's body is correct, an Int32 as declared. Only the handler put in just above
  // disagrees with the declaration.
  EXPECT_TRUE(OSendMessage(TTypedRead{7}, KAudio, KGui, 0));
  EXPECT_TRUE(SendCount(KAudio, KGui, 9));
  const int32_t index = pool->ChooseQueue(KAudio, KGui, -1);
  EXPECT_THROW(pool->RunAll(index), OException);
  EXPECT_EQ(gHandled, 0);
  pool->RunAll(index);
  EXPECT_EQ(gHandled, 1) << "the next message runs";
  EXPECT_TRUE(pool->QueueIdle(index)) << "the refused message is released";

  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Test.Pair: written at byte 0 where the field Count is declared Int32"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(TEngineStatistics::SDroppedLogLines() - droppedBefore, 2u)
      << "the second write and the read are counted";
  // Both dropped lines are summed up in a single further line, which raises the log from one entry
  // to two.
  EXPECT_EQ(TLogOnce::SReportDropped(), 1);
  ASSERT_EQ(log.MessagesOn("Internal Error").size(), 2u);
  EXPECT_NE(log.MessagesOn("Internal Error")[1].find("2 more lines dropped like"),
            std::string::npos);
}

constexpr char KEightBytesName[] = "Test.EightBytes";
// Four members of 8 bytes each give the offsets 0, 8, 16 and 24, in the order of SFields. The
// access tables in the test below use the same order.
struct TEightBytes {
  static constexpr const char* KName = KEightBytesName;
  const void* pointer = nullptr;
  OHandle* handle = nullptr;
  int64_t int64 = 0;
  uint64_t value = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Pointer", &TEightBytes::pointer),
                      OMessageMember("Handle", &TEightBytes::handle),
                      OMessageMember("Int64", &TEightBytes::int64),
                      OMessageMember("Value", &TEightBytes::value));
  }
};
// The access of one 8-byte member type at the body's cursor.
template <class V> void WriteOne(OMessageBody& body) {
  OWriteMessage(body, TOneField<TEightBytes, V>{});
}
template <class V> void ReadOne(OMessageBody& body) {
  TOneField<TEightBytes, V> field;
  (void)OReadMessage(body, field);
}

// Pointers, handles, 64-bit integers and 64-bit values are all 8 bytes, yet each access is taken
// only where its own type is declared: an Int64 written where a Handle is declared is refused.
TEST_F(MessageQueues, EightByteFieldsDoNotStandInForOneAnother) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  OMessageId& id = OMessageIdOf<TEightBytes>();
  ODeclareMessage<TEightBytes>().Register();
  using TAccess = void (*)(OMessageBody&);
  // Entry n of either table uses the type of field n, so an access is right exactly when its index
  // equals the declared field's.
  const TAccess writes[] = {&WriteOne<const void*>, &WriteOne<OHandle*>, &WriteOne<int64_t>,
                            &WriteOne<uint64_t>};
  const TAccess reads[] = {&ReadOne<const void*>, &ReadOne<OHandle*>, &ReadOne<int64_t>,
                           &ReadOne<uint64_t>};
  for (int32_t declared = 0; declared < 4; ++declared) {
    for (int32_t access = 0; access < 4; ++access) {
      OSendThreadMessage message(id, KGui, KGui, 0);
      ASSERT_TRUE(message.IsReal());
      OMessageBody& body = *message.Body();
      for (const TAccess* table : {writes, reads}) {
        // Set before every access, because a successful write moves the cursor on by 8 and the
        // read that follows has to start at the same field.
        body.cursor = static_cast<uint16_t>(8 * declared);
        if (access == declared) {
          EXPECT_NO_THROW(table[access](body)) << declared << " " << access;
          EXPECT_EQ(body.cursor, 8 * declared + 8);
        } else {
          EXPECT_THROW(table[access](body), OException) << declared << " " << access;
        }
      }
    }
  }
  // Twelve mismatched pairs, each tried as a write and as a read, make 24 refusals and one log
  // line. The first is a handle written at byte 0, hence the field named in it.
  ASSERT_EQ(log.MessagesOn("Internal Error").size(), 1u);
  EXPECT_NE(log.MessagesOn("Internal Error")[0].find(
                "Test.EightBytes: written at byte 0 where the field Pointer is declared Pointer"),
            std::string::npos)
      << log.MessagesOn("Internal Error")[0];
}

// Each writer's next sequence number ("Test.Pair" carries the writer as its count and the
// sequence as its rate), and whether every message came in its writer's order.
std::vector<int32_t> gPairNext;
// Once false it stays false for the rest of the run, so one wrong message out of many cannot be
// covered up by later good ones.
bool gPairsInOrder = true;
void CheckPairOrder(const TPair& message) {
  const int32_t writer = message.count;
  const auto sequence = static_cast<int32_t>(message.rate);
  // Checked before the index is used: the && chain below stops here for a writer number out of
  // range and never touches the vector.
  const bool known = writer >= 0 && static_cast<size_t>(writer) < gPairNext.size();
  gPairsInOrder = gPairsInOrder && known && sequence == gPairNext[static_cast<size_t>(writer)];
  // Continues from the sequence that came, not from the one expected, so a single gap is noted
  // once and the later messages are still counted.
  if (known)
    gPairNext[static_cast<size_t>(writer)] = sequence + 1;
}

// Eight threads write 800000 messages into one queue while this thread reads it. At 20 bytes an
// entry 0x8000 bytes hold 1638, so the ring wraps many times and the writers have to wait for room
// again and again.
TEST_F(MessageQueues, EightWritersAndOneReaderKeepEachWritersOrderAndLoseNothing) {
  constexpr int32_t KWriters = 8;
  constexpr int32_t KMessages = 100000;
  std::vector<std::thread> writers;
  for (int32_t w = 0; w < KWriters; ++w) {
    writers.emplace_back([w] {
      const TThreadKindScope kind(KOther);
      for (int32_t i = 0; i < KMessages; ++i) {
        // A retrying send, because an ordinary one would drop its message whenever the queue is
        // full.
        OSendThreadMessage message(gPair, KOther, KGui, -1, true, 0);
        OWriteMessage(*message.Body(), TPair{.count = w, .rate = static_cast<double>(i)});
        message.Send();
      }
    });
  }
  // Set up after the writers have started, which does no harm: they never touch these globals, and
  // the handler that does runs only inside RunAll on this thread. That is also why they need no
  // lock.
  std::vector<int32_t>& next = gPairNext;
  next.assign(KWriters, 0);
  gPairsInOrder = true;
  ODeclareMessage<TPair, &CheckPairOrder>().Register();
  const int32_t index = pool->ChooseQueue(KOther, KGui, -1);
  // Bounds the loop below, so a lost message ends in a failed count and not in a test that never
  // returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With every message in order, each writer's next number equals how many of its messages were
  // handled, so the sum is the overall count. The lambda needs no capture since next is a
  // reference bound to a global.
  const auto total = [] {
    int64_t sum = 0;
    for (const int32_t n : next)
      sum += n;
    return sum;
  };
  while (total() < int64_t{KWriters} * KMessages && std::chrono::steady_clock::now() < deadline)
    pool->RunAll(index);
  for (std::thread& writer : writers)
    writer.join();
  pool->RunAll(index);
  EXPECT_TRUE(gPairsInOrder);
  EXPECT_EQ(total(), int64_t{KWriters} * KMessages);
  EXPECT_TRUE(pool->QueueIdle(index));
}

// The first block only reserves: that does not make the queue busy, and the reservation is given
// back at the end of the scope, or it would hold back every message sent after it.
TEST_F(MessageQueues, EachCommitOnAnyThreadKeepsTheQueueBusyUntilItsMessageRan) {
  const int32_t index = pool->ChooseQueue(KOther, KGui, -1);
  {
    const TThreadKindScope kind(KOther);
    OSendThreadMessage held(gCount, KOther, KGui, 0);
    ASSERT_TRUE(held.IsReal());
    EXPECT_TRUE(pool->QueueIdle(index)) << "a reservation is not pending until it is committed";
  }
  for (int32_t i = 0; i < 12; ++i) {
    // A new thread for each round, joined at once, so the commit is finished before the queue is
    // asked. The twelfth round sends 11, the value checked at the end.
    std::thread([i] {
      const TThreadKindScope kind(KOther);
      EXPECT_TRUE(SendCount(KOther, KGui, i));
    }).join();
    EXPECT_FALSE(pool->QueueIdle(index)) << "commit on thread " << i;
    EXPECT_TRUE(pool->RunOne(index));
    EXPECT_TRUE(pool->QueueIdle(index)) << "ran the message of thread " << i;
  }
  EXPECT_EQ(gLastValue.load(), 11);
}

std::atomic<int32_t> gDestroyed{0};

class TCounted : public OObject2 {
public:
  ~TCounted() override { ++gDestroyed; }
};

// An object released on the audio thread is not destroyed there. It waits in the delete queue
// until FlushPending sends one message to the audio-idle thread, which owns the destruction.
// However many objects wait, that is a single message: three releases leave one pending.
TEST_F(MessageQueues, ReleasesOnTheAudioThreadReachTheOwnerOneFlushAtATimeAlsoAfterAFullQueue) {
  gDestroyed = 0;
  ODeleteQueue& queue = ODeleteQueue::SObject2Queue();
  const int32_t toIdle = pool->ChooseQueue(KAudio, KAudioIdle, -1);
  const auto pendingMessages = [&] { return pool->Ring(toIdle)->pending.Load(); };
  const auto releaseOnAudio = [](int32_t n) {
    test::RunOnThreadOfKind(KAudio, [n] {
      for (int32_t i = 0; i < n; ++i)
        (new TCounted)->Release();
    });
  };
  releaseOnAudio(3);
  EXPECT_EQ(gDestroyed, 0);
  EXPECT_TRUE(queue.FlushPending());
  EXPECT_EQ(pendingMessages(), 1);
  {
    const TThreadKindScope idle(KAudioIdle);
    pool->RunReceiver(KAudioIdle);
  }
  EXPECT_EQ(gDestroyed, 3);
  // With nothing waiting there is nothing to send, and the flush says so with false.
  EXPECT_FALSE(queue.FlushPending());

  // The queue to the owner is full: the flush cannot be sent and the flag is given back.
  test::RunOnThreadOfKind(KAudio, [&] {
    // Passed by reference and filled with the queue chosen for the pair. It goes back to -1 after
    // every commit so that the next reservation chooses by the kinds again.
    int32_t unused = -1;
    while (OMessageBody* dummy = pool->ReserveDummy(KAudio, KAudioIdle, unused))
      pool->Commit(unused, dummy), unused = -1;
  });
  releaseOnAudio(1);
  EXPECT_FALSE(queue.FlushPending());
  {
    const TThreadKindScope idle(KAudioIdle);
    pool->RunReceiver(KAudioIdle);
  }
  // Draining the dummies destroys nothing, since the failed flush never got a message into the
  // queue. The fourth object is still waiting.
  EXPECT_EQ(gDestroyed, 3);
  releaseOnAudio(1);
  // This flush takes the object left over from the failed one together with the new one, which
  // brings the count from 3 to 5.
  EXPECT_TRUE(queue.FlushPending());
  {
    const TThreadKindScope idle(KAudioIdle);
    pool->RunReceiver(KAudioIdle);
  }
  EXPECT_EQ(gDestroyed, 5);
  EXPECT_FALSE(queue.FlushPending());
}

// Covers both ways to a cell: from the ring after a refill by the audio-idle thread, and by direct
// allocation when the ring is still empty after the wait.
TEST_F(MessageQueues, TheGuiThreadTakesCellsFromTheRingAndAllocatesWhenARefillDidNotCome) {
  // The audio-idle thread answers at once: the refill runs while the GUI thread waits.
  SetThreadMessageSync(nullptr, [] {
    const TThreadKindScope idle(KAudioIdle);
    OQueuePool::SGet()->RunReceiver(KAudioIdle);
  });
  const TThreadKindScope gui(KGui);
  OHandle* const fromRing = pool->GetHandleCell();
  ASSERT_NE(fromRing, nullptr);
  // One slot stays empty when the ring is filled, and one cell has just been taken, hence two
  // fewer than there are slots.
  EXPECT_EQ(pool->PreallocatedCount(), LOQueuePool::KCellSlots - 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fromRing->object), ~uintptr_t{0});
  // Frees only the cells still in the ring. The one already taken belongs to the test, which frees
  // it at the end.
  pool->FreePreallocatedHandles();
  EXPECT_EQ(pool->PreallocatedCount(), 0);

  // The refill does not come (the wait timed out): a new cell, and the ring stays empty.
  SetThreadMessageSync(nullptr, [] {});
  OHandle* const fresh = pool->GetHandleCell();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(pool->PreallocatedCount(), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh->object), ~uintptr_t{0});
  OHandleObject::SFreeCell(fresh);
  OHandleObject::SFreeCell(fromRing);
}

// A cell that waits in the pool's ring belongs to the pool until the GUI thread takes it: a
// message that names it may neither free it nor make an object in it, or the ring would later
// hand out a freed cell or one that holds an object.
TEST_F(MessageQueues, ACellWaitingInThePoolsRingIsNoFreeCellUntilItIsTaken) {
  pool->PreallocateHandles();
  const LOQueuePool* const ring = pool->Implementation();
  // The cell at the read index is the next one handed out, so the later GetHandleCell has to
  // return this very pointer.
  OHandle* const waiting = ring->cells[ring->cellRead];
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(OHandleObject::SIsUnboundCell(waiting));

  ASSERT_TRUE(OSendMessage(OHandleFree{.cell = waiting}, KGui, KAudioIdle, -1));
  {
    const TThreadKindScope idle(KAudioIdle);
    pool->RunReceiver(KAudioIdle);
  }
  EXPECT_TRUE(OHandleObject::SIsLiveCell(waiting)) << "the message is dropped";

  const TThreadKindScope gui(KGui);
  OHandle* const taken = pool->GetHandleCell();
  EXPECT_EQ(taken, waiting);
  EXPECT_TRUE(OHandleObject::SIsUnboundCell(taken)) << "taken, it may be filled or freed";
  // The cell left the ring when it was taken, so FreePreallocatedHandles no longer reaches it and
  // it is freed on its own.
  OHandleObject::SFreeCell(taken);
  pool->FreePreallocatedHandles();
}

// An entry that the other process clears gets this process's pool published again: no pool is
// made anew, however often it is cleared, and the pool goes on carrying messages.
TEST_F(MessageQueues, AClearedPoolEntryGetsThePoolPublishedAgainAndNoneMadeAnew) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // Both totals are taken before the loop. A pool made anew would raise at least one of them, even
  // if its address happened to be the same.
  const int64_t usedBytes = OObject::SPool()->UsedBytes();
  const int64_t usedHandles = OHandleMemory::SUsedBlockCount();
  for (int32_t i = 0; i < 25; ++i) {
    OEngineArea::SSetObject(KAreaEntryQueuePool, nullptr);
    ASSERT_EQ(OQueuePool::SGet(), pool) << i;
    ASSERT_EQ(OEngineArea::SGetObject(KAreaEntryQueuePool), pool) << i;
  }
  EXPECT_EQ(OObject::SPool()->UsedBytes(), usedBytes);
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), usedHandles);
  EXPECT_TRUE(SendCount(KGui, KGui, 7));
  pool->RunReceiver(KGui);
  EXPECT_EQ(gLastValue, 7);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("published again"), std::string::npos) << lines[0];
}

// Each message object ends with its round of the loop, so the list can only run what it copied in
// Add. Running leaves the copies in place; Clear is what removes them.
TEST_F(MessageQueues, AMessageListRunsCopiesInOrder) {
  OThreadMessageList list;
  for (int32_t value : {1, 2, 3}) {
    OLocalMessage message(OMessageWrapper::SDefaultReallocator(), gCount);
    OWriteMessage(*message.Body(), TCount{value});
    list.Add(*message.Body());
  }
  EXPECT_EQ(list.Count(), 3);
  list.Run();
  EXPECT_EQ(gHandled, 3);
  EXPECT_EQ(gLastValue, 3);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// A handler of "Test.Keep" that, while its queue runs, does what a peer may do meanwhile: it
// rewrites the type word of the message's entry in the ring to the far larger "Test.Wide", then
// keeps its message in a list to run later. Run from that list, it counts what it was given.
OMessageId gKeep("Test.Keep");
// 64 values of 4 bytes make a body of 256 bytes against the 4 of "Test.Keep". Code that took the
// type from the ring a second time would copy far beyond the small entry.
OMessageId gWide("Test.Wide");
constexpr char KKeepName[] = "Test.Keep";
constexpr char KWideName[] = "Test.Wide";
constexpr char KValuesField[] = "Values";
using TKeep = test::TOneFieldMessage<KKeepName>;
using TWide = test::TOneFieldMessage<KWideName, std::array<int32_t, 64>, KValuesField>;
// Points into the ring at the entry, not at the copy a handler is given.
OMessageBody* gKeepEntry = nullptr;
// Also selects what the handler does: while it is set the handler rewrites and keeps, and once it
// is null the handler reads the value.
OThreadMessageList* gKeptList = nullptr;
std::vector<int32_t> gKeepSeen;
int32_t gWideHandled = 0;

// It takes the raw body: it keeps the body itself and records the type word it was run with.
void RewriteEntryAndKeep(OMessageBody* body) {
  if (!gKeptList) {
    TKeep message;
    gKeepSeen.push_back(OReadMessage(body->ResetCursor(), message) ? message.value : -1);
    return;
  }
  // Changes the ring's entry first and records the type of its own body afterwards, so a body that
  // still lay in the ring would show the new type.
  gKeepEntry->type = static_cast<uint16_t>(gWide.Resolve());
  gKeepSeen.push_back(body->type);
  gKeptList->Add(*body);
}

void CountWide(const TWide&) {
  ++gWideHandled;
}

TEST_F(MessageQueues, HandlersAndKeptCopiesSeeTheTypeReadOnceAtPopWhateverTheRingSaysLater) {
  ODeclareMessage<TKeep>(&RewriteEntryAndKeep);
  ODeclareMessage<TWide, &CountWide>();
  OThreadMessageList kept;
  gKeptList = &kept;
  gKeepSeen.clear();
  gWideHandled = 0;
  OSendThreadMessage message(gKeep, KGui, KGui, 0);
  // The address is taken before Send, while the message still holds its entry.
  gKeepEntry = message.Body();
  OWriteMessage(*message.Body(), TKeep{5});
  message.Send();
  pool->RunAll(pool->ChooseQueue(KGui, KGui, -1));
  EXPECT_EQ(gKeepSeen, std::vector<int32_t>{gKeep.Resolve()}) << "the handler's own copy";
  // Switches the handler to its reading part before the list runs, or it would add to the list
  // again.
  gKeptList = nullptr;
  gKeepSeen.clear();
  kept.Run();
  EXPECT_EQ(gKeepSeen, std::vector<int32_t>{5}) << "the kept copy runs as the type it was popped";
  EXPECT_EQ(gWideHandled, 0);
}

// A handler of "Test.Observed" that records the header of its message's entry in the ring.
constexpr char KObservedName[] = "Test.Observed";
using TObserved = test::TOneFieldMessage<KObservedName>;
const char* gObservedEntry = nullptr;
uint32_t gHeaderWhileHandled = 0;

void RecordEntryHeader(const TObserved&) {
  std::memcpy(&gHeaderWhileHandled, gObservedEntry, 4);
}

TEST_F(MessageQueues, AnEntryIsConsumedOnceItsMessageIsCopiedBeforeTheHandlerRuns) {
  ODeclareMessage<TObserved, &RecordEntryHeader>();
  OMessageId& id = OMessageIdOf<TObserved>();
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(256));
  // Body size plus the 4 bytes of type and cursor, rounded up to a multiple of four as Reserve
  // demands: (4 + 4 + 3) & ~3 = 8.
  const int32_t payload = (id.BodySize() + 4 + 3) & ~3;
  auto* const body = static_cast<OMessageBody*>(ring.Reserve(payload));
  ASSERT_NE(body, nullptr);
  // The entry is reserved directly from the ring, so the type and the cursor that a message object
  // would set are filled in by hand.
  body->type = static_cast<uint16_t>(id.Resolve());
  body->cursor = 0;
  OWriteMessage(*body, TObserved{3});
  ring.Commit(body);
  gObservedEntry = reinterpret_cast<const char*>(body) - 4;
  gHeaderWhileHandled = 0;
  EXPECT_TRUE(ring.RunOne());
  // The payload of 8 and the header make 12, and bit 1 marks the entry as consumed: 12 | 2 = 14,
  // recorded while the handler was still running.
  EXPECT_EQ(gHeaderWhileHandled, static_cast<uint32_t>(payload + 4) | 2u)
      << "the handler has the copy; the entry is already the writers' to take back";
  EXPECT_TRUE(ring.IsIdle());
  ring.Free();
}

// A run looks a type up once for a run of its messages, yet checks every message's entry against
// the type's body size: a short entry amid full ones is dropped, and its neighbours run.
TEST_F(MessageQueues, EachMessageOfARunOfOneTypeIsCheckedAgainstItsEntry) {
  ORingQueue ring;
  ASSERT_TRUE(ring.Create(256));
  const int32_t full = (gCount.BodySize() + 4 + 3) & ~3;
  const struct {
    int32_t payload;
    // The middle message has the right type but only the 4 bytes of type and cursor, with no room
    // for its value. Its 2 is never written.
    int32_t value;
  } messages[] = {{full, 1}, {4, 2}, {full, 3}};
  for (const auto& m : messages) {
    auto* const body = static_cast<OMessageBody*>(ring.Reserve(m.payload));
    ASSERT_NE(body, nullptr);
    body->type = static_cast<uint16_t>(gCount.Resolve());
    body->cursor = 0;
    if (m.payload == full)
      OWriteMessage(*body, TCount{m.value});
    ring.Commit(body);
  }
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // All three are run by one call, so the short entry is met in the middle of a run of equal
  // types, where the type's lookup is not repeated.
  ring.RunAll();
  EXPECT_EQ(gHandled, 2) << "the type's short entry is dropped";
  EXPECT_EQ(gLastValue, 3);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("does not fit its entry"), std::string::npos) << lines[0];
  EXPECT_TRUE(ring.IsIdle());
  ring.Free();
}

} // namespace
} // namespace kestrix
