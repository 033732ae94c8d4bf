// The tests' UDP sockets on asio, configured as the library configures it.
#include "tests/engine/sync/support/testsockets.h"

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include "engine/sync/discoverysockets.h"

namespace kestrix {

// The context is declared before the socket because members are built in that order and destroyed
// in reverse, and the socket needs it throughout. Nothing runs the context, as every call here is
// synchronous.
struct TTestUdpSocket::TImpl {
  explicit TImpl(const std::string& address) : socket(context, asio::ip::udp::v4()) {
    // Port 0 lets the system pick a free port, which LocalEndpoint then reports; a failed bind
    // throws out of the constructor.
    socket.bind({asio::ip::make_address(address), 0});
    socket.non_blocking(true);
  }
  asio::io_context context;
  asio::ip::udp::socket socket;
};

TTestUdpSocket::TTestUdpSocket(const std::string& address)
    : mImpl(std::make_unique<TImpl>(address)) {}

// Defaulted here, where TImpl is complete, since unique_ptr cannot delete an incomplete type.
TTestUdpSocket::~TTestUdpSocket() = default;

TIpv4Endpoint TTestUdpSocket::LocalEndpoint() const {
  return FromAsio(mImpl->socket.local_endpoint());
}

int TTestUdpSocket::Descriptor() const {
  return mImpl->socket.native_handle();
}

std::optional<size_t> TTestUdpSocket::Receive(std::span<uint8_t> into, TIpv4Endpoint& from) {
  asio::ip::udp::endpoint sender;
  std::error_code error;
  const size_t size =
      mImpl->socket.receive_from(asio::buffer(into.data(), into.size()), sender, 0, error);
  // An empty queue and a real error both give none and leave `from` untouched, while an empty
  // datagram gives 0.
  if (error)
    return std::nullopt;
  from = FromAsio(sender);
  return size;
}

void TTestUdpSocket::Send(std::span<const uint8_t> bytes, const TIpv4Endpoint& to) {
  std::error_code error;
  mImpl->socket.send_to(asio::buffer(bytes.data(), bytes.size()), ToAsio(to), 0, error);
}

struct TGroupSender::TImpl {
  explicit TImpl(const std::string& address) : socket(context, asio::ip::udp::v4()) {
    socket.bind({asio::ip::make_address(address), 0});
    socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(address)));
    // Lets group members on this same host receive the datagrams too.
    socket.set_option(asio::ip::multicast::enable_loopback(true));
  }
  asio::io_context context;
  asio::ip::udp::socket socket;
};

TGroupSender::TGroupSender(const std::string& address) : mImpl(std::make_unique<TImpl>(address)) {}

TGroupSender::~TGroupSender() = default;

void TGroupSender::Send(const std::vector<uint8_t>& bytes) {
  // This overload takes no error code, so a failed send throws, unlike in TTestUdpSocket::Send.
  mImpl->socket.send_to(asio::buffer(bytes), ToAsio(DiscoveryMulticastEndpoint()));
}

void TGroupSender::SendState(const TNodeId& nodeId, uint8_t ttl, uint8_t messageType,
                             const TAnnouncedState& state) {
  discovery::SendStateMessage(mImpl->socket, nodeId, ttl, messageType, state,
                              DiscoveryMulticastEndpoint());
}

TIpv4Endpoint TGroupSender::LocalEndpoint() const {
  return FromAsio(mImpl->socket.local_endpoint());
}

} // namespace kestrix
