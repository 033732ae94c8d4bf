// A second process attached to the engine area that damages it: the test program started again as
// the attached process (KESTRIX_HOSTILE_PEER names what it does) makes the queue pool, then pokes
// the pool's queue count or kind table, writes bad queue pools into the object table, writes
// random words into every segment (for KESTRIX_HOSTILE_SECONDS, 2 s by default, and over half of
// all words) or makes segment 0 or a queue's segment smaller, or damages the creator's handle
// heaps and the engine object pool's regions (random words near the start of every numbered
// segment, or crafted list heads, links and size words), marks the creator's pool blocks free,
// fills the pool's region slots, names in its pending-slot word a fixed segment whose slot it
// rewrote, or flips the type words of its queued messages, while the
// creator keeps allocating and freeing there or handling them. The creating
// process meanwhile polls the area and handles its GUI queues as its GUI thread does; it is never
// ended by a signal, logs what it refused and stops cleanly. The child's lines on its output tell
// the creator where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "platform/sharedmemory.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

constexpr int32_t KMessages = 100;
// The object-table entry where the creator says which queue pool it last looked at.
constexpr int32_t KPoolSeen = 20;
// The object-table entry the creator sets once it has shown what it was to show of the deed.
constexpr int32_t KDeedShown = 21;

// Messages that carry their sequence number; "Test.Wide" is far larger than the others.
constexpr char KCountedName[] = "Test.Counted";
constexpr char KKeptName[] = "Test.Kept";
constexpr char KWideName[] = "Test.Wide";
using TCounted = test::TOneFieldMessage<KCountedName, int32_t, test::KSequenceField>;
using TKept = test::TOneFieldMessage<KKeptName, int32_t, test::KSequenceField>;
using TWide = test::TOneFieldMessage<KWideName, std::array<int32_t, 256>, test::KSequenceField>;

// The creator keeps every "Test.Kept" message in a list to run later, as handlers keep messages
// for the next structure update, and counts each run of a kept copy and of a "Test.Wide" message,
// whose body is far larger than a kept one's entry.
OThreadMessageList* gKeptList = nullptr;
int32_t gKeptRuns = 0;
int32_t gWideRuns = 0;
// It takes the raw body: it keeps the body itself, and checks the type word it was run with.
void HandleKept(OMessageBody* body) {
  if (gKeptList) {
    gKeptList->Add(*body);
    return;
  }
  TKept message;
  const bool kept =
      body->type == OMessageIdOf<TKept>().Resolve() && OReadMessage(body->ResetCursor(), message);
  gKeptRuns += kept && message.value < KMessages ? 1 : 0;
}
void HandleWide(const TWide&) {
  ++gWideRuns;
}

void Declare(bool receiver) {
  ODeclareMessage<TCounted>(receiver ? &OHandleTyped<TCounted, &test::HandleNumbered<TCounted>>
                                     : nullptr);
  ODeclareMessage<TKept>(receiver ? &HandleKept : nullptr);
  ODeclareMessage<TWide>(receiver ? &OHandleTyped<TWide, &HandleWide> : nullptr);
}

// The peer's deeds.

void SendCounted() {
  const TThreadKindScope kind(KOther);
  for (int32_t i = 0; i < KMessages; ++i) {
    OSendThreadMessage message(OMessageIdOf<TCounted>(), KOther, KGui, -1, true, 0);
    OWriteMessage(*message.Body(), TCounted{i});
    message.Send();
  }
}

