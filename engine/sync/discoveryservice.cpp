// The network thread, the failure log, and the service that keeps one interface per address and
// hands what its sockets read to the receiver.
#include "engine/sync/discoveryservice.h"

#include <cmath>
#include <typeinfo>

#include <asio/post.hpp>

#include "core/log.h"
#include "engine/sync/discoverysockets.h"
#include "platform/networkinterfaces.h"

namespace kestrix {

namespace {

bool IsPowerOfTwo(int64_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

int64_t TNetworkTimeTransform::HostToNetwork(int64_t host) const {
  return SaturatedAdd(SaturatedRound(static_cast<double>(host) * slope), intercept);
}

int64_t TNetworkTimeTransform::NetworkToHost(int64_t network) const {
  return SaturatedRound(static_cast<double>(SaturatedSubtract(network, intercept)) / slope);
}

void TFailureLog::Report(const std::string& where, const std::exception& failure) {
  std::string text = failure.what();
  if (const auto* send = dynamic_cast<const discovery::UdpSendException*>(&failure))
    text += " (interface " + send->InterfaceAddress().ToString() + ")";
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
    : mParts(std::make_unique<TParts>()), mThread([this] { Run(); }) {}

TDiscoveryIoService::~TDiscoveryIoService() {
  Stop();
}

void TDiscoveryIoService::Post(std::function<void()> task) {
  asio::post(mParts->context, std::move(task));
}

void TDiscoveryIoService::Stop() {
  mParts->work.reset();
  mParts->context.stop();
  if (mThread.joinable())
    mThread.join();
}

void TDiscoveryIoService::Run() {
  for (;;) {
    try {
      mParts->context.run();
      return;
    } catch (const std::exception& failure) {
      mFailures.Report("network thread", failure);
    } catch (...) {
      mFailures.ReportUnknown("network thread");
    }
  }
}

TDiscoveryService::TDiscoveryService(TDiscoveryIoService& io, uint8_t ttl, uint8_t ttlRatio,
                                     IDiscoveryReceiver* receiver, THostClock clock)
    : mIo(io), mTtl(ttl), mTtlRatio(ttlRatio), mReceiver(receiver), mClock(std::move(clock)) {
  RefuseZeroRatio(ttlRatio);
  if (mReceiver && !mClock)
    throw std::invalid_argument("a receiving discovery service needs a host clock");
}

TDiscoveryService::~TDiscoveryService() = default;

void TDiscoveryService::SetInterfaces(const std::vector<TIpv4Address>& addresses) {
  std::map<TIpv4Address, std::unique_ptr<TDiscoveryInterface>> next;
  for (const TIpv4Address& address : addresses) {
    if (next.contains(address))
      continue;
    if (auto kept = mInterfaces.extract(address)) {
      next.insert(std::move(kept));
      continue;
    }
    if (address.IsUnspecified() || address.IsMulticast()) {
      mFailures.ReportText(InterfaceWhere(address), "refused",
                           "refused as an interface: an unspecified or multicast address");
      continue;
    }
    try {
      auto made = std::make_unique<TDiscoveryInterface>(mIo.Parts().context, address, mTtl,
                                                        mTtlRatio, &mFailures);
      if (mReceiver)
        made->StartReceiving(*this);
      if (mHasState)
        made->SetAnnouncedState(mNodeId, mSessionId, mTimeline, mTransform);
      next.emplace(address, std::move(made));
    } catch (const std::exception& failure) {
      mFailures.Report(InterfaceWhere(address), failure);
    }
  }
  mInterfaces = std::move(next);
}

std::vector<TIpv4Address> TDiscoveryService::InterfaceAddresses() const {
  std::vector<TIpv4Address> addresses;
  for (const auto& [address, interface] : mInterfaces)
    addresses.push_back(address);
  return addresses;
}

bool TDiscoveryService::SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target,
                                        int64_t hostTime) {
  const auto found = mInterfaces.find(TIpv4Address{interfaceAddress});
  if (found == mInterfaces.end())
    return false;
  try {
    found->second->Responder().SendTimeRequest(target, mNodeId, hostTime);
  } catch (const std::exception& failure) {
    mFailures.Report(InterfaceWhere({interfaceAddress}), failure);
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
  mFailures.ReportText(InterfaceWhere({interfaceAddress}), "refused",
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

std::vector<TIpv4Address> MachineInterfaceAddresses() {
  std::vector<TIpv4Address> result;
  for (const platform::InterfaceAddress& each : platform::ListMulticastIPv4Interfaces()) {
    if (const std::optional<TIpv4Address> address = TIpv4Address::Parse(each.address))
      result.push_back(*address);
  }
  return result;
}

} // namespace kestrix
