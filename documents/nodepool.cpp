// Throw-away pools, the pool sets of document readings and the current document of a reading.
#include "documents/nodepool.h"

#include <algorithm>
#include <array>

#include "core/errorcommon.h"
#include "core/memory.h"
#include "documents/binstream.h"
#include "documents/documenttexts.h"

namespace kestrix {

namespace {

// The process-wide state of the reading in progress (one thread reads documents).
struct TReadingState {
  AStreamDevice* device = nullptr;
  TPtr<AStream> objectStream;
  bool noAfterRead = false;
  bool skipArrays = false;
  std::set<TClassId> touchedClasses;
  // Classes lately entered into the set: a tree read touches a few classes many times over.
  std::array<TClassId, 8> recentlyTouched;
  size_t nextRecent = 0;
};

TReadingState& State() {
  static TReadingState* const state = new TReadingState;
  return *state;
}

int32_t ElementSizeFor(int32_t objectSize) {
  const int32_t rounded = (objectSize + 7) & ~7;
  return rounded < 8 ? 8 : rounded;
}

} // namespace

TThrowAwayPoolAllocatorFixedSize::TThrowAwayPoolAllocatorFixedSize(int32_t objectSize)
    : mElementSize(ElementSizeFor(objectSize)) {}

TThrowAwayPoolAllocatorFixedSize::~TThrowAwayPoolAllocatorFixedSize() {
  for (void* block : mBlocks) {
    FreeMemory(block);
  }
}

void TThrowAwayPoolAllocatorFixedSize::AddBlock() {
  const size_t bytes = static_cast<size_t>(mElementSize) * KBlockElements;
  auto* const block = static_cast<char*>(AllocateMemory(bytes));
  mBlocks.push_back(block);
  mUnused = block;
  mUnusedEnd = block + bytes;
}

TThrowAwayPoolSet::~TThrowAwayPoolSet() {
  for (TThrowAwayPoolAllocatorFixedSize*& pool : mPools) {
    delete pool;
    pool = nullptr;
  }
}

TThrowAwayPoolAllocatorFixedSize& TThrowAwayPoolSet::PoolOfSize(size_t size) {
  TThrowAwayPoolAllocatorFixedSize*& pool = mPools[size];
  if (pool == nullptr) {
    pool = new TThrowAwayPoolAllocatorFixedSize(static_cast<int32_t>(size));
  }
  return *pool;
}

const TThrowAwayPoolAllocatorFixedSize* TThrowAwayPoolSet::FindPool(size_t size) const {
  return size <= KLargestPooledSize ? mPools[size] : nullptr;
}

void SEnterPoolSet(TThrowAwayPoolSet* set) {
  set->mPrevious = TThrowAwayPoolSet::sCurrent;
  TThrowAwayPoolSet::sCurrent = set;
}

void SLeavePoolSet(TThrowAwayPoolSet* set) {
  TThrowAwayPoolSet::sCurrent = set->mPrevious;
  set->mPrevious = nullptr;
  for (TThrowAwayPoolAllocatorFixedSize*& pool : set->mPools) {
    delete pool;
    pool = nullptr;
  }
}

TThrowAwayPoolSet* SGetCurrentPoolSet() {
  return TThrowAwayPoolSet::sCurrent;
}

void* SAllocateFromNewPool(size_t size) {
  if (size > TThrowAwayPoolSet::KLargestPooledSize) {
    return AllocateMemory(size);
  }
  TThrowAwayPoolSet* const set = SGetCurrentPoolSet();
  if (set == nullptr) {
    FatalError(TString("A document tree node was made outside a document reading"));
  }
  return set->PoolOfSize(size).Allocate();
}

void SFreeToNewPool(void* object, size_t size) {
  if (object == nullptr) {
    return;
  }
  if (size > TThrowAwayPoolSet::KLargestPooledSize) {
    FreeMemory(object);
    return;
  }
  TThrowAwayPoolSet* const set = SGetCurrentPoolSet();
  if (set == nullptr) {
    FatalError(TString("A document tree node was released after its document reading"));
  }
  set->PoolOfSize(size).Free(object);
}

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

TDocumentReadingScope::TDocumentReadingScope(AStreamDevice* device, AStream* objectStream,
                                             bool noAfterRead)
    : mEntered(mPools), mCurrent(device, objectStream, noAfterRead) {}

TDocumentReadingScope::~TDocumentReadingScope() = default;

AStreamDevice* SGetCurrentDocumentDevice() {
  return State().device;
}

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
  ThrowDocumentCorrupt(State().device, message);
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
    return touched.IsDefined() && type.SharesText(touched);
  };
  if (std::any_of(state.recentlyTouched.begin(), state.recentlyTouched.end(), recent)) {
    return;
  }
  state.touchedClasses.insert(type);
  state.recentlyTouched[state.nextRecent] = type;
  state.nextRecent = (state.nextRecent + 1) % state.recentlyTouched.size();
}

void SClearTouchedClasses() {
  TReadingState& state = State();
  state.touchedClasses.clear();
  state.recentlyTouched.fill(TClassId());
}

bool SIsClassTouched(const TClassId& type) {
  return State().touchedClasses.count(type) != 0;
}

} // namespace kestrix
