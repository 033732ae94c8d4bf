// The engine's message queues: writers reserve and commit an 8-byte message, one reader takes a
// copy of each out of the ring, against the same through a std::deque under a std::mutex and
// through Boost.Lockfree's queue (what a user would pick instead). Each round, 1, 2 or 8 writer
// threads send 20,000 messages each while the benchmark's thread reads them all, giving its
// processor up when it finds nothing, as a receiving thread that waits for work does (one that
// spins takes the very lines the writers are filling, and with 8 writers a processor from them);
// items/s counts messages. Each message holds its writer and its number, and the reader checks that
// every writer's messages arrive whole, once each and in the order sent. The ring has the size of
// the engine's largest queues and the lock-free queue a node for each of its entries, so that, as
// with the unbounded deque, no writer waits for room: a full queue would measure how the scheduler
// shares the machine between waiting writers and the reader rather than the queues.
//
// The handled rounds: the same, each message an 8-byte declared field that the reader hands to its
// type's handler through RunAll, as the engine's receiving threads do.
//
// The field checks: a message of five fields (pointer, two int32, double, int32, as the time
// signature message) written and read back through a declaration's checked writer and reader,
// with the type declared from a table given by hand and field by field (checks read the area's
// registry region), and from the declaration itself, against a memcpy of the same fields;
// items/s counts messages.
//
// The ring and its peers are compared by the ratio of their items/s at the same number of
// writers, measured in turns in one run, so that the load of the machine falls on both sides:
// bench_messagequeues with --benchmark_filter='BM_RingQueue|BM_MutexDeque',
// --benchmark_repetitions=3 and --benchmark_enable_random_interleaving=true.
// The ring is meant to carry at least twice the mutex-guarded deque's messages at one writer and
// at eight.
#include <benchmark/benchmark.h>

#include <boost/lockfree/queue.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/memory/area.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"

namespace {

using namespace kestrix;

constexpr int32_t KMessagesPerWriter = 20000;
constexpr int32_t KRingBytes = 0x400000;

// The message that writer w sends as its i-th.
uint64_t MessageOf(int32_t w, int32_t i) {
  return uint64_t(w) << 32 | uint32_t(i);
}

// The next message number of each writer that the reader expects.
class TArrivals {
public:
  explicit TArrivals(int32_t writers) : mNext(static_cast<size_t>(writers), 0) {}
  // Whether the message is the next one of a writer.
  bool Take(uint64_t message) {
    const uint64_t w = message >> 32;
    if (w >= mNext.size() || mNext[w] != static_cast<uint32_t>(message))
      return false;
    ++mNext[w];
    return true;
  }

private:
  std::vector<uint32_t> mNext;
};

// Starts writers that each call send(writer, i) for every message, and runs read(message) until it
// has returned true for all of them, yielding after each call that found nothing; whether every
// message read was the next one of its writer.
template <class TSend, class TRead> bool Round(int32_t writers, TSend& send, TRead& read) {
  std::vector<std::thread> threads;
  for (int32_t w = 0; w < writers; ++w)
    threads.emplace_back([w, &send] {
      for (int32_t i = 0; i < KMessagesPerWriter; ++i)
        send(w, i);
    });
  TArrivals arrivals(writers);
  bool inOrder = true;
  uint64_t message = 0;
  for (int64_t left = int64_t{writers} * KMessagesPerWriter; left > 0;) {
    if (!read(message)) {
      std::this_thread::yield();
      continue;
    }
    inOrder = arrivals.Take(message) && inOrder;
    --left;
  }
  for (std::thread& thread : threads)
    thread.join();
  return inOrder;
}

// The rounds of a queue with state.range(0) writers.
template <class TSend, class TRead> void Rounds(benchmark::State& state, TSend send, TRead read) {
  const auto writers = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    if (!Round(writers, send, read)) {
      state.SkipWithError("a message read is not the next one its writer sent");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * writers * KMessagesPerWriter);
}

ORingQueue& Ring() {
  static ORingQueue* const ring = [] {
    OEngineArea::SSetName(("kestrix-bench.area." + std::to_string(getpid())).c_str());
    if (!OEngineMemory::SStart(false, false))
      std::abort();
    auto* const made = new ORingQueue;
    if (!made->Create(KRingBytes))
      std::abort();
    return made;
  }();
  return *ring;
}

void BM_RingQueue(benchmark::State& state) {
  ORingQueue& ring = Ring();
  Rounds(
      state,
      [&](int32_t w, int32_t i) {
        void* payload = nullptr;
        while (!(payload = ring.Reserve(8)))
          std::this_thread::yield();
        const uint64_t value = MessageOf(w, i);
        std::memcpy(payload, &value, 8);
        ring.Commit(payload);
      },
      [&](uint64_t& message) {
        ORingMessage taken;
        if (!ring.Take(taken) || taken.Bytes() != 8)
          return false;
        std::memcpy(&message, taken.Body(), 8);
        return true;
      });
}
BENCHMARK(BM_RingQueue)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

// One message of the handled rounds: its writer and number.
struct OBenchNumbered {
  static constexpr const char* KName = "Bench.Numbered";
  uint64_t message = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Message", &OBenchNumbered::message));
  }
};

