// The delaying hub's thread and sockets, on asio configured as the library configures it.
#include "tests/engine/sync/support/delayinghub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include "engine/sync/discoveryprotocol.h"
#include "engine/sync/discoverysockets.h"
#include "tests/support/networknamespace.h"

namespace kestrix {

// Runs a hub on one thread that polls non-blocking sockets, one group reader and one sender for
// each network namespace. An announcement read in one namespace is rewritten for every other one
// to name a relay there, and that relay is made on first sight. A request then enters the relay's
// front and leaves by its back to the responder, and the reply goes the opposite way to the last
// requester. Whatever is carried passes through Queue, which draws loss and delay, and leaves
// through SendDue. Callers touch only the atomic counters and the stop flag.
class TDelayingHub::TImpl {
public:
  TImpl(std::vector<int> spaces, simulatedway::TWay way, uint64_t seed)
      : mSpaceDescriptors(std::move(spaces)), mWay(way), mRandom(seed) {
    std::promise<void> listening;
    std::future<void> ready = listening.get_future();
    // The hub's own thread opens the sockets, so the switches between namespaces leave the
    // constructing thread where it was.
    mThread = std::thread([this, &listening] {
      Listen();
      listening.set_value();
      Run();
    });
    // Waits until every group reader is joined; an announcement sent before that would not be
    // seen.
    ready.wait();
  }
  ~TImpl() {
    // Run reads the flag once a round, so the join takes about one round. Datagrams still waiting
    // are discarded with the queue, not sent.
    mStop = true;
    mThread.join();
  }

  int64_t Carried() const { return mCarried.load(std::memory_order_relaxed); }
  int64_t Lost() const { return mLost.load(std::memory_order_relaxed); }
  int64_t Dropped() const { return mDropped.load(std::memory_order_relaxed); }

private:
  using TSocket = asio::ip::udp::socket;
  using TEndpoint = asio::ip::udp::endpoint;

  // A namespace's group reader and the socket the hub announces from there.
  struct TSpace {
    explicit TSpace(asio::io_context& context) : group(context), sender(context) {}
    TSocket group;
    TSocket sender;
  };
  // A responder of namespace `home` as the requesters of namespace `away` reach it: `front` in
  // `away`, `back` in `home`, and who asked last through it.
  struct TRelay {
    explicit TRelay(asio::io_context& context) : front(context), back(context) {}
    size_t home = 0;
    size_t away = 0;
    TEndpoint responder;
    TSocket front;
    TSocket back;
    TEndpoint requester;
  };
  // A datagram held until `due`. `from` points into a TSpace or TRelay on the heap; neither is
  // removed while the thread runs, so the pointer outlasts growth of the vectors.
  struct TWaiting {
    int64_t due;
    TSocket* from;
    TEndpoint to;
    std::vector<uint8_t> bytes;
  };

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static asio::ip::address_v4 Loopback() { return asio::ip::address_v4::loopback(); }

  // Opens a socket on the loopback of the namespace, on a port of the system's choice.
  void OpenInSpace(TSocket& socket, size_t space) {
    // A socket stays in the namespace its thread was in when it was opened, so the entry must come
    // first. Later reads and sends need no switch.
    test::EnterNetworkNamespace(mSpaceDescriptors[space]);
    socket.open(asio::ip::udp::v4());
    socket.bind({Loopback(), 0});
    socket.non_blocking(true);
  }

  void Listen() {
    const TEndpoint group = ToAsio(DiscoveryMulticastEndpoint());
    for (size_t space = 0; space < mSpaceDescriptors.size(); ++space) {
      TSpace& made = *mSpaces.emplace_back(std::make_unique<TSpace>(mContext));
      test::EnterNetworkNamespace(mSpaceDescriptors[space]);
      made.group.open(asio::ip::udp::v4());
      // Must precede the bind, so that the nodes of the namespace can listen on the same group
      // port beside the hub.
      made.group.set_option(asio::ip::udp::socket::reuse_address(true));
      made.group.bind({asio::ip::address_v4::any(), group.port()});
      made.group.set_option(asio::ip::multicast::join_group(group.address().to_v4(), Loopback()));
      made.group.non_blocking(true);
      OpenInSpace(made.sender, space);
      made.sender.set_option(asio::ip::multicast::outbound_interface(Loopback()));
      // The receivers are on the sending host, so they get the group's datagrams only when
      // multicast is looped back.
      made.sender.set_option(asio::ip::multicast::enable_loopback(true));
    }
  }

