// A second process attached to the engine area that damages it: the test program started again as
// the attached process (KESTRIX_HOSTILE_PEER names what it does) makes the queue pool, then pokes
// the pool's queue count or kind table, writes bad queue pools into the object table, writes
// random words into every segment (for KESTRIX_HOSTILE_SECONDS, 2 s by default, and over half of
// all words) or makes segment 0 or a queue's segment smaller. The creating process meanwhile polls
// the area and handles its GUI queues as its GUI thread does; it is never ended by a signal, logs
// what it refused and stops cleanly. The child's lines on its output tell the creator where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/message.h"
#include "engine/messages/queue.h"
#include "platform/sharedmemory.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

constexpr int32_t KMessages = 100;
// The object-table entry where the creator says which queue pool it last looked at.
constexpr int32_t KPoolSeen = 20;

OMessageId gCounted("Test.Counted");
void Declare(bool receiver) {
  ORegisterThreadMessage("Test.Counted", receiver ? &test::HandleNumbered : nullptr,
                         {{"Sequence", OMessageRegistry::KInt32}});
}

// The peer's deeds.

void SendCounted() {
  const TThreadKindScope kind(KOther);
  for (int32_t i = 0; i < KMessages; ++i) {
    OSendThreadMessage message(gCounted, KOther, KGui, -1, true, 0);
    message.Body()->WriteInt32(i);
    message.Send();
  }
}

void PokeQueueCount(LOQueuePool& pool) {
  pool.queueCount = 0x7FFFFFFF;
}

void PokeKindTable(LOQueuePool& pool) {
  int32_t value = 0x7FFFFFFF;
  for (auto& row : pool.kindTable) {
    for (int32_t& entry : row) {
      entry = value;
      value = value == 0x7FFFFFFF ? -7 : 0x7FFFFFFF;
    }
  }
  for (int32_t& entry : pool.numbered)
    entry = 1000;
  for (OQueue& queue : pool.queues)
    queue.receiver = KGui;
}

// Publishes each bad pool in turn until the creator has looked at it, then the real one again.
void PublishBadPools(OQueuePool* real) {
  // A pool whose implementation lies nowhere mapped: a copy of the real pool's words but the last.
  auto* const fake = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x10000));
  std::memcpy(fake, real, sizeof(void*));
  const uint64_t wild = 0xDEAD0000000;
  std::memcpy(fake + sizeof(void*), &wild, sizeof wild);
  void* const bad[] = {reinterpret_cast<void*>(0x1000), OEngineArea::SHeader(), fake + 4, fake};
  for (void* const pool : bad) {
    OEngineArea::SSetObject(KAreaEntryQueuePool, pool);
    if (!test::PollUntil([pool] { return OEngineArea::SGetObject(KPoolSeen) == pool; }))
      test::FinishChild(false, "bad pool seen");
  }
  OEngineArea::SSetObject(KAreaEntryQueuePool, real);
}

// Random words, most of them of the kinds that counts, indexes and pointers hold.
uint64_t HostileWord(std::mt19937_64& random, void* mapped) {
  switch (random() % 4) {
  case 0:
    return random();
  case 1:
    return random() % 5;
  case 2:
    return random() % 2 ? 0x7FFFFFFF : 0xFFFFFFFFFFFFFFFF;
  default:
    return reinterpret_cast<uint64_t>(mapped) + (random() % 0x10000) * 8;
  }
}

// The word the random writes leave alone: the queue pool's virtual-table word. The creator never
// calls through it, but the sanitizer's type check reads it at every call of a member.
const void* gSpared = nullptr;

// Writes a word in 512 of the block, at random places.
void WriteRandomWords(std::mt19937_64& random, void* start, uint64_t bytes, void* mapped) {
  auto* const words = static_cast<uint64_t*>(start);
  for (uint64_t i = 0; i < bytes / 8 / 512; ++i) {
    uint64_t* const word = &words[random() % (bytes / 8)];
    if (word != gSpared)
      __atomic_store_n(word, HostileWord(random, mapped), __ATOMIC_RELAXED);
  }
}

