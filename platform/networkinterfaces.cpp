// getifaddrs walk: keeps AF_INET entries whose interface is up and either multicast-capable or
// the loopback (Linux does not flag lo IFF_MULTICAST, yet it carries multicast on the host).
#include "platform/networkinterfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kestrix::platform {

namespace {

bool CarriesMulticast(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_INET)
    return false;
  if ((entry.ifa_flags & IFF_UP) == 0)
    return false;
  return (entry.ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK)) != 0;
}

} // namespace

std::vector<InterfaceAddress> ListMulticastIPv4Interfaces(int* error) {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    if (error != nullptr)
      *error = errno;
    return {};
  }
  std::vector<InterfaceAddress> result;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (!CarriesMulticast(*entry))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    result.push_back({entry->ifa_name, text});
  }
  freeifaddrs(first);
  if (error != nullptr)
    *error = 0;
  return result;
}

} // namespace kestrix::platform