  // One clock reading serves the whole round: a datagram drawn with delay 0 is due at `now` and
  // leaves in the same round's SendDue. Relays are added only in ReadAnnouncements, so the loop
  // over mRelays below is not disturbed while it iterates.
  void Run() {
    while (!mStop) {
      const int64_t now = Now();
      for (size_t space = 0; space < mSpaces.size(); ++space)
        ReadAnnouncements(space, now);
      for (const std::unique_ptr<TRelay>& relay : mRelays) {
        // Notes the requester before its request is queued, so the address is there when the reply
        // arrives at the back.
        Carry(relay->front, now, [&](const TEndpoint& from) {
          relay->requester = from;
          return std::pair{&relay->back, relay->responder};
        });
        Carry(relay->back, now, [&](const TEndpoint&) {
          return std::pair{&relay->front, relay->requester};
        });
      }
      SendDue(now);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Reads the datagrams waiting on the socket and queues each where `route` sends it.
  template <typename TRoute> void Carry(TSocket& socket, int64_t now, TRoute route) {
    for (;;) {
      std::vector<uint8_t> bytes(discovery::KMaxMessageSize);
      TEndpoint from;
      std::error_code error;
      const size_t size = socket.receive_from(asio::buffer(bytes), from, 0, error);
      // An empty non-blocking socket reports an error too, and this is the usual end of the loop.
      if (error)
        return;
      bytes.resize(size);
      const auto [out, to] = route(from);
      Queue(now, out, to, std::move(bytes));
    }
  }

  // Takes the announcements the namespace's nodes sent and announces them in the others, each
  // with its responder's relay there; what reads as no announcement goes on as it is.
  void ReadAnnouncements(size_t space, int64_t now) {
    TSpace& here = *mSpaces[space];
    const TEndpoint own = here.sender.local_endpoint();
    for (;;) {
      std::vector<uint8_t> bytes(discovery::KMaxMessageSize);
      TEndpoint from;
      std::error_code error;
      const size_t size = here.group.receive_from(asio::buffer(bytes), from, 0, error);
      if (error)
        return;
      // The sender's own announcements come back to this reader. Carried on, they would pass from
      // namespace to namespace without end, each pass asking for new relays.
      if (from == own)
        continue;
      bytes.resize(size);
      const discovery::TReadResult read = discovery::ReadStateMessage(bytes);
      for (size_t away = 0; away < mSpaces.size(); ++away) {
        if (away == space)
          continue;
        // Each namespace gets a copy of its own, as each names a different relay.
        std::vector<uint8_t> carried = bytes;
        if (read.state) {
          TRelay* relay = RelayFor(
              space, away,
              {asio::ip::address_v4(read.state->payload.address), read.state->payload.port});
          if (!relay) {
            mDropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          discovery::TAnnouncementPayload payload = read.state->payload;
          payload.address = Loopback().to_uint();
          payload.port = relay->front.local_endpoint().port();
          // Gives the writer the largest room a message may need, then cuts the buffer to the
          // length written.
          carried.resize(discovery::KMaxMessageSize);
          carried.resize(static_cast<size_t>(
              discovery::WriteStateMessage(read.state->nodeId, read.state->ttl,
                                           discovery::KStateAnnouncement, payload, carried.data()) -
              carried.data()));
        }
        Queue(now, &mSpaces[away]->sender, ToAsio(DiscoveryMulticastEndpoint()),
              std::move(carried));
      }
    }
  }

  // The relay of the responder of namespace `home` in namespace `away`, made when new; null when
  // the hub holds as many as it may.
  TRelay* RelayFor(size_t home, size_t away, const TEndpoint& responder) {
    // Nodes announce again and again, so the usual case is a relay already made. A responder in
    // namespace 0 of three has two relays, one with away 1 and one with away 2.
    for (const std::unique_ptr<TRelay>& relay : mRelays) {
      if (relay->home == home && relay->away == away && relay->responder == responder)
        return relay.get();
    }
    if (mRelays.size() == KMaxRelays)
      return nullptr;
    auto relay = std::make_unique<TRelay>(mContext);
    relay->home = home;
    relay->away = away;
    relay->responder = responder;
    OpenInSpace(relay->front, away);
    OpenInSpace(relay->back, home);
    return mRelays.emplace_back(std::move(relay)).get();
  }

  // Loss is drawn before the queue's room is checked, so a datagram counts as lost or as dropped,
  // not both. One read at 1000 with a drawn delay of 20000 is due at 21000.
  void Queue(int64_t now, TSocket* from, const TEndpoint& to, std::vector<uint8_t> bytes) {
    if (simulatedway::Lost(mWay, mRandom)) {
      mLost.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (mWaiting.size() == KMaxWaiting) {
      mDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    mWaiting.push_back({now + simulatedway::Delay(mWay, mRandom), from, to, std::move(bytes)});
  }

  void SendDue(int64_t now) {
    // The queue is in order of reading, not of due time, so all of it is scanned. The predicate
    // runs once for each element, so sending from inside it sends each due datagram once.
    std::erase_if(mWaiting, [&](const TWaiting& waiting) {
      if (waiting.due > now)
        return false;
      std::error_code error;
      waiting.from->send_to(asio::buffer(waiting.bytes), waiting.to, 0, error);
      mCarried.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
  }

  std::vector<int> mSpaceDescriptors;
  simulatedway::TWay mWay;
  std::mt19937_64 mRandom;
  // Never run; it only serves to make the sockets. Declared before the spaces and relays so that
  // it is destroyed after their sockets.
  asio::io_context mContext;
  std::vector<std::unique_ptr<TSpace>> mSpaces;
  std::vector<std::unique_ptr<TRelay>> mRelays;
  std::vector<TWaiting> mWaiting;
  std::atomic<int64_t> mCarried{0};
  std::atomic<int64_t> mLost{0};
  std::atomic<int64_t> mDropped{0};
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

TDelayingHub::TDelayingHub(std::vector<int> spaces, simulatedway::TWay way, uint64_t seed)
    : mImpl(std::make_unique<TImpl>(std::move(spaces), way, seed)) {}

// Defined here, where TImpl is complete, as the unique_ptr needs to delete it.
TDelayingHub::~TDelayingHub() = default;

int64_t TDelayingHub::Carried() const {
  return mImpl->Carried();
}

int64_t TDelayingHub::Lost() const {
  return mImpl->Lost();
}

int64_t TDelayingHub::Dropped() const {
  return mImpl->Dropped();
}

} // namespace kestrix
