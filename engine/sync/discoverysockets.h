// Private to engine/sync (its own files and tests; never included by the engine): the asio side
// of the discovery service. The I/O service's context (`TDiscoveryIoParts`), the send of
// a state announcement on a socket, and the per-interface components: the responder
// (`TDiscoveryResponder`), the broadcaster (`TDiscoveryBroadcaster`), the group reader
// (`TDiscoveryGroupReader`) and the interface that holds them (`TDiscoveryInterface`). The public
// headers speak of addresses and endpoints as plain values (`TIpv4Address`, `TIpv4Endpoint`);
// these files turn them into asio's.
//
//   TDiscoveryIoService io;
//   asio::io_context& context = io.Parts().context;
//   TDiscoveryInterface interface(context, address, KDefaultTtl, KDefaultTtlRatio, &failures);
//
// Thread-safety: everything here runs on the network thread, one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/sync/discoverydatagrams.h"
#include "engine/sync/discoveryprotocol.h"
#include "engine/sync/failurelog.h"

namespace kestrix {

// The I/O service's asio context, kept running by its work guard until Stop.
struct TDiscoveryIoParts {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

inline asio::ip::address_v4 ToAsio(TIpv4Address address) {
  return asio::ip::address_v4(address.value);
}

inline asio::ip::udp::endpoint ToAsio(const TIpv4Endpoint& endpoint) {
  return {ToAsio(endpoint.address), endpoint.port};
}

// An IPv4 endpoint's address and port; an IPv6 one raises asio::ip::bad_address_cast.
inline TIpv4Endpoint FromAsio(const asio::ip::udp::endpoint& endpoint) {
  return {{endpoint.address().to_v4().to_uint()}, endpoint.port()};
}

// The place the failure log names for an interface.
inline std::string InterfaceWhere(TIpv4Address address) {
  return "interface " + address.ToString();
}

// The announcement period divides by the ttl ratio.
inline void RefuseZeroRatio(uint8_t ttlRatio) {
  if (ttlRatio == 0)
    throw std::invalid_argument("tempo-sync ttl ratio 0");
}

namespace discovery {

// Writes the state's message and sends exactly its bytes with one send_to. A failed send raises
// UdpSendException with the socket's local address; a socket whose local endpoint cannot be read
// raises the system error "local_endpoint: ..." instead.
void SendStateMessage(asio::ip::udp::socket& socket, const TNodeId& nodeId, uint8_t ttl,
                      uint8_t messageType, const TAnnouncedState& state,
                      const TIpv4Endpoint& target);

} // namespace discovery

// The per-interface component that holds the node's session id and network-time transform; its
// socket (bound to the interface address, ephemeral port) is the endpoint announcements name, and
// answers time requests.
class TDiscoveryResponder : public std::enable_shared_from_this<TDiscoveryResponder> {
public:
  TDiscoveryResponder(asio::io_context& context, TIpv4Address address);

  // Stores the node id, session id and transform that replies carry.
  void SetState(const TNodeId& nodeId, const TNodeId& sessionId,
                const TNetworkTimeTransform& transform);
  // The socket's local endpoint; the system error "local_endpoint: ..." when it cannot be read.
  TIpv4Endpoint LocalEndpoint() const { return FromAsio(mSocket.local_endpoint()); }
  // Starts answering requests and handing replies to the service's receiver.
  void StartAnswering(IDiscoveryDatagrams& service);
  // Sends a time request carrying `hostTime` to a peer's responder.
  void SendTimeRequest(const TIpv4Endpoint& target, const TNodeId& nodeId, int64_t hostTime);
  // Replies to the request just received with the node's network time and session.
  void Answer(const discovery::TTimeMessage& request);

private:
  void Receive();

