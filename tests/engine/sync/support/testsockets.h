// UDP sockets of the tempo sync's tests on real sockets, without asio in the test files: a
// non-blocking socket bound to an address (a fake peer's responder, say) and a sender of datagrams
// to the discovery group through one interface. Built on the library's own asio configuration in
// testsockets.cpp, so that no test file compiles asio.
//
// Threads: each object one thread at a time. Ownership: each owns its socket and closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

// A UDP socket bound to an IPv4 address on a port of the system's choice, non-blocking.
class TTestUdpSocket {
public:
  explicit TTestUdpSocket(const std::string& address);
  ~TTestUdpSocket();
  TTestUdpSocket(const TTestUdpSocket&) = delete;
  TTestUdpSocket& operator=(const TTestUdpSocket&) = delete;

  TIpv4Endpoint LocalEndpoint() const;
  // The socket's descriptor, for poll.
  int Descriptor() const;
  // A datagram waiting: its size, its sender written to `from`; none when nothing waits.
  std::optional<size_t> Receive(std::span<uint8_t> into, TIpv4Endpoint& from);
  // Sends the datagram; what fails is ignored, as a lost datagram.
  void Send(std::span<const uint8_t> bytes, const TIpv4Endpoint& to);

private:
  struct TImpl;
  std::unique_ptr<TImpl> mImpl;
};

// Sends datagrams to the group through the interface of the address, looped back.
class TGroupSender {
public:
  explicit TGroupSender(const std::string& address);
  ~TGroupSender();
  TGroupSender(const TGroupSender&) = delete;
  TGroupSender& operator=(const TGroupSender&) = delete;

  void Send(const std::vector<uint8_t>& bytes);
  // Sends a state message to the group with the library's own sender, letting its
  // UdpSendException (an interface that is down, say) through.
  void SendState(const TNodeId& nodeId, uint8_t ttl, uint8_t messageType,
                 const TAnnouncedState& state);
  TIpv4Endpoint LocalEndpoint() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> mImpl;
};

} // namespace kestrix
