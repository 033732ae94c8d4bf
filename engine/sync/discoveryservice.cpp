// The network thread, the per-interface sockets, the broadcast schedule with its back-off, and the
// reading of the group and of the responder's sockets.
#include "engine/sync/discoveryservice.h"

#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <typeinfo>

#include <asio/detail/socket_option.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

#include "core/log.h"
#include "platform/networkinterfaces.h"

namespace kestrix {

namespace {

constexpr int64_t KTicksPerMillisecond = 10000; // 100 ns timer-clock ticks

void RefuseZeroRatio(uint8_t ttlRatio) {
  if (ttlRatio == 0)
    throw std::invalid_argument("tempo-sync ttl ratio 0");
}

asio::ip::udp ProtocolOf(const asio::ip::address& address) {
  return address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
}

// Off: a socket hears only the groups it joined itself, on the interfaces it joined them on.
using TMulticastAll = asio::detail::socket_option::boolean<IPPROTO_IP, IP_MULTICAST_ALL>;

std::string InterfaceWhere(const asio::ip::address& address) {
  return "interface " + address.to_string();
}

std::string InterfaceWhere(uint32_t address) {
  return InterfaceWhere(asio::ip::address_v4(address));
}

// Receives the next datagram into the buffer and hands it (or the error) to `handle`, which
// receives again, as long as the owner lives and its socket is open.
template <typename TOwner, typename THandle>
void ReceiveNext(asio::ip::udp::socket& socket, std::span<uint8_t> buffer,
                 asio::ip::udp::endpoint& sender, std::weak_ptr<TOwner> owner, THandle handle) {
  socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                            [owner, handle](const std::error_code& error, size_t size) {
                              const auto self = owner.lock();
                              if (self && error != asio::error::operation_aborted)
                                handle(*self, error, size);
                            });
}

bool IsPowerOfTwo(int64_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

// A socket bound to the interface's address on an ephemeral port.
asio::ip::udp::socket OpenBoundSocket(asio::io_context& context, const asio::ip::address& address) {
  asio::ip::udp::socket socket(context, ProtocolOf(address));
  socket.bind({address, 0});
  return socket;
}

} // namespace

int64_t TNetworkTimeTransform::HostToNetwork(int64_t host) const {
  return std::llround(static_cast<double>(host) * slope) + intercept;
}

int64_t TNetworkTimeTransform::NetworkToHost(int64_t network) const {
  return std::llround(static_cast<double>(network - intercept) / slope);
}

void TFailureLog::Report(const std::string& where, const std::exception& failure) {
  std::string text = failure.what();
  if (const auto* send = dynamic_cast<const discovery::UdpSendException*>(&failure))
    text += " (interface " + send->InterfaceAddress().to_string() + ")";
  ReportText(where, typeid(failure).name(), text);
}

void TFailureLog::ReportUnknown(const std::string& where) {
  ReportText(where, "unknown", "unknown exception");
}

void TFailureLog::ReportText(const std::string& where, const std::string& kind,
                             const std::string& text) {
  const int64_t count = ++mCounts[{where, kind}];
  if (count == 1) {
    TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel, "Tempo sync %s: %s",
                   where.c_str(), text.c_str());
    return;
  }
  if (IsPowerOfTwo(count))
    TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel, "Tempo sync %s: %s (%lld times)",
                   where.c_str(), text.c_str(), static_cast<long long>(count));
}

int64_t TFailureLog::Count(const std::string& where, const std::string& kind) const {
  const auto found = mCounts.find({where, kind});
  return found == mCounts.end() ? 0 : found->second;
}

TDiscoveryIoService::TDiscoveryIoService()
    : mWork(asio::make_work_guard(mContext)), mThread([this] { Run(); }) {}

TDiscoveryIoService::~TDiscoveryIoService() {
  Stop();
}

void TDiscoveryIoService::Stop() {
  mWork.reset();
  mContext.stop();
  if (mThread.joinable())
    mThread.join();
}

