// The storage of the abstract document tree (documents/node.h): throw-away pools from which every
// node, member record and value holder is carved, the pool set entered for one document reading,
// and the reading scope that also installs the current document device, object stream and
// no-after-read flag. Leaving the pool set frees every block at once, destructors unrun.
//
//   TDocumentReadingScope reading(device, nullptr, false);   // pools, device, object stream
//   TPtr<LAbstractNode> root = SReadNode(...);                // root released before `reading`
//
// Thread-safety: the current pool set and the rest are process-wide and serve one thread at a
// time: every reading scope claims document reading for its thread, and a second thread's claim
// while one holds it stops the process. Pools: documents/design.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"

namespace kestrix {

class AStream;
class AStreamDevice;

// A pool of elements of one size, carved from blocks of KBlockElements elements.
class TThrowAwayPoolAllocatorFixedSize {
public:
  static constexpr int32_t KBlockElements = 1024;

  // Elements of the size rounded up to a multiple of 8 (at least 8), carved from blocks of the
  // count of elements.
  explicit TThrowAwayPoolAllocatorFixedSize(int32_t objectSize,
                                            int32_t blockElements = KBlockElements);
  // Gives every block back to the general allocator; no element's destructor runs.
  ~TThrowAwayPoolAllocatorFixedSize();
  TThrowAwayPoolAllocatorFixedSize(const TThrowAwayPoolAllocatorFixedSize&) = delete;
  TThrowAwayPoolAllocatorFixedSize& operator=(const TThrowAwayPoolAllocatorFixedSize&) = delete;

  // The head of the free list; else the next unused element of the newest block; else the first
  // element of a new block.
  void* Allocate() {
    if (mFreeHead != nullptr) {
      void* const element = mFreeHead;
      mFreeHead = *static_cast<void**>(element);
      return element;
    }
    return TakeUnused();
  }
  // Puts the element back as the new head of the free list.
  void Free(void* element) {
    *static_cast<void**>(element) = mFreeHead;
    mFreeHead = element;
  }

  int32_t GetElementSize() const { return mElementSize; }
  int32_t GetBlockCount() const { return static_cast<int32_t>(mBlocks.size()); }

private:
  void AddBlock();
  // The next unused element of the newest block (a new block when it has none), charged to the
  // reading's build budget (AStream's SChargeDocumentBuild) as it is first handed out.
  void* TakeUnused();

  int32_t mElementSize;
  int32_t mBlockElements;
  void* mFreeHead = nullptr;
  // The elements of the newest block that were never handed out: a block is not linked up
  // front, so its pages are touched only as its elements are used.
  char* mUnused = nullptr;
  char* mUnusedEnd = nullptr;
  std::vector<void*> mBlocks;
};

// The pools of one document reading: one per object size from 0 to KLargestPooledSize bytes,
// and one per power of two from 256 to KLargestListBlock bytes for the growing member and element
// lists of the nodes (`SAllocateListBlock`). Entering makes it current and remembers the set it
// replaced; leaving puts that one back and frees every block. The pools are made on their first
// allocation.
class TThrowAwayPoolSet {
public:
  static constexpr int32_t KLargestPooledSize = 144;
  static constexpr int32_t KLargestListBlock = 64 * 1024;
  // The list-block pools: 256, 512, ... KLargestListBlock bytes.
  static constexpr int32_t KListBlockPools = 9;

  TThrowAwayPoolSet() = default;
  ~TThrowAwayPoolSet();
  TThrowAwayPoolSet(const TThrowAwayPoolSet&) = delete;
  TThrowAwayPoolSet& operator=(const TThrowAwayPoolSet&) = delete;

  // The pool of the object size (at most KLargestPooledSize), made when missing.
  TThrowAwayPoolAllocatorFixedSize& PoolOfSize(size_t size);
  // The pool of the object size, or null when none was made yet.
  const TThrowAwayPoolAllocatorFixedSize* FindPool(size_t size) const;
  // The list-block pool of the index (block size 256 << index), made when missing.
  TThrowAwayPoolAllocatorFixedSize& ListBlockPool(int32_t index);

private:
  friend void SEnterPoolSet(TThrowAwayPoolSet* set);
  friend void SLeavePoolSet(TThrowAwayPoolSet* set);
  friend TThrowAwayPoolSet* SGetCurrentPoolSet();
  friend TThrowAwayPoolAllocatorFixedSize* SCurrentPoolOfSize(size_t size);

  // The current set (null outside every reading), read inline by every node's allocation.
  static inline TThrowAwayPoolSet* sCurrent = nullptr;

