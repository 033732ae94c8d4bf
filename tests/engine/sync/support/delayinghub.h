// A delaying hub in user space for the tests on real sockets: nodes run in network namespaces of
// their own, each with only its loopback up, so that nothing passes between them but what the hub
// carries. The hub reads each namespace's announcements on its loopback and announces them in the
// others with the responder's endpoint replaced by one of its own there (a relay); a time request
// to a relay goes on to the responder, and the reply back to the requester. Every datagram it
// carries waits a delay drawn as the way says (normal delays clamped at 0, say) and is lost at the
// way's rate; delays drawn one by one reorder datagrams. What it holds is bounded: a full queue
// drops the datagram, as a full access point does.
//
//   const std::vector<int> spaces = {test::EnterNewNetworkNamespace(), ...};
//   TDelayingHub hub(spaces, simulatedway::Normal(20000, 10000));
//   test::EnterNetworkNamespace(spaces[0]);   // a controller made now answers through the hub
//
// Threads: the hub runs on a thread of its own, which moves between the namespaces to open its
// sockets; the constructor returns once it listens in every namespace. Ownership: the caller keeps
// the namespaces' descriptors open while the hub lives; the destructor stops and joins the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/engine/sync/simulatedway.h"

namespace kestrix {

class TDelayingHub {
public:
  // The most datagrams waiting at once, and the most relays (one per namespace and responder).
  static constexpr size_t KMaxWaiting = 4096;
  static constexpr size_t KMaxRelays = 64;

  TDelayingHub(std::vector<int> spaces, simulatedway::TWay way, uint64_t seed = 7);
  ~TDelayingHub();
  TDelayingHub(const TDelayingHub&) = delete;
  TDelayingHub& operator=(const TDelayingHub&) = delete;

  // Any thread: how many datagrams the hub carried, lost on purpose, and dropped as its queue or
  // its relays were full.
  int64_t Carried() const;
  int64_t Lost() const;
  int64_t Dropped() const;

private:
  class TImpl;
  std::unique_ptr<TImpl> mImpl;
};

} // namespace kestrix