// Turns the type word of every entry from the release position on between "Test.Kept" and
// "Test.Wide", again and again, until `stop` is set. It stands for another process writing the
// shared ring, which races the writer on purpose: the race checker is not to see its accesses.
[[gnu::no_sanitize("thread")]] void FlipTypeWords(OQueuePool& pool, const std::atomic<bool>& stop) {
  ORingQueue& ring = *pool.Ring(pool.ChooseQueue(KOther, KGui, -1));
  char* const buffer = ring.Buffer();
  const auto kept = static_cast<uint16_t>(OMessageIdOf<TKept>().Resolve());
  const auto wide = static_cast<uint16_t>(OMessageIdOf<TWide>().Resolve());
  while (!stop.load()) {
    int32_t write = 0;
    int32_t position = 0;
    ring.Positions(write, position);
    for (int32_t steps = 0; steps < ring.bufferSize / 4 && position < ring.bufferSize - 8;
         ++steps) {
      const uint32_t header =
          __atomic_load_n(reinterpret_cast<uint32_t*>(buffer + position), __ATOMIC_RELAXED);
      if (header == ORingQueue::KWrapMarker) {
        position = 0;
        continue;
      }
      if (header == 0)
        break;
      auto* const type = reinterpret_cast<uint16_t*>(buffer + position + 4);
      const uint16_t now = __atomic_load_n(type, __ATOMIC_RELAXED);
      if (now == kept || now == wide)
        __atomic_store_n(type, now == kept ? wide : kept, __ATOMIC_RELAXED);
      position += static_cast<int32_t>(header & ~3u);
    }
  }
}

// Sends the kept messages while a second thread flips their type words, until the creator has
// handled the queue (at most 20 s).
void SendKeptWhileFlipping(OQueuePool& pool) {
  std::atomic<bool> stop{false};
  std::thread flipper([&] { FlipTypeWords(pool, stop); });
  {
    const TThreadKindScope kind(KOther);
    for (int32_t i = 0; i < KMessages; ++i) {
      OSendThreadMessage message(OMessageIdOf<TKept>(), KOther, KGui, -1, true, 0);
      OWriteMessage(*message.Body(), TKept{i});
      message.Send();
    }
  }
  const int32_t index = pool.ChooseQueue(KOther, KGui, -1);
  const bool handled = test::PollUntil([&] { return pool.QueueIdle(index); });
  stop.store(true);
  flipper.join();
  if (!handled)
    test::FinishChild(false, "kept messages not handled");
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
  // Pools that begin with the real pool's type word: one whose implementation lies nowhere mapped,
  // and one whose implementation lies in a mapped segment but begins with a word that is no
  // implementation's type.
  auto* const fake = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x40000));
  std::memcpy(fake, real, sizeof(void*));
  const uint64_t wild = 0xDEAD0000000;
  std::memcpy(fake + sizeof(void*), &wild, sizeof wild);
  char* const typeless = fake + 0x100;
  std::memcpy(typeless, real, sizeof(void*));
  char* const implementation = fake + 0x1000;
  std::memcpy(typeless + sizeof(void*), &implementation, sizeof implementation);
  const uint64_t noType = 0x300000000;
  std::memcpy(implementation, &noType, sizeof noType);
  void* const bad[] = {reinterpret_cast<void*>(0x1000), OEngineArea::SHeader(), fake + 4, fake,
                       typeless};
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

// Writes `words` random words into the first 256 KiB of every numbered segment (where the heap
// headers, the first blocks and the pool's scan lie) for the given time, polling the area between
// passes so that the creator's new segments are mapped and scribbled too.
void ScribbleSegmentStarts(const OQueuePool* pool, int seconds, uint64_t words) {
  gSpared = pool;
  std::mt19937_64 random(static_cast<uint64_t>(getpid()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (uint32_t slot = 0; slot < OEngineArea::KSegmentCount; ++slot) {
      auto* const start = static_cast<uint64_t*>(OEngineArea::SSegmentPointer(slot));
      const uint64_t count =
          std::min<uint64_t>(OEngineArea::SSegmentSize(slot) / 8, uint64_t{0x40000} / 8);
      for (uint64_t i = 0; start && i < words; ++i) {
        uint64_t* const word = &start[random() % count];
        if (word != gSpared)
          __atomic_store_n(word, HostileWord(random, start), __ATOMIC_RELAXED);
      }
    }
    OEngineArea::SPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

constexpr uint64_t KNowhere = 0x7FFF00001000;
constexpr uint32_t KFirstHeader = OHandleMemory::KFirstPayload - 8;
constexpr uint32_t KEndHeader = OHandleMemory::KHeapSize - 16;

void SetWord(char* at, uint64_t value) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(at), value, __ATOMIC_RELAXED);
}
uint64_t WordAt(const char* at) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_RELAXED);
}
uint32_t SizeAndFlagsAt(const char* header) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(header + 4), __ATOMIC_RELAXED);
}