  TThrowAwayPoolAllocatorFixedSize* mPools[KLargestPooledSize + 1] = {};
  TThrowAwayPoolAllocatorFixedSize* mListBlockPools[KListBlockPools] = {};
  TThrowAwayPoolSet* mPrevious = nullptr;
};

// The current set's pool of the object size, or null when there is no current set, the size is
// above KLargestPooledSize or its pool was not made yet.
inline TThrowAwayPoolAllocatorFixedSize* SCurrentPoolOfSize(size_t size) {
  TThrowAwayPoolSet* const set = TThrowAwayPoolSet::sCurrent;
  if (set == nullptr || size > static_cast<size_t>(TThrowAwayPoolSet::KLargestPooledSize)) {
    return nullptr;
  }
  return set->mPools[size];
}

// Makes the set current, remembering the current one.
void SEnterPoolSet(TThrowAwayPoolSet* set);
// Makes the set's previous set current again, then frees the set's blocks.
void SLeavePoolSet(TThrowAwayPoolSet* set);
// The current pool set, or null outside every reading.
TThrowAwayPoolSet* SGetCurrentPoolSet();

// The slow paths of the two below: a pool still to be made, a large object, no current set.
void* SAllocateFromNewPool(size_t size);
void SFreeToNewPool(void* object, size_t size);

// An element of the current pool set's pool of that object size; above KLargestPooledSize, a block
// of the general allocator. Outside every pool set a fatal error (a tree node made outside a
// reading could not be freed safely).
inline void* SAllocateFromPool(size_t size) {
  TThrowAwayPoolAllocatorFixedSize* const pool = SCurrentPoolOfSize(size);
  return pool != nullptr ? pool->Allocate() : SAllocateFromNewPool(size);
}
// Gives the object back to the current pool set's pool of its size (or to the general allocator).
inline void SFreeToPool(void* object, size_t size) {
  TThrowAwayPoolAllocatorFixedSize* const pool = SCurrentPoolOfSize(size);
  if (pool != nullptr && object != nullptr) {
    pool->Free(object);
    return;
  }
  SFreeToNewPool(object, size);
}

// A block for a member or element list of the size: up to KLargestPooledSize bytes as
// SAllocateFromPool, above that up to KLargestListBlock bytes from the current set's pool of the
// next power of two, so that lists growing by doubling reuse the blocks that others outgrew;
// larger blocks come from the general allocator. Outside every pool set a fatal error.
void* SAllocateListBlock(size_t size);
// Gives a block of SAllocateListBlock back, with the same size.
void SFreeListBlock(void* block, size_t size);

// A base that gives a class the pool allocation: new and delete use the object's exact size.
class TPoolAllocated {
public:
  static void* operator new(size_t size) { return SAllocateFromPool(size); }
  static void operator delete(void* object, size_t size) { SFreeToPool(object, size); }
};

// Claims document reading for the calling thread for its lifetime; the claims of one thread nest.
// Documents are read by one thread at a time: besides the process-wide reading state, the objects
// read and the class registry share texts whose counts are not atomic (core/string.h). A claim
// made while another thread holds one is a programming error: an assertion, then a fatal stop.
class TDocumentReadingClaim {
public:
  TDocumentReadingClaim();
  ~TDocumentReadingClaim();
  TDocumentReadingClaim(const TDocumentReadingClaim&) = delete;
  TDocumentReadingClaim& operator=(const TDocumentReadingClaim&) = delete;
};

// Installs the current document device (not counted), object stream and no-after-read flag for
// its lifetime and puts the previous ones back when it ends, also by an exception.
class TCurrentDocumentScope {
public:
  TCurrentDocumentScope(AStreamDevice* device, AStream* objectStream, bool noAfterRead);
  ~TCurrentDocumentScope();
  TCurrentDocumentScope(const TCurrentDocumentScope&) = delete;
  TCurrentDocumentScope& operator=(const TCurrentDocumentScope&) = delete;

private:
  AStreamDevice* mSavedDevice;
  TPtr<AStream> mSavedStream;
  bool mSavedNoAfterRead;
};

// The scope of one document reading: claims reading for the thread, enters a new pool set, then
// installs the current document; its end undoes the current document, then leaves the pool set.
class TDocumentReadingScope {
public:
  TDocumentReadingScope(AStreamDevice* device, AStream* objectStream, bool noAfterRead);
  ~TDocumentReadingScope();
  TDocumentReadingScope(const TDocumentReadingScope&) = delete;
  TDocumentReadingScope& operator=(const TDocumentReadingScope&) = delete;

private:
  TDocumentReadingClaim mClaim;
  // Enters the pool set while the member initialisers run, before the current document.
  struct TEntered {
    explicit TEntered(TThrowAwayPoolSet& set) : mSet(set) { SEnterPoolSet(&set); }
    ~TEntered() { SLeavePoolSet(&mSet); }
    TThrowAwayPoolSet& mSet;
  };

  TThrowAwayPoolSet mPools;
  TEntered mEntered;
  TCurrentDocumentScope mCurrent;
};

// The current document device (null outside every reading).
AStreamDevice* SGetCurrentDocumentDevice();
// The current object stream: when there is none, a binary stream on the current document device,
// with its after-read calls off when the no-after-read flag is set, stored as the current one.
AStream* SGetObjectStream();
// The no-after-read flag of the current reading (set: after-read calls off).
bool SGetNoAfterRead();

// Throws "sErrorDocumentCorrupt" naming the current document device, with the message.
[[noreturn]] void SRaiseCorruptDocument(const TString& message);

// While set, the tree reader marks the lists it reads as released as their objects are built
// (`LAbstractListBase::MarkReleasedAsBuilt`): a document reading that builds its objects from the
// tree and then drops it sets it for its tree's reading (a `TScopedBoolRestore`); readings of
// trees that go to a caller clear it for their length.
bool& SListsReleasedAsBuiltFlag();
// Whether the lists read now are marked.
bool SAreListsReleasedAsBuilt();

// The skip-arrays flag: while set, the tree readers read arrays over and leave them out. It keeps
// its value across readings until changed.
void SSetSkipArrays();
void SClearSkipArrays();
bool SIsSkippingArrays();

// The classes that tree edits brought in (ChangeClass, AddMember, InsertElement): translation
// clears the set when it starts and asks it.
void STouchClass(const TClassId& type);
void SClearTouchedClasses();
bool SIsClassTouched(const TClassId& type);

} // namespace kestrix
