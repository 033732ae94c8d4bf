// The machine's network interfaces as the tempo sync announces on them: the IPv4 addresses of the
// interfaces that are up and can send multicast, the loopback interface included.
//
//   for (const platform::InterfaceAddress& each : platform::ListMulticastIPv4Interfaces())
//     Announce(each.address);          // "192.168.1.20" on "eth0"
//
// The list is read with getifaddrs(3) at the time of the call; an interface with several IPv4
// addresses appears once per address. Thread-safety: any thread; nothing here keeps state.
#pragma once

#include <string>
#include <vector>

namespace kestrix::platform {

struct InterfaceAddress {
  std::string name;    // the interface's name, "lo", "eth0"
  std::string address; // dotted IPv4 text
};

// The IPv4 addresses of the interfaces that are up and multicast-capable (loopback included), in
// the order the system lists them; empty when the list cannot be read (`error` gets the errno).
std::vector<InterfaceAddress> ListMulticastIPv4Interfaces(int* error = nullptr);

} // namespace kestrix::platform