// Writes random words into every segment for the given time, and at least 256 passes, in which
// half of all words are written on average.
void ScribbleEverywhere(const OQueuePool* pool, int seconds) {
  gSpared = pool;
  std::mt19937_64 random(static_cast<uint64_t>(getpid()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const uint64_t segment0 = sizeof(OEngineAreaHeader) + OEngineMemory::KRequestBytes;
  for (int32_t pass = 0; pass < 256 || std::chrono::steady_clock::now() < end; ++pass) {
    for (uint32_t slot = 0; slot < OEngineArea::KSegmentCount; ++slot) {
      void* const start = OEngineArea::SSegmentPointer(slot);
      if (start)
        WriteRandomWords(random, start, static_cast<uint64_t>(OEngineArea::SSegmentSize(slot)),
                         start);
    }
    WriteRandomWords(random, OEngineArea::SHeader(), segment0, OEngineArea::SHeader());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Truncate(int32_t segment) {
  const std::string name = test::AreaSegmentPosixName(segment);
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0 || ftruncate(fd, 0) != 0)
    test::FinishChild(false, "truncate");
  close(fd);
}

int32_t QueueSegment(OQueuePool& pool) {
  const int32_t index = pool.ChooseQueue(KOther, KGui, -1);
  return static_cast<int32_t>(pool.Ring(index)->bufferHandle >> 20) + 1;
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  const char* const deed = std::getenv("KESTRIX_HOSTILE_PEER");
  if (!deed)
    return false;
  test::PrepareArea();
  if (!OEngineMemory::SStart(false, true) || !OEngineArea::SIsShared())
    test::FinishChild(false, "attach");
  Declare(false);
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || !test::PollUntil([pool] {
        return OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) == pool;
      }))
    test::FinishChild(false, "pool");
  const std::string what = deed;
  if (what == "queue-count" || what == "kind-table") {
    (what == "queue-count" ? PokeQueueCount : PokeKindTable)(*pool->Implementation());
    SendCounted();
  } else if (what == "object-table") {
    PublishBadPools(pool);
    SendCounted();
  } else if (what == "random-words") {
    const char* const seconds = std::getenv("KESTRIX_HOSTILE_SECONDS");
    ScribbleEverywhere(pool, seconds ? std::atoi(seconds) : 2);
  } else if (what == "segment-0") {
    Truncate(0);
  } else if (what == "queue-segment") {
    Truncate(QueueSegment(*pool));
  }
  // What this process left in the area is damaged: it ends without taking anything apart.
  Say("done");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::FinishChild(true, deed);
}();

// What the creator shows of a deed.
enum class EShown {
  // It handles every counted message the peer sends afterwards, in order (and logs a line that
  // holds `line`, when there is one).
  KMessagesHandled,
  // It logs a line that holds `line`.
  KLineLogged,
  // It refuses something: an engine exception or a line on "Internal Error".
  KSomethingRefused,
};

struct THostileCase {
  const char* deed;
  EShown shown;
  const char* line;
};

class HostilePeer : public testing::TestWithParam<THostileCase> {};

// Polls the area and runs the GUI queues, as the creator's GUI thread does, until the peer said it
// is done and `finished` holds (at most 60 s); the engine exceptions of refused messages counted.
int32_t ServeUntil(test::ChildProcess& child, const std::function<bool()>& finished) {
  int32_t refused = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(done && finished()) && std::chrono::steady_clock::now() < deadline) {
    OEngineArea::SPoll();
    OEngineArea::SSetObject(KPoolSeen, OEngineArea::SGetObject(KAreaEntryQueuePool));
    if (OQueuePool* const pool = OQueuePool::SGet()) {
      const TThreadKindScope gui(KGui);
      try {
        pool->RunReceiver(KGui);
      } catch (const OException&) {
        ++refused;
      }
    }
    done = done || child.ReadLine(1) == "done";
  }
  return refused;
}

TEST_P(HostilePeer, TheCreatorRefusesWhatThePeerDamagedAndStopsCleanly) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  const THostileCase& hostile = GetParam();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  setenv("KESTRIX_HOSTILE_PEER", hostile.deed, 1);
  const testing::AssertionResult started =
      test::StartAttachedChild(child, "KESTRIX_HOSTILE_CHILD", [] { Declare(true); });
  unsetenv("KESTRIX_HOSTILE_PEER");
  ASSERT_TRUE(started);

  const auto logHolds = [&log](const char* text) {
    for (const std::string& line : log.Events()) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  };
  const auto finished = [&] {
    if (hostile.shown == EShown::KMessagesHandled)
      return test::gNumberedTaken == KMessages;
    return hostile.shown != EShown::KLineLogged || logHolds(hostile.line);
  };
  const int32_t refused = ServeUntil(child, finished);
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  switch (hostile.shown) {
  case EShown::KMessagesHandled:
    EXPECT_EQ(test::gNumberedTaken, KMessages);
    EXPECT_TRUE(test::gNumberedInOrder);
    EXPECT_TRUE(!hostile.line || logHolds(hostile.line)) << testing::PrintToString(log.Events());
    break;
  case EShown::KLineLogged:
    EXPECT_TRUE(logHolds(hostile.line)) << testing::PrintToString(log.Events());
    break;
  case EShown::KSomethingRefused:
    EXPECT_TRUE(refused > 0 || !log.MessagesOn("Internal Error").empty())
        << "random words everywhere and nothing refused";
    break;
  }

  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  // The peer ended without leaving the area: the segments only it held are stale now.
  platform::RemoveStaleSharedMemory(test::EngineAreaName() + " ");
  EXPECT_TRUE(test::AreaObjects().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Deeds, HostilePeer,
    testing::Values(THostileCase{"queue-count", EShown::KMessagesHandled, nullptr},
                    THostileCase{"kind-table", EShown::KMessagesHandled, nullptr},
                    THostileCase{"object-table", EShown::KMessagesHandled,
                                 "that the other process published"},
                    THostileCase{"random-words", EShown::KSomethingRefused, nullptr},
                    THostileCase{"segment-0", EShown::KLineLogged, "segment 0 was made smaller"},
                    THostileCase{"queue-segment", EShown::KLineLogged, "was made smaller"}),
    [](const testing::TestParamInfo<THostileCase>& info) {
      std::string name = info.param.deed;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

} // namespace
} // namespace kestrix
