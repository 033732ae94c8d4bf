// The discovery service without the network: its failure log counts per place and kind, and the
// addresses it refuses as interfaces open no socket.
#include "engine/sync/discoveryservice.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

TEST(TDiscoveryService, EachPlaceAndKindIsLoggedFirstAndThenAtEveryPowerOfTwoWithItsCount) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  TFailureLog failures;
  // Nine is one past a power of two: reports 1, 2, 4 and 8 each log a line, while the ninth raises
  // the count and logs nothing.
  for (int i = 0; i < 9; ++i)
    failures.Report("interface 10.0.0.1", std::runtime_error("send_to: down"));
  failures.Report("interface 10.0.0.2", std::runtime_error("send_to: down"));
  // Another exception type at a place that already has nine failures starts a count of its own, so
  // its line carries no "(n times)".
  failures.Report("interface 10.0.0.1", std::invalid_argument("other"));
  failures.ReportText("interface 10.0.0.1", "refused", "refused a datagram: 19 bytes");

  // An exception's kind is its typeid name, whose spelling differs between compilers, so the test
  // asks for it instead of writing it out.
  EXPECT_EQ(failures.Count("interface 10.0.0.1", typeid(std::runtime_error).name()), 9);
  EXPECT_EQ(failures.Count("interface 10.0.0.2", typeid(std::runtime_error).name()), 1);
  EXPECT_EQ(failures.Count("interface 10.0.0.1", "refused"), 1);
  // Comparing the whole list also proves the order and that no line was logged for the ninth
  // report.
  EXPECT_EQ(log.MessagesOn(KInternalErrorChannel),
            (std::vector<std::string>{
                "Tempo sync interface 10.0.0.1: send_to: down",
                "Tempo sync interface 10.0.0.1: send_to: down (2 times)",
                "Tempo sync interface 10.0.0.1: send_to: down (4 times)",
                "Tempo sync interface 10.0.0.1: send_to: down (8 times)",
                "Tempo sync interface 10.0.0.2: send_to: down",
                "Tempo sync interface 10.0.0.1: other",
                "Tempo sync interface 10.0.0.1: refused a datagram: 19 bytes",
            }));
}

TEST(TDiscoveryService, UnspecifiedAndMulticastAddressesAreRefusedAsInterfaces) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  TDiscoveryIoService io;
  TDiscoveryService service(io, KDefaultTtl, KDefaultTtlRatio);
  std::promise<std::vector<TIpv4Address>> kept;
  io.Post([&] {
    service.SetInterfaces({{0}, DiscoveryMulticastEndpoint().address, {0xE0000000}, {0xEFFFFFFF}});
    kept.set_value(service.InterfaceAddresses());
  });
  std::future<std::vector<TIpv4Address>> result = kept.get_future();
  // The bounded wait makes a task that never runs fail the test here, where get() alone would
  // block forever.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get().empty());
  io.Stop();
  const std::vector<std::string> messages = log.MessagesOn(KInternalErrorChannel);
  // One line per refused address; this must be an ASSERT because messages[0] is read next.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            "Tempo sync interface 0.0.0.0: refused as an interface: an unspecified or multicast "
            "address");
}

} // namespace
} // namespace kestrix