void TDiscoveryIoService::Run() {
  for (;;) {
    try {
      mContext.run();
      return;
    } catch (const std::exception& failure) {
      mFailures.Report("network thread", failure);
    } catch (...) {
      mFailures.ReportUnknown("network thread");
    }
  }
}

TDiscoveryResponder::TDiscoveryResponder(asio::io_context& context,
                                         const asio::ip::address& address)
    : mSocket(OpenBoundSocket(context, address)) {}

void TDiscoveryResponder::SetState(const TNodeId& nodeId, const TNodeId& sessionId,
                                   const TNetworkTimeTransform& transform) {
  mNodeId = nodeId;
  mSessionId = sessionId;
  mTransform = transform;
}

void TDiscoveryResponder::StartAnswering(TDiscoveryService& service) {
  mService = &service;
  Receive();
}

void TDiscoveryResponder::Receive() {
  ReceiveNext(mSocket, mBuffer, mSender, weak_from_this(),
              [](TDiscoveryResponder& self, const std::error_code& error, size_t size) {
                if (error)
                  self.mService->ReportReceiveFailure("responder", error);
                else
                  self.mService->OnTimeDatagram({self.mBuffer.data(), size}, self);
                self.Receive();
              });
}

void TDiscoveryResponder::SendTimeRequest(const asio::ip::udp::endpoint& target,
                                          const TNodeId& nodeId, int64_t hostTime) {
  std::array<uint8_t, discovery::KMaxMessageSize> message;
  const discovery::TTimeMessage request{nodeId, discovery::KTimeRequest, hostTime, 0, {}};
  const uint8_t* end = discovery::WriteTimeMessage(request, message.data());
  mSocket.send_to(asio::buffer(message.data(), static_cast<size_t>(end - message.data())), target);
}

void TDiscoveryResponder::Answer(const discovery::TTimeMessage& request) {
  std::array<uint8_t, discovery::KMaxMessageSize> message;
  const discovery::TTimeMessage reply{mNodeId, discovery::KTimeReply, request.hostTime,
                                      mTransform.HostToNetwork(mService->HostNow()), mSessionId};
  const uint8_t* end = discovery::WriteTimeMessage(reply, message.data());
  std::error_code error;
  mSocket.send_to(asio::buffer(message.data(), static_cast<size_t>(end - message.data())), mSender,
                  0, error);
  if (error)
    mService->ReportReceiveFailure("responder reply", error);
}

TDiscoveryGroupReader::TDiscoveryGroupReader(asio::io_context& context,
                                             const asio::ip::address& address)
    : mSocket(context, asio::ip::udp::v4()), mAddress(0) {
  if (!address.is_v4())
    throw std::invalid_argument("the group is read on IPv4 interfaces only");
  mAddress = address.to_v4().to_uint();
  const asio::ip::udp::endpoint group = DiscoveryMulticastEndpoint();
  mSocket.set_option(asio::ip::udp::socket::reuse_address(true));
  mSocket.set_option(TMulticastAll(false));
  mSocket.bind(group);
  mSocket.set_option(asio::ip::multicast::join_group(group.address().to_v4(), address.to_v4()));
}

void TDiscoveryGroupReader::Start(TDiscoveryService& service) {
  mService = &service;
  Receive();
}

void TDiscoveryGroupReader::Receive() {
  ReceiveNext(mSocket, mBuffer, mSender, weak_from_this(),
              [](TDiscoveryGroupReader& self, const std::error_code& error, size_t size) {
                if (error)
                  self.mService->ReportReceiveFailure(InterfaceWhere(self.mAddress), error);
                else
                  self.mService->OnDatagram({self.mBuffer.data(), size}, self.mAddress);
                self.Receive();
              });
}

TDiscoveryBroadcaster::TDiscoveryBroadcaster(asio::io_context& context,
                                             const asio::ip::address& address, uint8_t ttl,
                                             uint8_t ttlRatio, TFailureLog* failures)
    : mSocket(OpenBoundSocket(context, address)), mTimer(context), mTtl(ttl), mTtlRatio(ttlRatio),
      mFailures(failures), mWhere(InterfaceWhere(address)) {
  RefuseZeroRatio(ttlRatio);
  if (!address.is_v4())
    return;
  mSocket.set_option(asio::ip::multicast::outbound_interface(address.to_v4()));
  mSocket.set_option(asio::ip::multicast::hops(1));
  mSocket.set_option(asio::ip::multicast::enable_loopback(true));
}