// Points the forward link of the first free block at the first block in use, as an address of
// the creator: its heap's base is its lowest list head less the lowest offset of a free block
// that heads a list (one whose back link is the empty lists' mark, the most common head).
bool LinkFreeBlockIntoBlockInUse(char* heap) {
  const auto* const heads = reinterpret_cast<const uint64_t*>(heap + 0x50);
  std::map<uint64_t, int32_t> counts;
  for (int32_t i = 0; i < 15 * 32; ++i)
    ++counts[heads[i]];
  const uint64_t empty =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  uint64_t lowestHead = ~uint64_t{0};
  for (const auto& [head, count] : counts)
    lowestHead = head != empty ? std::min(lowestHead, head) : lowestHead;
  uint32_t firstFree = 0;
  uint32_t firstHeadingList = 0;
  uint32_t firstUsed = 0;
  for (uint32_t offset = KFirstHeader; offset < KEndHeader;) {
    const uint32_t word = SizeAndFlagsAt(heap + offset);
    const uint32_t size = word & ~3u;
    const bool used = (word & 1) != 0;
    firstUsed = used && firstUsed == 0 ? offset : firstUsed;
    firstFree = !used && firstFree == 0 ? offset : firstFree;
    if (!used && firstHeadingList == 0 && WordAt(heap + offset + 8) == empty)
      firstHeadingList = offset;
    if (size < 32 || size > KEndHeader - offset)
      break;
    offset += size;
  }
  if (firstFree == 0 || firstUsed == 0 || firstHeadingList == 0)
    return false;
  const uint64_t base = lowestHead - firstHeadingList;
  SetWord(heap + firstFree + 16, base + firstUsed);
  return true;
}

// Points every list head of the heap outside the segment.
bool PointHeadsNowhere(char* heap) {
  for (int32_t i = 0; i < 15 * 32; ++i)
    SetWord(heap + 0x50 + 8 * i, KNowhere);
  return true;
}

// The creator's segments of at least `bytes` as mapped here: its fixed or its any-address ones.
std::vector<char*> CreatorSegments(bool fixed, int32_t bytes) {
  std::vector<char*> segments;
  OEngineAreaHeader* const header = OEngineArea::SHeader();
  for (uint32_t slot = 0; slot + 1 < OEngineArea::KSegmentCount; ++slot) {
    char* const start = static_cast<char*>(OEngineArea::SSegmentPointer(slot));
    const OEngineSlot& record = header->slots[slot];
    if (start && record.ownerSide == 1 && (record.base != 0) == fixed &&
        OEngineArea::SSegmentSize(slot) >= bytes)
      segments.push_back(start);
  }
  return segments;
}

// The creator's handle heaps as mapped here: its any-address segments of heap size.
std::vector<char*> CreatorHeaps() {
  return CreatorSegments(false, OHandleMemory::KHeapSize);
}