// What the handler of the handled rounds saw: each writer's next number, and whether every
// message came in order.
TArrivals* gArrivals = nullptr;
int64_t gHandled = 0;
bool gHandledInOrder = true;

void HandleBenchNumbered(const OBenchNumbered& read) {
  gHandledInOrder = gArrivals->Take(read.message) && gHandledInOrder;
  ++gHandled;
}

// The reader as the engine's receiving threads are: each message handed through RunAll to its
// type's typed handler, which gets its declared fields read.
void BM_RingQueueHandled(benchmark::State& state) {
  ORingQueue& ring = Ring();
  ODeclareMessage<OBenchNumbered, &HandleBenchNumbered>().Register();
  OMessageId& id = OMessageIdOf<OBenchNumbered>();
  const int32_t payload = (id.BodySize() + 4 + 3) & ~3;
  const auto writers = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    TArrivals arrivals(writers);
    gArrivals = &arrivals;
    gHandled = 0;
    std::vector<std::thread> threads;
    for (int32_t w = 0; w < writers; ++w)
      threads.emplace_back([w, &ring, &id, payload] {
        for (int32_t i = 0; i < KMessagesPerWriter; ++i) {
          void* reserved = nullptr;
          while (!(reserved = ring.Reserve(payload)))
            std::this_thread::yield();
          auto* const body = static_cast<OMessageBody*>(reserved);
          body->type = static_cast<uint16_t>(id.Resolve());
          body->cursor = 0;
          OWriteMessage(*body, OBenchNumbered{.message = MessageOf(w, i)});
          body->cursor = 0;
          ring.Commit(body);
        }
      });
    const int64_t total = int64_t{writers} * KMessagesPerWriter;
    while (gHandled < total) {
      const int64_t before = gHandled;
      ring.RunAll();
      if (gHandled == before)
        std::this_thread::yield();
    }
    for (std::thread& thread : threads)
      thread.join();
    if (!gHandledInOrder) {
      state.SkipWithError("a message handled is not the next one its writer sent");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * writers * KMessagesPerWriter);
}
BENCHMARK(BM_RingQueueHandled)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

using R = OMessageRegistry;

// Checks the sum of the fields read back over every round (message i adds 1 + i + 4 + i + 1) and
// counts the messages.
void FinishFieldRounds(benchmark::State& state, int64_t sum) {
  if (sum != 6 * state.iterations() + state.iterations() * (state.iterations() - 1))
    state.SkipWithError("a field read back differs from the one written");
  state.SetItemsProcessed(state.iterations());
}

// Declares the five-field type field by field (no table of this process: checks read the region).
void DeclareFromRegion(const char* name) {
  if (R::SBeginDeclaration(name, 5, nullptr) >= 0) {
    for (const auto& [field, type] :
         {std::pair{"Engine", R::KPointer}, std::pair{"Numerator", R::KInt32},
          std::pair{"Denominator", R::KInt32}, std::pair{"Origin", R::KDouble},
          std::pair{"BarCount", R::KInt32}})
      (void)R::SAddField(field, type, 1);
  }
  R::SEndDeclaration();
}

// The five fields as a declaration, as the senders and handlers of the engine write and read them,
// under the name the row declares.
template <const char* Name> struct OBenchSignatureNamed {
  static constexpr const char* KName = Name;
  const void* engine = nullptr;
  int32_t numerator = 0;
  int32_t denominator = 0;
  double origin = 0;
  int32_t barCount = 0;
  static constexpr auto SFields() {
    using M = OBenchSignatureNamed;
    return std::tuple(
        OMessageMember("Engine", &M::engine), OMessageMember("Numerator", &M::numerator),
        OMessageMember("Denominator", &M::denominator), OMessageMember("Origin", &M::origin),
        OMessageMember("BarCount", &M::barCount));
  }
};
constexpr char KFieldsTable[] = "Bench.FieldsTable";
constexpr char KFieldsRegion[] = "Bench.FieldsRegion";
constexpr char KFieldsDeclared[] = "Bench.FieldsDeclared";