int64_t TDiscoveryBroadcaster::NowTicks() {
  using TTicks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<TTicks>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TDiscoveryBroadcaster::SetState(const TAnnouncedState& state) {
  mState = state;
  try {
    ScheduleBroadcast();
  } catch (const std::runtime_error&) {
  }
}

void TDiscoveryBroadcaster::ScheduleBroadcast() {
  const int64_t periodMs = int64_t{mTtl} * 1000 / mTtlRatio;
  const int64_t elapsedMs =
      mHasSent ? (NowTicks() - mLastSendTicks) / KTicksPerMillisecond : KMinBroadcastSpacingMs;
  int64_t delayMs = KMinBroadcastSpacingMs - elapsedMs;
  if (delayMs <= 0)
    delayMs = periodMs << std::min(mFailuresInARow, KMaxBackOffDoublings);

  mTimer.expires_after(std::chrono::milliseconds(delayMs));
  mTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error)
      return;
    if (const auto self = weak.lock())
      self->OnTimer();
  });
  if (elapsedMs >= KMinBroadcastSpacingMs)
    SendState(discovery::KStateAnnouncement, DiscoveryMulticastEndpoint());
}

void TDiscoveryBroadcaster::OnTimer() {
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

void TDiscoveryBroadcaster::SendState(uint8_t messageType, const asio::ip::udp::endpoint& target) {
  try {
    discovery::SendStateMessage(mSocket, mState.nodeId, mTtl, messageType, mState, target);
  } catch (const std::exception&) {
    ++mFailuresInARow;
    throw;
  }
  mFailuresInARow = 0;
  mLastSendTicks = NowTicks();
  mHasSent = true;
}

TDiscoveryInterface::TDiscoveryInterface(asio::io_context& context,
                                         const asio::ip::address& address, uint8_t ttl,
                                         uint8_t ttlRatio, TFailureLog* failures)
    : mContext(context), mResponder(std::make_shared<TDiscoveryResponder>(context, address)),
      mBroadcaster(
          std::make_shared<TDiscoveryBroadcaster>(context, address, ttl, ttlRatio, failures)) {}

TDiscoveryInterface::~TDiscoveryInterface() = default;

void TDiscoveryInterface::SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId,
                                            const TTimeline& timeline,
                                            const TNetworkTimeTransform& transform) {
  asio::post(mContext, [responder = mResponder, nodeId, sessionId, transform] {
    responder->SetState(nodeId, sessionId, transform);
  });
  const TAnnouncedState state{nodeId, sessionId, timeline, mResponder->LocalEndpoint()};
  mBroadcaster->SetState(state);
}

void TDiscoveryInterface::StartReceiving(TDiscoveryService& service,
                                         const asio::ip::address& address) {
  mResponder->StartAnswering(service);
  if (!address.is_v4())
    return;
  mGroupReader = std::make_shared<TDiscoveryGroupReader>(mContext, address);
  mGroupReader->Start(service);
}

TDiscoveryService::TDiscoveryService(asio::io_context& context, uint8_t ttl, uint8_t ttlRatio,
                                     IDiscoveryReceiver* receiver, THostClock clock)
    : mContext(context), mTtl(ttl), mTtlRatio(ttlRatio), mReceiver(receiver),
      mClock(std::move(clock)) {
  RefuseZeroRatio(ttlRatio);
  if (mReceiver && !mClock)
    throw std::invalid_argument("a receiving discovery service needs a host clock");
}

