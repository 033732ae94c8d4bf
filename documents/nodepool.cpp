// Throw-away pools, the pool sets of document readings and the current document of a reading.
#include "documents/nodepool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "core/assert.h"
#include "core/errorcommon.h"
#include "core/memory.h"
#include "documents/binstream.h"
#include "documents/documenttexts.h"

namespace kestrix {

namespace {

// The process-wide state of the reading in progress (one thread reads documents).
struct TReadingState {
  AStreamDevice* device = nullptr;
  // Stays null until SGetObjectStream is first called, unless the scope was given a stream.
  TPtr<AStream> objectStream;
  bool noAfterRead = false;
  bool skipArrays = false;
  bool listsReleasedAsBuilt = false;
  std::set<TClassId> touchedClasses;
  // Classes lately entered into the set: a tree read touches a few classes many times over.
  std::array<TClassId, 8> recentlyTouched;
  // The slot of recentlyTouched to overwrite next; it wraps from 7 to 0.
  size_t nextRecent = 0;
};

// The state is made on first use and never deleted, so it stays valid even for code that runs
// during static destruction.
TReadingState& State() {
  static TReadingState* const state = new TReadingState;
  return *state;
}

int32_t ElementSizeFor(int32_t objectSize) {
  // Rounds up to a multiple of 8: 20 gives 27 & ~7 = 24, and 24 stays 24. A size of 0 stays 0 and
  // is raised to 8 below.
  const int32_t rounded = (objectSize + 7) & ~7;
  return rounded < 8 ? 8 : rounded;
}

} // namespace

TThrowAwayPoolAllocatorFixedSize::TThrowAwayPoolAllocatorFixedSize(int32_t objectSize,
                                                                   int32_t blockElements)
    : mElementSize(ElementSizeFor(objectSize)), mBlockElements(blockElements) {}

TThrowAwayPoolAllocatorFixedSize::~TThrowAwayPoolAllocatorFixedSize() {
  // Blocks are freed whole and no element destructors run, so objects must be finished with before
  // their pool goes.
  for (void* block : mBlocks) {
    FreeMemory(block);
  }
}

// Replaces the unused range outright, so it may only be called once that range is spent; otherwise
// its remaining elements would not be handed out.
void TThrowAwayPoolAllocatorFixedSize::AddBlock() {
  const size_t bytes = static_cast<size_t>(mElementSize) * static_cast<size_t>(mBlockElements);
  auto* const block = static_cast<char*>(AllocateMemory(bytes));
  mBlocks.push_back(block);
  mUnused = block;
  mUnusedEnd = block + bytes;
}

void* TThrowAwayPoolAllocatorFixedSize::TakeUnused() {
  // A block is an exact multiple of the element size, so mUnused lands precisely on the end and
  // equality is enough.
  if (mUnused == mUnusedEnd) {
    AddBlock();
  }
  SChargeDocumentBuild(mElementSize);
  void* const element = mUnused;
  mUnused += mElementSize;
  return element;
}

namespace {

// The index of the list-block pool of a size above KLargestPooledSize and at most
// KLargestListBlock: the smallest power of two from 256 that holds it.
int32_t ListBlockIndex(size_t size) {
  int32_t index = 0;
  // For 256 the index is 0, for 300 it is 1 (512) and for 1025 it is 3 (2048).
  while ((size_t{256} << index) < size) {
    ++index;
  }
  return index;
}

// Deletes every pool of the set's arrays.
template <size_t N> void DeletePools(TThrowAwayPoolAllocatorFixedSize* (&pools)[N]) {
  // The loop variable is a reference, so the array entries themselves become null. That lets
  // SLeavePoolSet empty a set and the set's destructor run over it again without a double delete.
  for (TThrowAwayPoolAllocatorFixedSize*& pool : pools) {
    delete pool;
    pool = nullptr;
  }
}

// The current pool set; without one a fatal error (a node made outside a reading could not be
// freed safely, one released after it would be freed into a set that is gone).
TThrowAwayPoolSet& CurrentSetOrStop(bool allocating) {
  TThrowAwayPoolSet* const set = SGetCurrentPoolSet();
  // FatalError must not return here, since the pointer is dereferenced below.
  if (set == nullptr) {
    FatalError(TString(allocating
                           ? "A document tree node was made outside a document reading"
                           : "A document tree node was released after its document reading"));
  }
  return *set;
}

} // namespace

TThrowAwayPoolSet::~TThrowAwayPoolSet() {
  DeletePools(mPools);
  DeletePools(mListBlockPools);
}

// Pools are made on demand and indexed by the exact byte size, so 20 and 24 have separate pools
// although both use 24-byte elements. The size must not exceed KLargestPooledSize; callers check
// this first.
TThrowAwayPoolAllocatorFixedSize& TThrowAwayPoolSet::PoolOfSize(size_t size) {
  TThrowAwayPoolAllocatorFixedSize*& pool = mPools[size];
  if (pool == nullptr) {
    pool = new TThrowAwayPoolAllocatorFixedSize(static_cast<int32_t>(size));
  }
  return *pool;
}

// Unlike PoolOfSize, this creates nothing: null means the size is too large or has had no pool
// made yet.
const TThrowAwayPoolAllocatorFixedSize* TThrowAwayPoolSet::FindPool(size_t size) const {
  return size <= KLargestPooledSize ? mPools[size] : nullptr;
}

TThrowAwayPoolAllocatorFixedSize& TThrowAwayPoolSet::ListBlockPool(int32_t index) {
  TThrowAwayPoolAllocatorFixedSize*& pool = mListBlockPools[index];
  if (pool == nullptr) {
    // Blocks of 128 KB, at least two elements each: few lists grow that far in one reading.
    const int32_t size = 256 << index;
    // Index 0 gives 512 elements of 256 bytes and index 3 gives 64 of 2048; above 64 KB the
    // division would give 1, which is lifted to 2.
    pool = new TThrowAwayPoolAllocatorFixedSize(size, std::max(2, (128 * 1024) / size));
  }
  return *pool;
}

// Sets form a stack linked through mPrevious. A set that is already current must not be entered
// again, as it would then become its own predecessor.
void SEnterPoolSet(TThrowAwayPoolSet* set) {
  set->mPrevious = TThrowAwayPoolSet::sCurrent;
  TThrowAwayPoolSet::sCurrent = set;
}

// Sets must be left in the reverse order of entering, because the current set is restored from
// this one's link without a check. Everything allocated from the pools is invalid afterwards; the
// set itself can be entered again, since PoolOfSize and ListBlockPool rebuild missing pools.
void SLeavePoolSet(TThrowAwayPoolSet* set) {
  TThrowAwayPoolSet::sCurrent = set->mPrevious;
  set->mPrevious = nullptr;
  DeletePools(set->mPools);
  DeletePools(set->mListBlockPools);
}

TThrowAwayPoolSet* SGetCurrentPoolSet() {
  return TThrowAwayPoolSet::sCurrent;
}

void* SAllocateFromNewPool(size_t size) {
  if (size > TThrowAwayPoolSet::KLargestPooledSize) {
    // Large objects bypass the pools, so their cost is charged here rather than in TakeUnused, and
    // they need no current set.
    SChargeDocumentBuild(static_cast<int64_t>(size) + KBuildAllocationCost);
    return AllocateMemory(size);
  }
  return CurrentSetOrStop(true).PoolOfSize(size).Allocate();
}

// The size must be the one used for allocation, because it alone decides between heap and pool.
// For pooled sizes, the set the object came from must be current again.
void SFreeToNewPool(void* object, size_t size) {
  if (object == nullptr) {
    return;
  }
  if (size > TThrowAwayPoolSet::KLargestPooledSize) {
    FreeMemory(object);
    return;
  }
  CurrentSetOrStop(false).PoolOfSize(size).Free(object);
}

void* SAllocateListBlock(size_t size) {
  if (size <= TThrowAwayPoolSet::KLargestPooledSize ||
      size > TThrowAwayPoolSet::KLargestListBlock) {
    return SAllocateFromPool(size);
  }
  return CurrentSetOrStop(true).ListBlockPool(ListBlockIndex(size)).Allocate();
}

// The range test must mirror SAllocateListBlock, or a block would go back to a different allocator
// than it came from.
void SFreeListBlock(void* block, size_t size) {
  if (block == nullptr || size <= TThrowAwayPoolSet::KLargestPooledSize ||
      size > TThrowAwayPoolSet::KLargestListBlock) {
    SFreeToPool(block, size);
    return;
  }
  CurrentSetOrStop(false).ListBlockPool(ListBlockIndex(size)).Free(block);
}

namespace {

// The thread that holds the claim on document reading (none: the default id), and the claims the
// calling thread holds.
std::atomic<std::thread::id> gReadingThread;
thread_local int32_t tReadingClaims = 0;

} // namespace

TDocumentReadingClaim::TDocumentReadingClaim() {
  // Nested claims on one thread only raise the count; the first one alone competes for
  // gReadingThread.
  if (tReadingClaims++ > 0) {
    return;
  }
  std::thread::id none;
  if (!gReadingThread.compare_exchange_strong(none, std::this_thread::get_id())) {
    // Takes back the count, so that a failed claim cannot make a later one on this thread pass as
    // nested.
    --tReadingClaims;
    KESTRIX_ASSERT(false, "a document is read on two threads at once");
    FatalError(TString("A document reading began on a thread while another thread was reading"));
  }
}

TDocumentReadingClaim::~TDocumentReadingClaim() {
  // Only the outermost claim gives up the thread. The count is per thread, so a claim must be
  // destroyed on the thread that made it.
  if (--tReadingClaims == 0) {
    gReadingThread.store(std::thread::id());
  }
}

// The old values are saved in the initializer list, before the body overwrites them, so scopes can
// nest. The skip-arrays flag, the lists-released flag and the touched classes are not part of this
// and carry across scopes.
TCurrentDocumentScope::TCurrentDocumentScope(AStreamDevice* device, AStream* objectStream,
                                             bool noAfterRead)
    : mSavedDevice(State().device), mSavedStream(State().objectStream),
      mSavedNoAfterRead(State().noAfterRead) {
  State().device = device;
  State().objectStream = objectStream;
  State().noAfterRead = noAfterRead;
}

TCurrentDocumentScope::~TCurrentDocumentScope() {
  State().device = mSavedDevice;
  State().objectStream = std::move(mSavedStream);
  State().noAfterRead = mSavedNoAfterRead;
}

// mEntered works on mPools, so mPools must be declared before it: it is then built earlier and
// destroyed later.
TDocumentReadingScope::TDocumentReadingScope(AStreamDevice* device, AStream* objectStream,
                                             bool noAfterRead)
    : mEntered(mPools), mCurrent(device, objectStream, noAfterRead) {}

TDocumentReadingScope::~TDocumentReadingScope() = default;

AStreamDevice* SGetCurrentDocumentDevice() {
  return State().device;
}

// The stream takes its device and after-read setting when it is created; later calls return the
// same one. State keeps the reference, so callers get a borrowed pointer.
AStream* SGetObjectStream() {
  TReadingState& state = State();
  if (state.objectStream == nullptr) {
    TPtr<AStream> stream(new ABinStream);
    stream->SetDevice(state.device);
    if (state.noAfterRead) {
      stream->DisableAfterRead();
    }
    state.objectStream = stream;
  }
  return state.objectStream.Get();
}

bool SGetNoAfterRead() {
  return State().noAfterRead;
}

void SRaiseCorruptDocument(const TString& message) {
  RaiseDocumentCorrupt(State().device, message);
}

bool& SListsReleasedAsBuiltFlag() {
  return State().listsReleasedAsBuilt;
}

bool SAreListsReleasedAsBuilt() {
  return State().listsReleasedAsBuilt;
}

void SSetSkipArrays() {
  State().skipArrays = true;
}

void SClearSkipArrays() {
  State().skipArrays = false;
}

bool SIsSkippingArrays() {
  return State().skipArrays;
}

void STouchClass(const TClassId& type) {
  TReadingState& state = State();
  const auto recent = [&](const TClassId& touched) {
    // Unfilled slots are undefined and must not count as a match.
    return touched.IsDefined() && type.SharesText(touched);
  };
  if (std::any_of(state.recentlyTouched.begin(), state.recentlyTouched.end(), recent)) {
    return;
  }
  // A class that has dropped out of the recent slots, as the first does when a ninth arrives, is
  // simply inserted again, which leaves the set unchanged.
  state.touchedClasses.insert(type);
  state.recentlyTouched[state.nextRecent] = type;
  state.nextRecent = (state.nextRecent + 1) % state.recentlyTouched.size();
}

void SClearTouchedClasses() {
  TReadingState& state = State();
  state.touchedClasses.clear();
  // The recent slots must be emptied together with the set, or STouchClass would return early for
  // a class still listed there and never put it back. nextRecent can stay, since any slot will do
  // as a start.
  state.recentlyTouched.fill(TClassId());
}

bool SIsClassTouched(const TClassId& type) {
  // Asks the full set, as the recent slots hold only the last eight entries.
  return State().touchedClasses.count(type) != 0;
}

} // namespace kestrix
