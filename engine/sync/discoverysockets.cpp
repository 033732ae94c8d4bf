// The per-interface sockets of the discovery service: the send of an announcement, the broadcast
// schedule with its back-off, and the reading of the group and of the responder's sockets.
#include "engine/sync/discoverysockets.h"

#include <netinet/in.h>

#include <chrono>
#include <span>

#include <asio/detail/socket_option.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

namespace kestrix {

namespace {

// Opens the UDP sockets of one interface and runs their work as callbacks on the asio context. A
// receive handler passes its datagram or error to the service and then starts the next receive;
// the broadcaster's timer handler re-arms the timer and sends. Pending callbacks hold weak
// pointers, so the components must be owned by a shared_ptr, and they can be dropped while a
// callback is still queued. The service given to StartAnswering or Start is kept as a plain
// pointer and must outlive them.
constexpr int64_t KTicksPerMillisecond = 10000; // 100 ns timer-clock ticks

// Off: a socket hears only the groups it joined itself, on the interfaces it joined them on.
using TMulticastAll = asio::detail::socket_option::boolean<IPPROTO_IP, IP_MULTICAST_ALL>;

// Receives the next datagram into the buffer and hands it (or the error) to `handle`, which
// receives again, as long as the owner lives and its socket is open.
template <typename TOwner, typename THandle>
void ReceiveNext(asio::ip::udp::socket& socket, std::span<uint8_t> buffer,
                 asio::ip::udp::endpoint& sender, std::weak_ptr<TOwner> owner, THandle handle) {
  // The buffer and sender are members of the owner and must stay valid until the receive
  // completes. Destroying the owner closes its socket, which completes the receive with
  // operation_aborted.
  socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                            [owner, handle](const std::error_code& error, size_t size) {
                              // The locked pointer keeps the owner alive through `handle`, even if
                              // the service drops the interface meanwhile.
                              const auto self = owner.lock();
                              if (self && error != asio::error::operation_aborted)
                                handle(*self, error, size);
                            });
}

// A socket bound to the interface's address on an ephemeral port.
asio::ip::udp::socket OpenBoundSocket(asio::io_context& context, TIpv4Address address) {
  asio::ip::udp::socket socket(context, asio::ip::udp::v4());
  socket.bind({ToAsio(address), 0});
  return socket;
}

} // namespace

namespace discovery {

void SendStateMessage(asio::ip::udp::socket& socket, const TNodeId& nodeId, uint8_t ttl,
                      uint8_t messageType, const TAnnouncedState& state,
                      const TIpv4Endpoint& target) {
  std::array<uint8_t, KMaxMessageSize> buffer;
  // Written outside the try block, so an error in building the message is not reported as a failed
  // send.
  const uint8_t* end =
      WriteStateMessage(nodeId, ttl, messageType, MakeAnnouncementPayload(state), buffer.data());
  try {
    socket.send_to(asio::buffer(buffer.data(), static_cast<size_t>(end - buffer.data())),
                   ToAsio(target));
  } catch (const std::runtime_error& failure) {
    throw UdpSendException(failure.what(), FromAsio(socket.local_endpoint()).address);
  }
}

} // namespace discovery

TDiscoveryResponder::TDiscoveryResponder(asio::io_context& context, TIpv4Address address)
    : mSocket(OpenBoundSocket(context, address)) {}

void TDiscoveryResponder::SetState(const TNodeId& nodeId, const TNodeId& sessionId,
                                   const TNetworkTimeTransform& transform) {
  mNodeId = nodeId;
  mSessionId = sessionId;
  mTransform = transform;
}

void TDiscoveryResponder::StartAnswering(IDiscoveryDatagrams& service) {
  // Set before the first receive, because the handler uses mService without a check.
  mService = &service;
  Receive();
}

void TDiscoveryResponder::Receive() {
  // The buffer holds one byte more than KMaxMessageSize, so an oversized datagram arrives with a
  // size above the limit instead of being cut to one that looks full.
  ReceiveNext(mSocket, mBuffer, mSender, weak_from_this(),
              [](TDiscoveryResponder& self, const std::error_code& error, size_t size) {
                if (error)
                  self.mService->ReportReceiveFailure("responder", error);
                else
                  self.mService->OnTimeDatagram({self.mBuffer.data(), size}, self);
                // Reading goes on after an error too. An exception from the calls above would skip
                // this line and end the reading, as nothing else starts the next receive.
                self.Receive();
              });
}

