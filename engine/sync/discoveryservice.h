// The tempo-sync discovery on the network: the network thread (`TDiscoveryIoService`), and the
// node's presence on every network interface (`TDiscoveryService`, one `TDiscoveryInterface` per
// interface with its `TDiscoveryResponder`, `TDiscoveryBroadcaster` and `TDiscoveryGroupReader`;
// those are the library's own, engine/sync/discoverysockets.h).
//
//   TDiscoveryIoService io;                               // starts the network thread
//   TDiscoveryService service(io, KDefaultTtl, KDefaultTtlRatio, &receiver, clock);
//   io.Post([&] {
//     service.SetInterfaces({*TIpv4Address::Parse("192.168.1.20")});
//     service.SetAnnouncedState(node, session, timeline, transform);
//   });
//
// A broadcaster sends its state at once when its last send is 50 ms or more ago, else at the 50 ms
// mark, and then every period (ttl x 1000 / ratio ms) while its timer runs. Its socket is bound to
// the interface's IPv4 address and sends through that interface (IP_MULTICAST_IF) with a multicast
// TTL of 1, so announcements never leave the link, and loop back to receivers on the same host.
// A broadcaster whose sends keep failing is reported and retried less and less often (twice the
// period after each failure in a row, up to 32 periods), and every period again once a send works.
//
// Receiving: the group reader of an interface joins the group on it and reads every datagram with
// the strict reader; what it refuses is counted and logged (on the refused-input channel, not as
// an internal error), the node's own announcements are
// skipped, and the rest goes to the service's receiver. The responder answers time requests on its
// socket (the endpoint the announcements name) with its network time, and hands the replies to
// the node's own requests to the receiver.
//
// Thread-safety: everything but the I/O service's own Post/Stop runs on the network thread, one
// task at a time. Lifetime: the service and its interfaces are destroyed on the network thread or
// after it stopped; the I/O service outlives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/sync/discoverydatagrams.h"
#include "engine/sync/discoveryprotocol.h"
#include "engine/sync/failurelog.h"

namespace kestrix {

// What the service hands on of what it receives; called on the network thread.
class IDiscoveryReceiver {
public:
  virtual ~IDiscoveryReceiver() = default;
  // An announcement of another node, read on the interface of the IPv4 address (host order).
  virtual void OnAnnouncement(const discovery::TReceivedState& state,
                              uint32_t interfaceAddress) = 0;
  // A reply to one of this node's time requests, received at host time `receivedAt`.
  virtual void OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) = 0;
  // What the node's replies claim of its network time: how far it may be off its session's (0 for
  // a node whose network time is the session's own) and the node whose time it rests on.
  virtual discovery::TTimeClaim TimeClaim() const = 0;
};

// Reads the host clock in microseconds.
using THostClock = std::function<int64_t()>;

// The asio parts of the I/O service, defined where the library's own files see them
// (discoverysockets.h).
struct TDiscoveryIoParts;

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

  // Any thread: runs the task on the network thread, after the tasks posted before it.
  void Post(std::function<void()> task);
  // Stops the loop and joins the thread; later calls do nothing. Not on the network thread.
  void Stop();
  TDiscoveryIoParts& Parts() { return *mParts; }

private:
  void Run();

  std::unique_ptr<TDiscoveryIoParts> mParts;
  TFailureLog mFailures; // network thread only
  std::thread mThread;
};

class TDiscoveryInterface;
class TDiscoveryResponder;

// The node's current state and its interfaces, keyed by address and visited in key order.
// The sockets of its interfaces hand what they read to it through IDiscoveryDatagrams.
class TDiscoveryService final : public IDiscoveryDatagrams {
public:
  // Ratio 0 raises std::invalid_argument (the period divides by it). Without a receiver nothing is
  // read: the service only announces.
  TDiscoveryService(TDiscoveryIoService& io, uint8_t ttl, uint8_t ttlRatio,
                    IDiscoveryReceiver* receiver = nullptr, THostClock clock = nullptr);
  ~TDiscoveryService();
  TDiscoveryService(const TDiscoveryService&) = delete;
  TDiscoveryService& operator=(const TDiscoveryService&) = delete;

  // Makes the interfaces of the given addresses, keeps those already there and drops the others.
  // The unspecified address and multicast addresses are refused as interfaces, and an address
  // whose sockets cannot be opened is left out; both are logged on "Internal Error".
  void SetInterfaces(const std::vector<TIpv4Address>& addresses);
  // Stores the state and hands it to every interface in key order; an interface that fails is
  // logged on "Internal Error" and the others still get the state.
  void SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId, const TTimeline& timeline,
                         const TNetworkTimeTransform& transform);
  // Sends a time request from the interface of `interfaceAddress` (IPv4, host order) to a peer's
  // responder; false when the node has no such interface or the send failed (logged).
  bool SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target, int64_t hostTime);
  // The addresses of the interfaces, in key order.
  std::vector<TIpv4Address> InterfaceAddresses() const;

  // Called by the group readers and responders on the network thread.
  void OnDatagram(std::span<const uint8_t> datagram, uint32_t interfaceAddress) override;
  void OnTimeDatagram(std::span<const uint8_t> datagram, TDiscoveryResponder& responder) override;
  // Logs a failure of an interface's reading (counted per place and kind).
  void ReportReceiveFailure(const std::string& where, const std::error_code& error) override;
  int64_t HostNow() const override { return mClock(); }
  discovery::TTimeClaim TimeClaim() const override {
    return mReceiver ? mReceiver->TimeClaim() : discovery::TTimeClaim{};
  }
  // Any thread: how many received datagrams were refused.
  int64_t RefusedDatagrams() const { return mRefused.load(std::memory_order_relaxed); }
  TFailureLog& Failures() { return mFailures; }

private:
  void Refuse(uint32_t interfaceAddress, const std::string& reason);

  TDiscoveryIoService& mIo;
  uint8_t mTtl;
  uint8_t mTtlRatio;
  IDiscoveryReceiver* mReceiver;
  THostClock mClock;
  std::atomic<int64_t> mRefused{0};
  TNodeId mNodeId{};
  TNodeId mSessionId{};
  TTimeline mTimeline;
  TNetworkTimeTransform mTransform;
  bool mHasState = false;
  TFailureLog mFailures;
  TFailureLog mRefusedInput{KRefusedInputChannel};
  std::map<TIpv4Address, std::unique_ptr<TDiscoveryInterface>> mInterfaces;
};

// The IPv4 addresses of the machine's up, multicast-capable interfaces (loopback included).
std::vector<TIpv4Address> MachineInterfaceAddresses();

} // namespace kestrix
