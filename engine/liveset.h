// `TLiveSet`: the addresses of the live objects of one class in this process. Thread messages name
// engine objects by address and the queues lie in memory that another process can write, so a
// handler acts only on an address found in the set of its class.
//
//   TLiveSet& Live() { static auto* const live = new TLiveSet; return *live; }
//   Live().Add(this);                       // constructor; Remove in the destructor
//   if (Live().Contains(address)) ...       // a message handler
//
// Thread-safety: any thread (one lock). Lifetime: kept by a function-local static for the process.
#pragma once

#include <mutex>
#include <unordered_set>

namespace kestrix {

class TLiveSet {
public:
  void Add(const void* address) {
    std::lock_guard guard(mLock);
    mAddresses.insert(address);
  }
  void Remove(const void* address) {
    std::lock_guard guard(mLock);
    mAddresses.erase(address);
  }
  // False for null.
  bool Contains(const void* address) {
    std::lock_guard guard(mLock);
    return address && mAddresses.contains(address);
  }

private:
  std::mutex mLock;
  std::unordered_set<const void*> mAddresses;
};

} // namespace kestrix
