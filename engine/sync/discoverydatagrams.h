// `IDiscoveryDatagrams`: what the sockets of a network interface (the responder and the group
// reader, engine/sync/discoverysockets.h) hand on of what they read, and the host clock they answer
// by. The discovery service (engine/sync/discoveryservice.h) implements it; the sockets know it
// through this face alone, so that they need nothing of the service that makes them.
//
// Thread-safety: called on the network thread, one task at a time. Lifetime: the implementation
// outlives the sockets that hold it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

class TDiscoveryResponder;

class IDiscoveryDatagrams {
public:
  // A datagram the group reader of the interface of the IPv4 address (host order) read.
  virtual void OnDatagram(std::span<const uint8_t> datagram, uint32_t interfaceAddress) = 0;
  // A datagram the responder read: a time request it answers, or a reply to the node's request.
  virtual void OnTimeDatagram(std::span<const uint8_t> datagram,
                              TDiscoveryResponder& responder) = 0;
  // A failure of an interface's reading, at a place the failure log names.
  virtual void ReportReceiveFailure(const std::string& where, const std::error_code& error) = 0;
  // The host clock, in microseconds.
  virtual int64_t HostNow() const = 0;
  // What the node's replies claim of its network time.
  virtual discovery::TTimeClaim TimeClaim() const = 0;

protected:
  ~IDiscoveryDatagrams() = default;
};

} // namespace kestrix
