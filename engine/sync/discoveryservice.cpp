// The network thread and the service that keeps one interface per address and hands what its
// sockets read to the receiver.
#include "engine/sync/discoveryservice.h"

#include <asio/post.hpp>

#include "engine/sync/discoverysockets.h"
#include "platform/networkinterfaces.h"

namespace kestrix {

// Runs posted tasks on one thread and, on that thread, ties the sockets of the node's interfaces
// to its receiver. The state given to SetAnnouncedState is stored as well as handed out, so an
// interface made later by SetInterfaces starts with it. Datagrams come in through OnDatagram and
// OnTimeDatagram, which parse them, count and log what they refuse, skip the node's own
// announcements, and pass the rest to the receiver or have the responder answer. A failure at one
// address is logged and the other addresses carry on. The thread is the last member, so what Run
// uses exists before it starts.
TDiscoveryIoService::TDiscoveryIoService()
    : mParts(std::make_unique<TDiscoveryIoParts>()), mThread([this] { Run(); }) {}

TDiscoveryIoService::~TDiscoveryIoService() {
  // Destroying a std::thread that is still joinable ends the process, so it is joined before the
  // members go.
  Stop();
}

void TDiscoveryIoService::Post(std::function<void()> task) {
  asio::post(mParts->context, std::move(task));
}

void TDiscoveryIoService::Stop() {
  mParts->work.reset();
  // Dropping the work guard alone would let run go on until queued tasks and pending waits were
  // done; stop makes it return without them.
  mParts->context.stop();
  if (mThread.joinable())
    mThread.join();
}

void TDiscoveryIoService::Run() {
  for (;;) {
    try {
      // An escaped exception does not stop the context, so run can be called again without
      // restart. If Stop came in between, that call returns at once and the loop ends.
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
    // Must come before extract: the first occurrence has already moved the interface out of
    // mInterfaces, so a duplicate would look new and open a second set of sockets.
    if (next.contains(address))
      continue;
    // Moving the map node keeps the interface with its open sockets, its responder port and its
    // broadcast timer.
    if (auto kept = mInterfaces.extract(address)) {
      next.insert(std::move(kept));
      continue;
    }
    if (address.IsUnspecified() || address.IsMulticast()) {
      mFailures.ReportText(InterfaceWhere(address), "refused",
                           "refused as an interface: an unspecified or multicast address");
      continue;
    }
    // The interface enters `next` after every step has worked. One that throws while opening,
    // joining or taking the state is destroyed here, and a later call naming its address tries
    // again.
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
  // What is left in the old map was not asked for; the assignment destroys it and so closes its
  // sockets.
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
  // Multicast loopback brings the node's own announcements back. They are dropped before the
  // endpoint check, so they do not count as refused.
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
  // Read before parsing, so the time spent on the message does not add to the receive time of a
  // reply.
  const int64_t now = HostNow();
  const std::optional<discovery::TTimeMessage> message = discovery::ReadTimeMessage(datagram);
  if (!message) {
    mRefused.fetch_add(1, std::memory_order_relaxed);
    mRefusedInput.ReportText("responder", "refused", "a datagram that is no time message");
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
  // Relaxed order is enough because the count stands alone and publishes no other data.
  mRefused.fetch_add(1, std::memory_order_relaxed);
  mRefusedInput.ReportText(InterfaceWhere({interfaceAddress}), "refused",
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
    // An address text that does not parse as IPv4 is left out.
    if (const std::optional<TIpv4Address> address = TIpv4Address::Parse(each.address))
      result.push_back(*address);
  }
  return result;
}

} // namespace kestrix