// Damages two of the creator's heaps in turn (every list head outside the segment, then a forward
// link into a block in use) and, twice, the size word of the engine object pool's scan block
// (leaving its region), as the creator takes new heaps and regions; goes on until the creator has
// shown the deed (at most 50 s), so that a slow creator still meets the damage.
void CraftHeapsAndPool() {
  TSharedMemoryPool& pool = *OObject::SPool();
  std::set<char*> damagedHeaps;
  // The heaps laid out at the last look: a heap is damaged once its layout is surely done.
  std::set<char*> seenLaidOut;
  std::set<uint64_t> damagedScans;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (!OEngineArea::SGetObject(KDeedShown) && std::chrono::steady_clock::now() < end) {
    OEngineArea::SPoll();
    std::set<char*> laidOut;
    for (char* const heap : CreatorHeaps()) {
      if (WordAt(heap + 0x50) == 0)
        continue;
      laidOut.insert(heap);
      if (damagedHeaps.size() == 2 || damagedHeaps.count(heap) || !seenLaidOut.count(heap))
        continue;
      if ((damagedHeaps.empty() ? PointHeadsNowhere : LinkFreeBlockIntoBlockInUse)(heap))
        damagedHeaps.insert(heap);
    }
    seenLaidOut = laidOut;
    char* const scan = reinterpret_cast<char*>(WordAt(reinterpret_cast<char*>(&pool) + 32));
    if (damagedScans.size() < 2 && OEngineArea::SHoldsRange(scan, 32) &&
        damagedScans.insert(reinterpret_cast<uint64_t>(scan)).second)
      SetWord(scan + 16, 0x7FFFFFFFFFFFFFE0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Tells the creator, on this process's output, where it is.
void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Writes the free mark into the state word of every block in use of the creator's regions, again
// and again as the creator allocates there; says it is done after the first pass that marked a
// block, and goes on until the creator has shown the deed (at most 30 s).
void MarkCreatorBlocksFree() {
  constexpr int64_t KEnd = (TSharedMemoryPool::KEngineRegionSize - 40) & ~31;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool said = false;
  while (!OEngineArea::SGetObject(KDeedShown) && std::chrono::steady_clock::now() < end) {
    OEngineArea::SPoll();
    for (char* const region : CreatorSegments(true, TSharedMemoryPool::KEngineRegionSize)) {
      for (int64_t offset = 0; offset < KEnd;) {
        const auto size = static_cast<int64_t>(WordAt(region + offset + 16));
        if (size < 32 || size % 32 != 0 || size > KEnd - offset)
          break;
        if (static_cast<int64_t>(WordAt(region + offset + 24)) != TSharedMemoryPool::KFreeState) {
          SetWord(region + offset + 24, static_cast<uint64_t>(TSharedMemoryPool::KFreeState));
          if (!said)
            Say("done");
          said = true;
        }
        offset += size;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Writes an address into every region slot of the engine object pool's record.
void FillRegionSlots() {
  char* const slots = reinterpret_cast<char*>(OObject::SPool()) + 40;
  for (uint64_t i = 0; i < TSharedMemoryPool::KRegionSlots; ++i)
    SetWord(slots + 8 * i, KNowhere + i * 0x1000000);
}

void Truncate(int32_t segment) {
  const std::string name = test::AreaSegmentPosixName(segment);
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0 || ftruncate(fd, 0) != 0)
    test::FinishChild(false, "truncate");
  close(fd);
}

// Makes a fixed segment (which the creator maps), then rewrites its slot to read as the creator's
// and not in use, and names it in this side's pending-slot word, as a free does; waits for the
// creator's answer.
void NameARewrittenSlotForUnmapping() {
  void* const fixed = OEngineArea::SAllocateFixedSegment(0x10000);
  OEngineAreaHeader* const header = OEngineArea::SHeader();
  int32_t index = 0;
  while (index < OEngineArea::SSegmentSlotCount() &&
         OEngineArea::SSegmentPointer(static_cast<uint32_t>(index)) != fixed)
    ++index;
  OEngineSlot& slot = header->slots[index];
  __atomic_store_n(&slot.ownerSide, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.inUse, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&header->pendingSlot[0], index, __ATOMIC_RELEASE);
  if (!test::PollUntil([header] { return __atomic_load_n(&header->pendingSlot[0], 0) == -1; }))
    test::FinishChild(false, "pending slot answered");
}

int32_t QueueSegment(OQueuePool& pool) {
  const int32_t index = pool.ChooseQueue(KOther, KGui, -1);
  return static_cast<int32_t>(pool.Ring(index)->bufferHandle >> 20) + 1;
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  const char* const deed = std::getenv("KESTRIX_HOSTILE_PEER");
  if (!deed)
    return false;
  test::AttachOrFinish();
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
  } else if (what == "flip-types") {
    SendKeptWhileFlipping(*pool);
  } else if (what == "object-table") {
    PublishBadPools(pool);
    SendCounted();
  } else if (what == "random-words") {
    const char* const seconds = std::getenv("KESTRIX_HOSTILE_SECONDS");
    ScribbleEverywhere(pool, seconds ? std::atoi(seconds) : 2);
  } else if (what == "heap-and-pool-words") {
    const char* const seconds = std::getenv("KESTRIX_HOSTILE_SECONDS");
    ScribbleSegmentStarts(pool, seconds ? std::atoi(seconds) : 2, 8);
  } else if (what == "crafted-heap-and-pool") {
    CraftHeapsAndPool();
  } else if (what == "mark-free") {
    MarkCreatorBlocksFree();
  } else if (what == "region-slots") {
    FillRegionSlots();
  } else if (what == "segment-0") {
    Truncate(0);
  } else if (what == "queue-segment") {
    Truncate(QueueSegment(*pool));
  } else if (what == "pending-slot") {
    NameARewrittenSlotForUnmapping();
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
  // Whether the creator allocates and frees handle memory and engine object pool blocks meanwhile.
  bool churn = false;
  // A second line the creator logs (with KLineLogged).
  const char* alsoLine = nullptr;
  // Whether the churn also takes a block of a whole region once the deed is done, so that the
  // creator needs a new region (and a segment) of the pool after it.
  bool wholeRegions = false;
  // Whether every block the churn held still holds what it wrote when freed: no block of the
  // creator was handed out twice.
  bool intact = false;
};

// The creator's allocations while the peer damages what they lie in: handle blocks on the memory
// owner thread and engine object pool blocks, each written whole when it comes, and freed in random
// order (the engine objects' delete marks a pool block free).
class TChurn {
public:
  explicit TChurn(bool wholeRegions = false) : mWholeRegions(wholeRegions) {}

  void Step(bool deedDone) {
    const TThreadKindScope owner(KAudioIdle);
    // What the threads' caches keep goes back at every step, so that each request searches the
    // heaps' lists and the pool's regions, where the damage lies, as a request that no cache
    // serves does.
    OHandleMemory::SGiveBackCachedBlocks();
    OObject::SPool()->GiveBackCachedBlocks();
    if (!mKept.first)
      mKept = {NewBlock(64), 64};
    if (mHandles.size() > 16 || (!mHandles.empty() && mRandom() % 2 == 0)) {
      const size_t index = mRandom() % mHandles.size();
      OHandleMemory::SFree(mHandles[index].first, static_cast<int32_t>(mHandles[index].second));
      mHandles[index] = mHandles.back();
      mHandles.pop_back();
    } else {
      const uint32_t bytes = 16 + static_cast<uint32_t>(mRandom() % 4096);
      uint32_t handle = 0;
      if (OHandleMemory::SAllocate(handle, bytes)) {
        std::memset(OHandleMemory::SResolve(handle), 0x5A, bytes);
        mHandles.emplace_back(handle, bytes);
      }
    }
    if (mBlocks.size() > 16 || (!mBlocks.empty() && mRandom() % 2 == 0)) {
      const size_t index = mRandom() % mBlocks.size();
      FreeBlock(mBlocks[index]);
      mBlocks[index] = mBlocks.back();
      mBlocks.pop_back();
    } else {
      const size_t bytes = 16 + mRandom() % 512;
      mBlocks.emplace_back(NewBlock(bytes), bytes);
    }
    if (mWholeRegions && deedDone && !mWhole.first) {
      const auto bytes = static_cast<size_t>(OObject::SPool()->LargestPayload());
      mWhole = {NewBlock(bytes), bytes};
    }
  }
  // The blocks that did not hold what was written into them when freed.
  int32_t Overwritten() const { return mOverwritten; }
  // Frees what is left.
  void Finish() {
    const TThreadKindScope owner(KAudioIdle);
    for (const auto& [handle, bytes] : mHandles)
      OHandleMemory::SFree(handle, static_cast<int32_t>(bytes));
    for (const auto& block : mBlocks)
      FreeBlock(block);
    for (TBlock* const block : {&mWhole, &mKept}) {
      if (block->first)
        FreeBlock(*block);
      *block = {};
    }
    mHandles.clear();
    mBlocks.clear();
  }

private:
  using TBlock = std::pair<void*, size_t>;

  static void* NewBlock(size_t bytes) {
    void* const block = OObject::SPool()->Allocate(bytes);
    std::memset(block, 0x5A, bytes);
    return block;
  }
  void FreeBlock(const TBlock& block) {
    const auto* const bytes = static_cast<const uint8_t*>(block.first);
    mOverwritten +=
        std::all_of(bytes, bytes + block.second, [](uint8_t x) { return x == 0x5A; }) ? 0 : 1;
    TSharedMemoryPool::SMarkFree(block.first);
  }

  bool mWholeRegions;
  TBlock mWhole;
  // A block held from the first step to the last, so that a deed on the blocks in use finds one.
  TBlock mKept;
  int32_t mOverwritten = 0;
  std::mt19937 mRandom{7};
  std::vector<std::pair<uint32_t, uint32_t>> mHandles;
  std::vector<TBlock> mBlocks;
};

class HostilePeer : public testing::TestWithParam<THostileCase> {};

// Polls the area and runs the GUI queues, as the creator's GUI thread does, until the peer said it
// is done and `finished` holds (at most 60 s), and tells the peer once `finished` holds; the engine
// exceptions of refused messages counted.
int32_t ServeUntil(test::ChildProcess& child, const std::function<bool()>& finished,
                   TChurn* churn) {
  int32_t refused = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(done && finished()) && std::chrono::steady_clock::now() < deadline) {
    OEngineArea::SPoll();
    // The peer publishes its next pool only once it reads that this one was looked at.
    void* const published = OEngineArea::SGetObject(KAreaEntryQueuePool);
    OQueuePool* const pool = OQueuePool::SGet();
    OEngineArea::SSetObject(KPoolSeen, published);
    if (pool) {
      const TThreadKindScope gui(KGui);
      try {
        pool->RunReceiver(KGui);
      } catch (const OException&) {
        ++refused;
      }
    }
    // The creator looks at the pool's scan block at every pass rather than after so many of its
    // cache's requests and frees, so that a damaged scan block is met however slowly it runs.
    if (churn) {
      churn->Step(done);
      TSharedMemoryPool::SLookAtScanBlock();
    }
    if (finished())
      OEngineArea::SSetObject(KDeedShown, OEngineArea::SHeader());
    done = done || child.ReadLine(1) == "done";
  }
  if (churn)
    churn->Finish();
  return refused;
}

TEST_P(HostilePeer, TheCreatorRefusesWhatThePeerDamagedAndStopsCleanly) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  const THostileCase& hostile = GetParam();
  test::ResetNumbered();
  // A line that an earlier case logged once is logged again for this case's damage.
  TLogOnce::SRearmAll();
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
    return hostile.shown != EShown::KLineLogged ||
           (logHolds(hostile.line) && (!hostile.alsoLine || logHolds(hostile.alsoLine)));
  };
  TChurn churn(hostile.wholeRegions);
  // The creator's first heap and pool block are there before the peer looks for them.
  if (hostile.churn)
    churn.Step(false);
  const int32_t refused = ServeUntil(child, finished, hostile.churn ? &churn : nullptr);
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  switch (hostile.shown) {
  case EShown::KMessagesHandled:
    EXPECT_EQ(test::gNumberedTaken, KMessages);
    EXPECT_TRUE(test::gNumberedInOrder);
    EXPECT_TRUE(!hostile.line || logHolds(hostile.line)) << testing::PrintToString(log.Events());
    break;
  case EShown::KLineLogged:
    EXPECT_TRUE(logHolds(hostile.line)) << testing::PrintToString(log.Events());
    EXPECT_TRUE(!hostile.alsoLine || logHolds(hostile.alsoLine))
        << testing::PrintToString(log.Events());
    break;
  case EShown::KSomethingRefused:
    EXPECT_TRUE(refused > 0 || !log.MessagesOn("Internal Error").empty())
        << "random words everywhere and nothing refused";
    break;
  }
  EXPECT_TRUE(!hostile.intact || churn.Overwritten() == 0)
      << churn.Overwritten() << " blocks of the creator were handed out twice";

  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  // The peer ended without leaving the area: the segments only it held are stale now.
  platform::RemoveStaleSharedMemory(test::EngineAreaName() + " ");
  EXPECT_TRUE(test::AreaObjects().empty());
}

// The peer flips the type words of its queued messages between a small type and one far larger
// while the creator handles them and keeps them in a list: each message is copied out of the ring
// once, so its handler and its kept copy see the type read at that moment, a message that reads as
// the larger type is dropped (it does not fit its entry), and no copy runs past its block.
TEST(HostilePeerTypeWords, HandlersAndKeptCopiesSeeOneTypeWhileThePeerFlipsTypeWords) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  setenv("KESTRIX_HOSTILE_PEER", "flip-types", 1);
  const testing::AssertionResult started =
      test::StartAttachedChild(child, "KESTRIX_HOSTILE_CHILD", [] { Declare(true); });
  unsetenv("KESTRIX_HOSTILE_PEER");
  ASSERT_TRUE(started);
  OThreadMessageList kept;
  gKeptList = &kept;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    OEngineArea::SPoll();
    if (OQueuePool* const pool = OQueuePool::SGet()) {
      const TThreadKindScope gui(KGui);
      pool->RunReceiver(KGui);
    }
    done = child.ReadLine(1) == "done";
  }
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  gKeptList = nullptr;
  EXPECT_GT(kept.Count(), 0) << "no message was handled as the small type";
  EXPECT_LE(kept.Count(), KMessages);
  kept.Run();
  EXPECT_EQ(gKeptRuns, kept.Count()) << "every kept copy runs as the type it was handled as";
  EXPECT_EQ(gWideRuns, 0) << "no message fits the larger type";

  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  platform::RemoveStaleSharedMemory(test::EngineAreaName() + " ");
  EXPECT_TRUE(test::AreaObjects().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Deeds, HostilePeer,
    testing::Values(
        THostileCase{"queue-count", EShown::KMessagesHandled, nullptr},
        THostileCase{"kind-table", EShown::KMessagesHandled, nullptr},
        THostileCase{"object-table", EShown::KMessagesHandled, "that the other process published"},
        THostileCase{"random-words", EShown::KSomethingRefused, nullptr},
        THostileCase{"segment-0", EShown::KLineLogged, "segment 0 was made smaller", true, nullptr,
                     true, true},
        THostileCase{"queue-segment", EShown::KLineLogged, "was made smaller"},
        THostileCase{"heap-and-pool-words", EShown::KSomethingRefused, nullptr, true},
        THostileCase{"crafted-heap-and-pool", EShown::KLineLogged,
                     "Handle memory: a block header or list word", true,
                     "Engine object pool: the region"},
        THostileCase{"mark-free", EShown::KLineLogged, "the other process wrote its state word",
                     true, nullptr, true, true},
        THostileCase{"region-slots", EShown::KLineLogged, "every region slot of the area is taken",
                     true, nullptr, true, true},
        THostileCase{"pending-slot", EShown::KLineLogged,
                     "which is no fixed segment of that process as mapped here; refused"}),
    [](const testing::TestParamInfo<THostileCase>& info) {
      std::string name = info.param.deed;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

} // namespace
} // namespace kestrix