void TDiscoveryResponder::SendTimeRequest(const TIpv4Endpoint& target, const TNodeId& nodeId,
                                          int64_t hostTime) {
  std::array<uint8_t, discovery::KMaxMessageSize> message;
  const discovery::TTimeMessage request{nodeId, discovery::KTimeRequest, hostTime, 0, {}};
  const uint8_t* end = discovery::WriteTimeMessage(request, message.data());
  mSocket.send_to(asio::buffer(message.data(), static_cast<size_t>(end - message.data())),
                  ToAsio(target));
}

// Must run inside the receive handler of the request: mSender is the requester's endpoint until
// the next receive overwrites it. The host clock is read while the reply is built, so the network
// time is that of the answer.
void TDiscoveryResponder::Answer(const discovery::TTimeMessage& request) {
  std::array<uint8_t, discovery::KMaxMessageSize> message;
  const discovery::TTimeMessage reply =
      discovery::TimeReply(request, mNodeId, mSessionId,
                           mTransform.HostToNetwork(mService->HostNow()), mService->TimeClaim());
  const uint8_t* end = discovery::WriteTimeMessage(reply, message.data());
  std::error_code error;
  // The overload with an error code does not throw, so a failed reply is logged and the handler
  // still reaches its next Receive.
  mSocket.send_to(asio::buffer(message.data(), static_cast<size_t>(end - message.data())), mSender,
                  0, error);
  if (error)
    mService->ReportReceiveFailure("responder reply", error);
}

TDiscoveryGroupReader::TDiscoveryGroupReader(asio::io_context& context, TIpv4Address address)
    : mSocket(context, asio::ip::udp::v4()), mAddress(address) {
  const asio::ip::udp::endpoint group = ToAsio(DiscoveryMulticastEndpoint());
  // Has to be set before bind, or a second reader on the same group port would fail to bind.
  mSocket.set_option(asio::ip::udp::socket::reuse_address(true));
  // With this option on, the Linux default, the socket would also get group datagrams from
  // interfaces that other sockets joined, and they would be credited to mAddress.
  mSocket.set_option(TMulticastAll(false));
  mSocket.bind(group);
  mSocket.set_option(asio::ip::multicast::join_group(group.address().to_v4(), ToAsio(address)));
}

void TDiscoveryGroupReader::Start(IDiscoveryDatagrams& service) {
  mService = &service;
  Receive();
}

void TDiscoveryGroupReader::Receive() {
  ReceiveNext(mSocket, mBuffer, mSender, weak_from_this(),
              [](TDiscoveryGroupReader& self, const std::error_code& error, size_t size) {
                if (error)
                  self.mService->ReportReceiveFailure(InterfaceWhere(self.mAddress), error);
                else
                  self.mService->OnDatagram({self.mBuffer.data(), size}, self.mAddress.value);
                self.Receive();
              });
}

TDiscoveryBroadcaster::TDiscoveryBroadcaster(asio::io_context& context, TIpv4Address address,
                                             uint8_t ttl, uint8_t ttlRatio, TFailureLog* failures)
    : mSocket(OpenBoundSocket(context, address)), mTimer(context), mTtl(ttl), mTtlRatio(ttlRatio),
      mFailures(failures), mWhere(InterfaceWhere(address)) {
  RefuseZeroRatio(ttlRatio);
  mSocket.set_option(asio::ip::multicast::outbound_interface(ToAsio(address)));
  mSocket.set_option(asio::ip::multicast::hops(1));
  mSocket.set_option(asio::ip::multicast::enable_loopback(true));
}

