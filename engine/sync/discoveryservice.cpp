// The network thread, the per-interface sockets and the broadcast schedule.
#include "engine/sync/discoveryservice.h"

#include <chrono>
#include <cmath>
#include <typeinfo>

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

void TFailureLog::Report(const char* where, const std::exception& failure) {
  std::string text = failure.what();
  if (const auto* send = dynamic_cast<const discovery::UdpSendException*>(&failure))
    text += " (interface " + send->InterfaceAddress().to_string() + ")";
  Write(typeid(failure).name(), where, text);
}

void TFailureLog::ReportUnknown(const char* where) {
  Write("unknown", where, "unknown exception");
}

void TFailureLog::Write(const std::string& kind, const char* where, const std::string& text) {
  if (!mKinds.insert(kind).second)
    return;
  TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel, "Tempo sync %s: %s", where,
                 text.c_str());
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

void TDiscoveryResponder::SetState(const TNodeId& sessionId,
                                   const TNetworkTimeTransform& transform) {
  mSessionId = sessionId;
  mTransform = transform;
}

TDiscoveryBroadcaster::TDiscoveryBroadcaster(asio::io_context& context,
                                             const asio::ip::address& address, uint8_t ttl,
                                             uint8_t ttlRatio)
    : mSocket(OpenBoundSocket(context, address)), mTimer(context), mTtl(ttl), mTtlRatio(ttlRatio) {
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
    delayMs = periodMs;

  mTimer.expires_after(std::chrono::milliseconds(delayMs));
  mTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error)
      return;
    if (const auto self = weak.lock())
      self->ScheduleBroadcast();
  });
  if (elapsedMs >= KMinBroadcastSpacingMs)
    SendState(discovery::KStateAnnouncement, DiscoveryMulticastEndpoint());
}

void TDiscoveryBroadcaster::SendState(uint8_t messageType, const asio::ip::udp::endpoint& target) {
  discovery::SendStateMessage(mSocket, mState.nodeId, mTtl, messageType, mState, target);
  mLastSendTicks = NowTicks();
  mHasSent = true;
}

TDiscoveryInterface::TDiscoveryInterface(asio::io_context& context,
                                         const asio::ip::address& address, uint8_t ttl,
                                         uint8_t ttlRatio)
    : mContext(context), mResponder(std::make_shared<TDiscoveryResponder>(context, address)),
      mBroadcaster(std::make_shared<TDiscoveryBroadcaster>(context, address, ttl, ttlRatio)) {}

TDiscoveryInterface::~TDiscoveryInterface() = default;

void TDiscoveryInterface::SetAnnouncedState(const TNodeId& nodeId, const TNodeId& sessionId,
                                            const TTimeline& timeline,
                                            const TNetworkTimeTransform& transform) {
  asio::post(mContext, [responder = mResponder, sessionId, transform] {
    responder->SetState(sessionId, transform);
  });
  const TAnnouncedState state{nodeId, sessionId, timeline, mResponder->LocalEndpoint()};
  mBroadcaster->SetState(state);
}

TDiscoveryService::TDiscoveryService(asio::io_context& context, uint8_t ttl, uint8_t ttlRatio)
    : mContext(context), mTtl(ttl), mTtlRatio(ttlRatio) {
  RefuseZeroRatio(ttlRatio);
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
    try {
      auto made = std::make_unique<TDiscoveryInterface>(mContext, address, mTtl, mTtlRatio);
      if (mHasState)
        made->SetAnnouncedState(mNodeId, mSessionId, mTimeline, mTransform);
      next.emplace(address, std::move(made));
    } catch (const std::exception& failure) {
      mFailures.Report(("interface " + address.to_string()).c_str(), failure);
    }
  }
  mInterfaces = std::move(next);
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
      mFailures.Report(("interface " + address.to_string()).c_str(), failure);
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