void TDiscoveryService::SetInterfaces(const std::vector<asio::ip::address>& addresses) {
  std::map<asio::ip::address, std::unique_ptr<TDiscoveryInterface>> next;
  for (const asio::ip::address& address : addresses) {
    if (next.contains(address))
      continue;
    if (auto kept = mInterfaces.extract(address)) {
      next.insert(std::move(kept));
      continue;
    }
    if (address.is_unspecified() || address.is_multicast()) {
      mFailures.ReportText(InterfaceWhere(address), "refused",
                           "refused as an interface: an unspecified or multicast address");
      continue;
    }
    try {
      auto made =
          std::make_unique<TDiscoveryInterface>(mContext, address, mTtl, mTtlRatio, &mFailures);
      if (mReceiver)
        made->StartReceiving(*this, address);
      if (mHasState)
        made->SetAnnouncedState(mNodeId, mSessionId, mTimeline, mTransform);
      next.emplace(address, std::move(made));
    } catch (const std::exception& failure) {
      mFailures.Report(InterfaceWhere(address), failure);
    }
  }
  mInterfaces = std::move(next);
}

std::vector<asio::ip::address> TDiscoveryService::InterfaceAddresses() const {
  std::vector<asio::ip::address> addresses;
  for (const auto& [address, interface] : mInterfaces)
    addresses.push_back(address);
  return addresses;
}

bool TDiscoveryService::SendTimeRequest(uint32_t interfaceAddress,
                                        const asio::ip::udp::endpoint& target, int64_t hostTime) {
  const auto found = mInterfaces.find(asio::ip::address_v4(interfaceAddress));
  if (found == mInterfaces.end())
    return false;
  try {
    found->second->Responder().SendTimeRequest(target, mNodeId, hostTime);
  } catch (const std::exception& failure) {
    mFailures.Report(InterfaceWhere(interfaceAddress), failure);
    return false;
  }
  return true;
}

void TDiscoveryService::OnDatagram(std::span<const uint8_t> datagram, uint32_t interfaceAddress) {
  const discovery::TReadResult read = discovery::ReadStateMessage(datagram);
  if (!read.state) {
    Refuse(interfaceAddress, read.reason);
    return;
  }
  if (read.state->nodeId == mNodeId)
    return;
  if (read.state->payload.address == 0 || read.state->payload.port == 0) {
    Refuse(interfaceAddress, "no responder endpoint");
    return;
  }
  if (mReceiver)
    mReceiver->OnAnnouncement(*read.state, interfaceAddress);
}

void TDiscoveryService::OnTimeDatagram(std::span<const uint8_t> datagram,
                                       TDiscoveryResponder& responder) {
  const int64_t now = HostNow();
  const std::optional<discovery::TTimeMessage> message = discovery::ReadTimeMessage(datagram);
  if (!message) {
    mRefused.fetch_add(1, std::memory_order_relaxed);
    mFailures.ReportText("responder", "refused", "a datagram that is no time message");
    return;
  }
  if (message->type == discovery::KTimeRequest) {
    responder.Answer(*message);
    return;
  }
  if (mReceiver)
    mReceiver->OnTimeReply(*message, now);
}

void TDiscoveryService::Refuse(uint32_t interfaceAddress, const std::string& reason) {
  mRefused.fetch_add(1, std::memory_order_relaxed);
  mFailures.ReportText(InterfaceWhere(interfaceAddress), "refused",
                       "refused a datagram: " + reason);
}

void TDiscoveryService::ReportReceiveFailure(const std::string& where,
                                             const std::error_code& error) {
  mFailures.ReportText(where, "receive", "receive: " + error.message());
}

void TDiscoveryService::SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId,
                                          const TTimeline& timeline,
                                          const TNetworkTimeTransform& transform) {
  mNodeId = nodeId;
  mSessionId = sessionId;
  mTimeline = timeline;
  mTransform = transform;
  mHasState = true;
  for (const auto& [address, interface] : mInterfaces) {
    try {
      interface->SetAnnouncedState(nodeId, sessionId, timeline, transform);
    } catch (const std::exception& failure) {
      mFailures.Report(InterfaceWhere(address), failure);
    }
  }
}

std::vector<asio::ip::address> MachineInterfaceAddresses() {
  std::vector<asio::ip::address> result;
  for (const platform::InterfaceAddress& each : platform::ListMulticastIPv4Interfaces())
    result.push_back(asio::ip::make_address(each.address));
  return result;
}

} // namespace kestrix