// Writes and reads the five fields back each round through the declaration's writer and reader,
// the type already declared.
template <class M> void RunFieldRounds(benchmark::State& state) {
  OMessageWrapper message(OMessageWrapper::SDefaultReallocator(), OMessageIdOf<M>());
  OMessageBody* const body = message.Body();
  if (!body || body->IsScratch())
    std::abort();
  int32_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    OWriteMessage(
        body->ResetCursor(),
        M{.engine = &i, .numerator = i, .denominator = 4, .origin = double(i), .barCount = 1});
    M read;
    if (!OReadMessage(body->ResetCursor(), read))
      state.SkipWithError("a declared field named nothing");
    sum += read.engine == &i;
    sum += read.numerator + read.denominator;
    sum += static_cast<int64_t>(read.origin) + read.barCount;
    ++i;
  }
  FinishFieldRounds(state, sum);
}

void BM_MessageFieldsChecked(benchmark::State& state) {
  Ring();
  if (state.range(0) == 1) {
    ORegisterMessage(KFieldsTable, {{"Engine", R::KPointer},
                                    {"Numerator", R::KInt32},
                                    {"Denominator", R::KInt32},
                                    {"Origin", R::KDouble},
                                    {"BarCount", R::KInt32}})
        .Register();
    RunFieldRounds<OBenchSignatureNamed<KFieldsTable>>(state);
  } else {
    DeclareFromRegion(KFieldsRegion);
    RunFieldRounds<OBenchSignatureNamed<KFieldsRegion>>(state);
  }
}
BENCHMARK(BM_MessageFieldsChecked)->ArgName("table")->Arg(0)->Arg(1);

void BM_MessageFieldsDeclared(benchmark::State& state) {
  Ring();
  ODeclareMessage<OBenchSignatureNamed<KFieldsDeclared>>().Register();
  RunFieldRounds<OBenchSignatureNamed<KFieldsDeclared>>(state);
}
BENCHMARK(BM_MessageFieldsDeclared);

void BM_MessageFieldsMemcpy(benchmark::State& state) {
  alignas(16) char data[28];
  int32_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    const void* const pointer = &i;
    const int32_t four = 4, one = 1;
    const double origin = i;
    std::memcpy(data, &pointer, 8);
    std::memcpy(data + 8, &i, 4);
    std::memcpy(data + 12, &four, 4);
    std::memcpy(data + 16, &origin, 8);
    std::memcpy(data + 24, &one, 4);
    benchmark::ClobberMemory();
    const void* readPointer;
    int32_t a, b, c;
    double d;
    std::memcpy(&readPointer, data, 8);
    std::memcpy(&a, data + 8, 4);
    std::memcpy(&b, data + 12, 4);
    std::memcpy(&d, data + 16, 8);
    std::memcpy(&c, data + 24, 4);
    sum += (readPointer == &i) + a + b + static_cast<int64_t>(d) + c;
    ++i;
  }
  FinishFieldRounds(state, sum);
}
BENCHMARK(BM_MessageFieldsMemcpy);

void BM_MutexDeque(benchmark::State& state) {
  std::mutex lock;
  std::deque<uint64_t> queue;
  Rounds(
      state,
      [&](int32_t w, int32_t i) {
        const std::lock_guard guard(lock);
        queue.push_back(MessageOf(w, i));
      },
      [&](uint64_t& message) {
        const std::lock_guard guard(lock);
        if (queue.empty())
          return false;
        message = queue.front();
        queue.pop_front();
        return true;
      });
}
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

void BM_BoostLockfreeQueue(benchmark::State& state) {
  boost::lockfree::queue<uint64_t> queue(KRingBytes / 12);
  Rounds(
      state,
      [&](int32_t w, int32_t i) {
        while (!queue.bounded_push(MessageOf(w, i)))
          std::this_thread::yield();
      },
      [&](uint64_t& message) { return queue.pop(message); });
}
BENCHMARK(BM_BoostLockfreeQueue)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

} // namespace