int64_t TDiscoveryBroadcaster::NowTicks() {
  using TTicks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  // The steady clock does not jump when the wall clock is set, so the elapsed time since a send
  // cannot turn negative.
  return std::chrono::duration_cast<TTicks>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TDiscoveryBroadcaster::SetState(const TAnnouncedState& state) {
  // An equal state leaves the timer alone, so repeated calls with the same state cause no extra
  // sends.
  if (mHasState && state == mState)
    return;
  mState = state;
  mHasState = true;
  try {
    // The timer is armed before the send is tried, so dropping the error still leaves a next
    // attempt pending.
    ScheduleBroadcast();
  } catch (const std::runtime_error&) {
  }
}

// Either waits for the rest of the minimum spacing or sends now and waits a period. With ttl 5 and
// ratio 20 the period is 5 * 1000 / 20 = 250 ms. If the last send was 30 ms ago, the timer gets 50
// - 30 = 20 ms and nothing is sent yet; if it was 80 ms ago, the timer gets 250 ms and the state
// goes out now.
void TDiscoveryBroadcaster::ScheduleBroadcast() {
  const int64_t periodMs = int64_t{mTtl} * 1000 / mTtlRatio;
  const int64_t elapsedMs =
      mHasSent ? (NowTicks() - mLastSendTicks) / KTicksPerMillisecond : KMinBroadcastSpacingMs;
  int64_t delayMs = KMinBroadcastSpacingMs - elapsedMs;
  if (delayMs <= 0)
    delayMs = periodMs << std::min(mFailuresInARow, KMaxBackOffDoublings);

  // Setting a new expiry cancels the pending wait, whose handler then gets an error and returns,
  // so a newer state replaces the old schedule.
  mTimer.expires_after(std::chrono::milliseconds(delayMs));
  mTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error)
      return;
    if (const auto self = weak.lock())
      self->OnTimer();
  });
  // True in just the cases where delayMs was zero or less above. The send comes last because it
  // may throw.
  if (elapsedMs >= KMinBroadcastSpacingMs)
    SendState(discovery::KStateAnnouncement, DiscoveryMulticastEndpoint());
}

void TDiscoveryBroadcaster::OnTimer() {
  // Without a log the exception leaves the handler and reaches whoever runs the context; the timer
  // is already armed again by then.
  if (!mFailures) {
    ScheduleBroadcast();
    return;
  }
  try {
    ScheduleBroadcast();
  } catch (const std::exception& failure) {
    mFailures->Report(mWhere, failure);
  }
}

void TDiscoveryBroadcaster::SendState(uint8_t messageType, const TIpv4Endpoint& target) {
  try {
    discovery::SendStateMessage(mSocket, mState.nodeId, mTtl, messageType, mState, target);
  } catch (const std::exception&) {
    // The last-send time stays as it was, so a new state is tried at once even during a back-off.
    // The plain rethrow keeps the exception's type for the caller's handlers.
    ++mFailuresInARow;
    throw;
  }
  mFailuresInARow = 0;
  mLastSendTicks = NowTicks();
  mHasSent = true;
}

// The responder and the broadcaster each bind a socket of their own; the group reader stays null
// until StartReceiving.
TDiscoveryInterface::TDiscoveryInterface(asio::io_context& context, TIpv4Address address,
                                         uint8_t ttl, uint8_t ttlRatio, TFailureLog* failures)
    : mContext(context), mAddress(address),
      mResponder(std::make_shared<TDiscoveryResponder>(context, address)),
      mBroadcaster(
          std::make_shared<TDiscoveryBroadcaster>(context, address, ttl, ttlRatio, failures)) {}

void TDiscoveryInterface::SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId,
                                            const TTimeline& timeline,
                                            const TNetworkTimeTransform& transform) {
  // The task holds the responder by shared pointer and the values by copy, so it can still run
  // after the interface is dropped or the caller's arguments are gone.
  asio::post(mContext, [responder = mResponder, nodeId, sessionId, transform] {
    responder->SetState(nodeId, sessionId, transform);
  });
  // Names the responder's socket rather than the broadcaster's, so peers send their time requests
  // to where they are answered. The transform is not part of this state, so changing it alone
  // sends no new announcement.
  const TAnnouncedState state{nodeId, sessionId, timeline, mResponder->LocalEndpoint()};
  mBroadcaster->SetState(state);
}

void TDiscoveryInterface::StartReceiving(IDiscoveryDatagrams& service) {
  mResponder->StartAnswering(service);
  // Made first and started second, because weak_from_this gives an empty pointer inside a
  // constructor. If the join throws, the exception goes to the caller with the responder already
  // reading.
  mGroupReader = std::make_shared<TDiscoveryGroupReader>(mContext, mAddress);
  mGroupReader->Start(service);
}

} // namespace kestrix
