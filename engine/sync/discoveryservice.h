// The sending half of the tempo-sync discovery: the network thread (`TDiscoveryIoService`), and
// the node's announcement on every network interface (`TDiscoveryService`, one
// `TDiscoveryInterface` per interface with its `TDiscoveryResponder` and `TDiscoveryBroadcaster`).
//
//   TDiscoveryIoService io;                               // starts the network thread
//   TDiscoveryService service(io.Context(), KDefaultTtl, KDefaultTtlRatio);
//   asio::post(io.Context(), [&] {
//     service.SetInterfaces({asio::ip::make_address("192.168.1.20")});
//     service.SetAnnouncedState(node, session, timeline, transform);
//   });
//
// A broadcaster sends its state at once when its last send is 50 ms or more ago, else at the 50 ms
// mark, and then every period (ttl x 1000 / ratio ms) while its timer runs. Its socket is bound to
// the interface's IPv4 address and sends through that interface (IP_MULTICAST_IF) with a multicast
// TTL of 1, so announcements never leave the link, and loop back to receivers on the same host.
//
// Thread-safety: everything but the I/O service's own Post/Stop runs on the network thread, one
// task at a time. Lifetime: the service and its interfaces are destroyed on the network thread or
// after it stopped; the I/O service outlives them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

// Host time to network time: network = llround(host x slope) + intercept. Starts as the identity.
struct TNetworkTimeTransform {
  double slope = 1.0;
  int64_t intercept = 0;

  int64_t HostToNetwork(int64_t host) const;
  int64_t NetworkToHost(int64_t network) const;

  friend bool operator==(const TNetworkTimeTransform&, const TNetworkTimeTransform&) = default;
};

// Lifetime of an announced state in seconds, and how many announcements it spans: one every
// 5000 / 20 = 250 ms.
inline constexpr uint8_t KDefaultTtl = 5;
inline constexpr uint8_t KDefaultTtlRatio = 20;
// No two announcements of one broadcaster are closer than this.
inline constexpr int64_t KMinBroadcastSpacingMs = 50;

// The log channel of the tempo sync's failures.
inline constexpr char KInternalErrorChannel[] = "Internal Error";

// Logs a failure on "Internal Error" the first time its kind (its exception type) is seen, with
// where it happened and its text; a UdpSendException also names the interface. One thread at a
// time.
class TFailureLog {
public:
  void Report(const char* where, const std::exception& failure);
  void ReportUnknown(const char* where);

private:
  void Write(const std::string& kind, const char* where, const std::string& text);

  std::set<std::string> mKinds;
};

// The I/O service and its thread (the network thread). Tasks and timer completions run there in
// posting order. An exception that escapes a task or a timer handler would end the loop for good;
// the thread catches it, logs it on "Internal Error" the first time its kind is seen, and runs the
// loop again. Stop (or the destructor) ends the thread; tasks not yet run are dropped.
class TDiscoveryIoService {
public:
  TDiscoveryIoService();
  ~TDiscoveryIoService();
  TDiscoveryIoService(const TDiscoveryIoService&) = delete;
  TDiscoveryIoService& operator=(const TDiscoveryIoService&) = delete;

  asio::io_context& Context() { return mContext; }
  // Stops the loop and joins the thread; later calls do nothing. Not on the network thread.
  void Stop();

private:
  void Run();

  asio::io_context mContext;
  asio::executor_work_guard<asio::io_context::executor_type> mWork;
  TFailureLog mFailures; // network thread only
  std::thread mThread;
};

// The per-interface component that holds the node's session id and network-time transform; its
// socket (bound to the interface address, ephemeral port) is the endpoint announcements name.
class TDiscoveryResponder {
public:
  TDiscoveryResponder(asio::io_context& context, const asio::ip::address& address);

  // Stores the session id and transform.
  void SetState(const TNodeId& sessionId, const TNetworkTimeTransform& transform);
  // The socket's local endpoint; the system error "local_endpoint: ..." when it cannot be read.
  asio::ip::udp::endpoint LocalEndpoint() const { return mSocket.local_endpoint(); }

private:
  asio::ip::udp::socket mSocket;
  TNodeId mSessionId{};
  TNetworkTimeTransform mTransform;
};

// Announces one state on one interface: at once, at the 50 ms mark, then every period.
class TDiscoveryBroadcaster : public std::enable_shared_from_this<TDiscoveryBroadcaster> {
public:
  // Opens the sending socket on the interface's address; ratio 0 raises std::invalid_argument.
  TDiscoveryBroadcaster(asio::io_context& context, const asio::ip::address& address, uint8_t ttl,
                        uint8_t ttlRatio);

  // Copies the state and schedules its broadcast; a failed immediate send (std::runtime_error,
  // UdpSendException among them) is dropped: the re-armed timer tries again.
  void SetState(const TAnnouncedState& state);
  // Arms the timer for the next send and sends now when the last send is 50 ms or more ago.
  void ScheduleBroadcast();
  // Sends the state to the target; updates the last-send time only when the send worked.
  void SendState(uint8_t messageType, const asio::ip::udp::endpoint& target);

private:
  static int64_t NowTicks();

  asio::ip::udp::socket mSocket;
  asio::steady_timer mTimer;
  TAnnouncedState mState;
  bool mHasSent = false;
  int64_t mLastSendTicks = 0; // 100 ns ticks of the steady clock
  uint8_t mTtl;
  uint8_t mTtlRatio;
};

// One network interface: its responder and its broadcaster.
class TDiscoveryInterface {
public:
  TDiscoveryInterface(asio::io_context& context, const asio::ip::address& address, uint8_t ttl,
                      uint8_t ttlRatio);
  ~TDiscoveryInterface();
  TDiscoveryInterface(const TDiscoveryInterface&) = delete;
  TDiscoveryInterface& operator=(const TDiscoveryInterface&) = delete;

  // Hands session id and transform to the responder (posted) and the announced state, with the
  // responder's endpoint, to the broadcaster. A responder endpoint that cannot be read raises
  // "local_endpoint: ..." and leaves the interface's state as it was.
  void SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId, const TTimeline& timeline,
                         const TNetworkTimeTransform& transform);

private:
  asio::io_context& mContext;
  std::shared_ptr<TDiscoveryResponder> mResponder;
  std::shared_ptr<TDiscoveryBroadcaster> mBroadcaster;
};

// The node's current state and its interfaces, keyed by address and visited in key order.
class TDiscoveryService {
public:
  // Ratio 0 raises std::invalid_argument (the period divides by it).
  TDiscoveryService(asio::io_context& context, uint8_t ttl, uint8_t ttlRatio);

  // Makes the interfaces of the given addresses, keeps those already there and drops the others;
  // an address whose sockets cannot be opened is logged on "Internal Error" and left out.
  void SetInterfaces(const std::vector<asio::ip::address>& addresses);
  // Stores the state and hands it to every interface in key order; an interface that fails is
  // logged on "Internal Error" and the others still get the state.
  void SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId, const TTimeline& timeline,
                         const TNetworkTimeTransform& transform);

private:
  asio::io_context& mContext;
  uint8_t mTtl;
  uint8_t mTtlRatio;
  TNodeId mNodeId{};
  TNodeId mSessionId{};
  TTimeline mTimeline;
  TNetworkTimeTransform mTransform;
  bool mHasState = false;
  TFailureLog mFailures;
  std::map<asio::ip::address, std::unique_ptr<TDiscoveryInterface>> mInterfaces;
};

// The IPv4 addresses of the machine's up, multicast-capable interfaces (loopback included).
std::vector<asio::ip::address> MachineInterfaceAddresses();

} // namespace kestrix
