// Two engines with tempo sync, each in a process of its own (helper "syncengine"), inside a
// network namespace the test makes itself: the test receiver hears both on the loopback while sync
// is on, and each one's announcements carry its own tempo and follow its own beat.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sync/discoveryprotocol.h"
#include "tests/support/networknamespace.h"
#include "tests/support/sharedobjects.h"

namespace kestrix {
namespace {

using test::ChildProcess;
using test::HelperPath;

// Announcements may still be on their way this long after a change was made.
constexpr int64_t KInFlight = 40000;
// The engine's beat is sampled after its buffer, whose thread may be held up a little.
constexpr double KBeatTolerance = 0.06;

struct THeard {
  int64_t arrival = 0; // wall clock, microseconds
  std::string node;    // in hex, as the engine process prints it
  TTimeline timeline;
  int64_t microsPerBeat = 0;
};

struct TBeatSample {
  int64_t wall = 0;
  int64_t host = 0;
  double beat = 0;
};

// What one engine process reported.
struct TEngineRun {
  std::string node;
  int64_t on = 0, tempo = 0, off = 0;
  std::vector<TBeatSample> beats;
  bool done = false;
};

TEngineRun ReadRun(ChildProcess& engine) {
  TEngineRun run;
  for (std::string line = engine.ReadLine(20000); !line.empty(); line = engine.ReadLine(20000)) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word == "node")
      fields >> run.node;
    else if (word == "on")
      fields >> run.on;
    else if (word == "tempo")
      fields >> run.tempo;
    else if (word == "off")
      fields >> run.off;
    else if (word == "beat")
      fields >> run.beats.emplace_back().wall >> run.beats.back().host >> run.beats.back().beat;
    else if (word == "done")
      run.done = true;
  }
  return run;
}

std::vector<THeard> ReadHeard(ChildProcess& receiver) {
  std::vector<THeard> heard;
  std::istringstream lines(receiver.ReadAll());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    THeard each;
    std::string source, hex;
    int port = 0, ttl = 0;
    if (!(fields >> each.arrival >> source >> port >> ttl >> hex))
      continue;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const discovery::TReadResult read = discovery::ReadStateMessage(bytes);
    CHILD_EXPECT(read.state.has_value());
    // The node id: bytes 12 to 19 of the header.
    each.node = hex.substr(2 * 12, 2 * 8);
    each.timeline = read.state->Timeline();
    each.microsPerBeat = read.state->payload.microsPerBeat;
    heard.push_back(each);
  }
  return heard;
}

// The announced timeline's beat minus the engine's, for the samples from `from` to `to` (wall).
std::vector<double> Offsets(const TTimeline& announced, const std::vector<TBeatSample>& beats,
                            int64_t from, int64_t to) {
  std::vector<double> offsets;
  for (const TBeatSample& sample : beats) {
    if (sample.wall > from && sample.wall < to)
      offsets.push_back(static_cast<double>(announced.BeatAt(sample.host)) * 1e-6 - sample.beat);
  }
  return offsets;
}

void ExpectSteady(const std::vector<double>& offsets, const std::string& what) {
  CHILD_EXPECT(offsets.size() >= 3);
  for (double offset : offsets) {
    if (std::fabs(offset - offsets.front()) > KBeatTolerance)
      test::FailInChild(__FILE__, __LINE__,
                        what + ": the announced beat does not follow the engine's (" +
                            std::to_string(offset) + " against " + std::to_string(offsets.front()) +
                            ")");
  }
}

// Checks the announcements of one engine run at `first` then `second` beats per minute.
void CheckRun(const TEngineRun& run, const std::vector<THeard>& heard, double first,
              double second) {
  CHILD_EXPECT(run.done && !run.node.empty());
  const int64_t firstMicros = std::llround(60000000.0 / first);
  const int64_t secondMicros = std::llround(60000000.0 / second);
  std::optional<THeard> lastBefore, firstAfter;
  int32_t count = 0;
  for (const THeard& each : heard) {
    if (each.node != run.node)
      continue;
    ++count;
    if (each.arrival < run.on || each.arrival > run.off + KInFlight)
      test::FailInChild(__FILE__, __LINE__, "announced while sync was off: " + run.node);
    if (each.arrival < run.tempo) {
      CHILD_EXPECT_EQ(each.microsPerBeat, firstMicros);
      lastBefore = each;
      continue;
    }
    if (!firstAfter && each.microsPerBeat == secondMicros)
      firstAfter = each;
    if (each.arrival > run.tempo + KInFlight)
      CHILD_EXPECT_EQ(each.microsPerBeat, secondMicros);
  }
  CHILD_EXPECT(count >= 4 && lastBefore && firstAfter);
  // The first announcement after the change came at once, not a period later.
  CHILD_EXPECT(firstAfter->arrival - run.tempo < 150000);
  ExpectSteady(Offsets(lastBefore->timeline, run.beats, run.on + 100000, run.tempo),
               run.node + " before the tempo change");
  ExpectSteady(Offsets(firstAfter->timeline, run.beats, run.tempo + KInFlight, run.off),
               run.node + " after the tempo change");
}

TEST(SyncControllerNetwork, TwoEnginesAnnounceTheirOwnTempoAndBeatOnlyWhileSyncIsOn) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    ChildProcess receiver;
    CHILD_EXPECT(receiver.Start({HelperPath("discoveryreceiver"), "127.0.0.1", "1000", "6000"}));
    CHILD_EXPECT_EQ(receiver.ReadLine(), "ready");
    ChildProcess first, second;
    CHILD_EXPECT(first.Start({HelperPath("syncengine"), test::UniqueName("sync-a"), "120", "90"}));
    CHILD_EXPECT(
        second.Start({HelperPath("syncengine"), test::UniqueName("sync-b"), "100", "150"}));
    const TEngineRun firstRun = ReadRun(first);
    const TEngineRun secondRun = ReadRun(second);
    CHILD_EXPECT_EQ(first.Wait(), 0);
    CHILD_EXPECT_EQ(second.Wait(), 0);
    receiver.Kill(SIGTERM);
    const std::vector<THeard> heard = ReadHeard(receiver);
    CHILD_EXPECT(firstRun.node != secondRun.node);
    CheckRun(firstRun, heard, 120, 90);
    CheckRun(secondRun, heard, 100, 150);
  });
}

} // namespace
} // namespace kestrix
