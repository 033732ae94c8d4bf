// The interface list inside a network namespace the test makes: only interfaces that are up,
// carry an IPv4 address and multicast (or are the loopback) appear.
#include "platform/networkinterfaces.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/networknamespace.h"

namespace kestrix::platform {
namespace {

// The listed interfaces in name order.
std::string Listed() {
  std::set<std::string> names;
  for (const InterfaceAddress& each : ListMulticastIPv4Interfaces())
    names.insert(each.name + "=" + each.address + " ");
  std::string text;
  for (const std::string& name : names)
    text += name;
  return text;
}

TEST(NetworkInterfaces, OnlyUpIPv4MulticastOrLoopbackInterfacesAreListed) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    test::Ip({"link", "add", "kxa", "type", "veth", "peer", "name", "kxb"});
    const struct {
      std::vector<std::string> ip;
      const char* listed;
    } steps[] = {
        {{"addr", "add", "169.254.77.1/24", "dev", "kxa"}, "lo=127.0.0.1 "},
        {{"link", "set", "kxa", "up"}, "kxa=169.254.77.1 lo=127.0.0.1 "},
        {{"link", "set", "kxb", "multicast", "off"}, "kxa=169.254.77.1 lo=127.0.0.1 "},
        {{"addr", "add", "169.254.78.1/24", "dev", "kxb"}, "kxa=169.254.77.1 lo=127.0.0.1 "},
        {{"link", "set", "kxb", "up"}, "kxa=169.254.77.1 lo=127.0.0.1 "},
        {{"link", "set", "kxb", "multicast", "on"},
         "kxa=169.254.77.1 kxb=169.254.78.1 lo=127.0.0.1 "},
        {{"link", "set", "lo", "down"}, "kxa=169.254.77.1 kxb=169.254.78.1 "},
        {{"link", "set", "kxa", "down"}, "kxb=169.254.78.1 "},
    };
    for (const auto& step : steps) {
      test::Ip(step.ip);
      CHILD_EXPECT_EQ(Listed(), std::string(step.listed));
    }
  });
}

} // namespace
} // namespace kestrix::platform