  asio::ip::udp::socket mSocket;
  TNodeId mNodeId{};
  TNodeId mSessionId{};
  TNetworkTimeTransform mTransform;
  IDiscoveryDatagrams* mService = nullptr;
  asio::ip::udp::endpoint mSender;
  std::array<uint8_t, discovery::KMaxMessageSize + 1> mBuffer{};
};

// Reads the group's announcements on one interface: a socket bound to the group's address and
// port (shared with the other readers of the host), joined to the group on the interface, that
// hears no other socket's memberships.
class TDiscoveryGroupReader : public std::enable_shared_from_this<TDiscoveryGroupReader> {
public:
  // Opens and joins.
  TDiscoveryGroupReader(asio::io_context& context, TIpv4Address address);

  // Starts reading and handing what it reads to the service.
  void Start(IDiscoveryDatagrams& service);

private:
  void Receive();

  asio::ip::udp::socket mSocket;
  TIpv4Address mAddress;
  IDiscoveryDatagrams* mService = nullptr;
  asio::ip::udp::endpoint mSender;
  std::array<uint8_t, discovery::KMaxMessageSize + 1> mBuffer{};
};

// Announces one state on one interface: at once, at the 50 ms mark, then every period; a failing
// interface backs off.
class TDiscoveryBroadcaster : public std::enable_shared_from_this<TDiscoveryBroadcaster> {
public:
  // Opens the sending socket on the interface's address; ratio 0 raises std::invalid_argument.
  // Failed timer-driven sends go to `failures` (none: they propagate to the network thread).
  TDiscoveryBroadcaster(asio::io_context& context, TIpv4Address address, uint8_t ttl,
                        uint8_t ttlRatio, TFailureLog* failures = nullptr);

  // Copies the state and schedules its broadcast; a failed immediate send (std::runtime_error,
  // UdpSendException among them) is dropped: the re-armed timer tries again. The state it already
  // announces changes nothing (a new network-time transform reaches the responder alone).
  void SetState(const TAnnouncedState& state);
  // Arms the timer for the next send and sends now when the last send is 50 ms or more ago.
  void ScheduleBroadcast();
  // Sends the state to the target; updates the last-send time only when the send worked.
  void SendState(uint8_t messageType, const TIpv4Endpoint& target);
  // How many sends failed in a row.
  int32_t FailuresInARow() const { return mFailuresInARow; }

  // Back-off: after this many failures in a row the wait stops growing (2^5 = 32 periods).
  static constexpr int32_t KMaxBackOffDoublings = 5;

private:
  static int64_t NowTicks();
  void OnTimer();

  asio::ip::udp::socket mSocket;
  asio::steady_timer mTimer;
  TAnnouncedState mState;
  bool mHasState = false;
  bool mHasSent = false;
  int64_t mLastSendTicks = 0; // 100 ns ticks of the steady clock
  uint8_t mTtl;
  uint8_t mTtlRatio;
  TFailureLog* mFailures;
  std::string mWhere;
  int32_t mFailuresInARow = 0;
};

// One network interface: its responder, its broadcaster and, when the service receives, its group
// reader.
class TDiscoveryInterface {
public:
  TDiscoveryInterface(asio::io_context& context, TIpv4Address address, uint8_t ttl,
                      uint8_t ttlRatio, TFailureLog* failures = nullptr);
  TDiscoveryInterface(const TDiscoveryInterface&) = delete;
  TDiscoveryInterface& operator=(const TDiscoveryInterface&) = delete;

  // Hands session id and transform to the responder (posted) and the announced state, with the
  // responder's endpoint, to the broadcaster. A responder endpoint that cannot be read raises
  // "local_endpoint: ..." and leaves the interface's state as it was.
  void SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId, const TTimeline& timeline,
                         const TNetworkTimeTransform& transform);
  // Starts answering time requests and reading the group.
  void StartReceiving(IDiscoveryDatagrams& service);
  TDiscoveryResponder& Responder() { return *mResponder; }

private:
  asio::io_context& mContext;
  TIpv4Address mAddress;
  std::shared_ptr<TDiscoveryResponder> mResponder;
  std::shared_ptr<TDiscoveryBroadcaster> mBroadcaster;
  std::shared_ptr<TDiscoveryGroupReader> mGroupReader;
};

} // namespace kestrix
