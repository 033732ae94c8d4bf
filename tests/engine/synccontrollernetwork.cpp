// Two engines with tempo sync, each in a process of its own (helper "syncengine") and in a network
// namespace of its own, the two namespaces joined by a veth pair: the second joins the first's
// session, their beats agree in phase at the same host time (both read this machine's monotonic
// clock), a tempo set on either engine reaches the other, and when the second goes the first is
// alone again and leads. Timing is judged against the announcement period (250 ms) and the ttl
// (5 s) with slack in whole periods; the checks' windows are taken from what the engines report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sync/discoveryservice.h"
#include "engine/sync/syncnetworkcontroller.h"
#include "tests/support/networknamespace.h"
#include "tests/support/sharedobjects.h"

namespace kestrix {
namespace {

using test::ChildProcess;
using test::HelperPath;

constexpr int64_t KPeriod = int64_t{KDefaultTtl} * 1000000 / KDefaultTtlRatio;
constexpr int64_t KTtl = int64_t{KDefaultTtl} * 1000000;
constexpr double KQuantum = 4; // one bar of 4/4

struct TBeatSample {
  int64_t wall = 0;
  int64_t host = 0;
  double beat = 0;
};

struct TSessionSample {
  int64_t wall = 0;
  std::string session;
  int32_t peers = 0;
  double tempo = 0;
  int64_t roundTrip = 0; // of the time requests the engine's controller joined with
};

// What one engine process reported.
struct TEngineRun {
  std::string node, founded;
  int64_t on = 0, tempo = 0, off = 0;
  std::vector<TBeatSample> beats;
  std::vector<TSessionSample> sessions;
  bool done = false;
};

TEngineRun ReadRun(ChildProcess& engine) {
  TEngineRun run;
  for (std::string line = engine.ReadLine(30000); !line.empty(); line = engine.ReadLine(30000)) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word == "node") {
      fields >> run.node >> run.founded;
    } else if (word == "on") {
      fields >> run.on;
    } else if (word == "tempo") {
      fields >> run.tempo;
    } else if (word == "off") {
      fields >> run.off;
    } else if (word == "beat") {
      TBeatSample& sample = run.beats.emplace_back();
      fields >> sample.wall >> sample.host >> sample.beat;
    } else if (word == "session") {
      TSessionSample& sample = run.sessions.emplace_back();
      fields >> sample.wall >> sample.session >> sample.peers >> sample.tempo >> sample.roundTrip;
    } else if (word == "done") {
      run.done = true;
    }
  }
  return run;
}

// The first session sample at or after `from` that satisfies the test.
template <typename TTest>
std::optional<TSessionSample> FirstSession(const TEngineRun& run, int64_t from, TTest test) {
  for (const TSessionSample& sample : run.sessions) {
    if (sample.wall >= from && test(sample))
      return sample;
  }
  return std::nullopt;
}

// The engine's beat at a host time, between the two samples around it.
std::optional<double> BeatAt(const TEngineRun& run, int64_t host) {
  for (size_t i = 1; i < run.beats.size(); ++i) {
    const TBeatSample& a = run.beats[i - 1];
    const TBeatSample& b = run.beats[i];
    if (a.host <= host && host <= b.host && b.host > a.host)
      return a.beat + (b.beat - a.beat) * static_cast<double>(host - a.host) /
                          static_cast<double>(b.host - a.host);
  }
  return std::nullopt;
}

// The phase difference of the two engines within the quantum, in milliseconds at the tempo, for
// the second's samples between the wall times.
std::vector<double> PhaseGapsMs(const TEngineRun& first, const TEngineRun& second, int64_t from,
                                int64_t to, double tempo) {
  std::vector<double> gaps;
  for (const TBeatSample& sample : second.beats) {
    if (sample.wall < from || sample.wall > to)
      continue;
    const std::optional<double> other = BeatAt(first, sample.host);
    if (!other)
      continue;
    double gap = std::fmod(*other - sample.beat, KQuantum);
    if (gap >= KQuantum / 2)
      gap -= KQuantum;
    if (gap < -KQuantum / 2)
      gap += KQuantum;
    gaps.push_back(std::fabs(gap) * 60000.0 / tempo);
  }
  return gaps;
}

// The child fails, naming the value, when it is not within `tolerance` of `expected`.
void ExpectNear(double value, double expected, double tolerance, const std::string& what,
                int line) {
  if (!(std::fabs(value - expected) <= tolerance))
    test::FailInChild(__FILE__, line,
                      what + ": " + std::to_string(value) + ", not " + std::to_string(expected));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// How late the engine's buffers come, in milliseconds: the median of how far the host-time
// spacing of its beat samples (every fifth 10 ms buffer) strays from 50 ms.
double Lateness(const TEngineRun& run) {
  std::vector<double> strays;
  for (size_t i = 1; i < run.beats.size(); ++i)
    strays.push_back(
        std::fabs(static_cast<double>(run.beats[i].host - run.beats[i - 1].host) - 50000.0) /
        1000.0);
  return strays.empty() ? 0 : Median(strays);
}

// The engine's beats per minute between two wall times, from its first and last samples there.
double BeatRate(const TEngineRun& run, int64_t from, int64_t to) {
  const TBeatSample* a = nullptr;
  const TBeatSample* b = nullptr;
  for (const TBeatSample& sample : run.beats) {
    if (sample.wall < from || sample.wall > to)
      continue;
    if (!a)
      a = &sample;
    b = &sample;
  }
  CHILD_EXPECT(a && b && b->host > a->host);
  return (b->beat - a->beat) * 60000000.0 / static_cast<double>(b->host - a->host);
}

TEST(SyncControllerNetwork, TwoEnginesInTwoNamespacesFollowOneSessionAndTheFirstLeadsAgainAlone) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const int firstSpace = test::EnterNewNetworkNamespace();
    test::Ip({"link", "add", "kxa", "type", "veth", "peer", "name", "kxb"});
    test::Ip({"addr", "add", "169.254.77.1/24", "dev", "kxa"});
    const int secondSpace = test::EnterNewNetworkNamespace();
    test::EnterNetworkNamespace(firstSpace);
    test::Ip({"link", "set", "kxb", "netns",
              "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(secondSpace)});
    test::Ip({"link", "set", "kxa", "up"});
    test::EnterNetworkNamespace(secondSpace);
    test::Ip({"addr", "add", "169.254.77.2/24", "dev", "kxb"});
    test::Ip({"link", "set", "kxb", "up"});

    // The first: 120, its own tempo 110 after 5 s, alone again once the second went, off at
    // 17 s. The second, started 0.5 s later (or more, on a loaded machine): 100 (it follows the
    // session's 120), 150 after 6.5 s, off at 8 s.
    test::EnterNetworkNamespace(firstSpace);
    ChildProcess first;
    CHILD_EXPECT(first.Start(
        {HelperPath("syncengine"), test::UniqueName("sync-a"), "120", "110", "5000", "17000"}));
    CHILD_EXPECT(first.ReadLine(20000).rfind("node ", 0) == 0);
    usleep(500000);
    test::EnterNetworkNamespace(secondSpace);
    ChildProcess second;
    CHILD_EXPECT(second.Start(
        {HelperPath("syncengine"), test::UniqueName("sync-b"), "100", "150", "6500", "8000"}));
    TEngineRun secondRun = ReadRun(second);
    TEngineRun firstRun = ReadRun(first);
    CHILD_EXPECT_EQ(first.Wait(), 0);
    CHILD_EXPECT_EQ(second.Wait(), 0);
    CHILD_EXPECT(firstRun.done && secondRun.done);
    // ReadRun of the first missed its node line, read above.
    const std::optional<TSessionSample> firstOwn =
        FirstSession(firstRun, 0, [](const TSessionSample&) { return true; });
    CHILD_EXPECT(firstOwn.has_value());
    const std::string session = firstOwn->session;

    // The second joins the first's session within two announcement periods of switching on.
    const std::optional<TSessionSample> joined = FirstSession(
        secondRun, secondRun.on, [&](const TSessionSample& s) { return s.session == session; });
    CHILD_EXPECT(joined.has_value());
    CHILD_EXPECT(joined->wall - secondRun.on <= 2 * KPeriod + KPeriod / 2);
    CHILD_EXPECT(FirstSession(firstRun, joined->wall, [](const TSessionSample& s) {
                   return s.peers == 1;
                 }).has_value());

    // Same phase at the same host time, settled a second after the second follows the session:
    // after the join and after the second's own switch-on, whose timeline its audio side keeps
    // for a while. Up to the first's tempo change (after a tempo change the engines follow by
    // tempo factor; their phase is not judged there).
    const int64_t follows =
        std::max(joined->wall, secondRun.on + KAudioChangeHoldMicroseconds) + 1000000;
    const std::vector<double> before =
        PhaseGapsMs(firstRun, secondRun, follows, firstRun.tempo, 120);
    CHILD_EXPECT(before.size() >= 5);
    // Within 1 ms, plus half the shortest round trip of the time requests the second joined with
    // (the error bound of its measured transform, a tenth of a millisecond on an idle machine),
    // plus twice how late the engines' buffers come (0 on an idle machine: an engine cannot follow
    // more closely than its buffers keep time).
    const double bound = 1.0 + static_cast<double>(secondRun.sessions.back().roundTrip) / 2000.0 +
                         2 * std::max(Lateness(firstRun), Lateness(secondRun));
    ExpectNear(Median(before), 0, bound, "phase gap in ms before the tempo change", __LINE__);

    // The first's tempo reached the second (which beats at it), and the second's the first.
    CHILD_EXPECT(FirstSession(secondRun, firstRun.tempo, [](const TSessionSample& s) {
                   return std::fabs(s.tempo - 110) < 0.01;
                 }).has_value());
    ExpectNear(BeatRate(secondRun, firstRun.tempo + 500000, secondRun.tempo), 110, 2,
               "beats per minute", __LINE__);
    const std::optional<TSessionSample> heard =
        FirstSession(firstRun, secondRun.tempo,
                     [](const TSessionSample& s) { return std::fabs(s.tempo - 150) < 0.01; });
    CHILD_EXPECT(heard && heard->wall - secondRun.tempo <= 2 * KPeriod);
    ExpectNear(BeatRate(firstRun, heard->wall + 500000, secondRun.off), 150, 3, "beats per minute",
               __LINE__);

    // The second went: the first is alone within the ttl (and a period of slack), and its
    // engine leads again: the session takes its own tempo.
    const std::optional<TSessionSample> alone =
        FirstSession(firstRun, secondRun.off, [](const TSessionSample& s) { return s.peers == 0; });
    CHILD_EXPECT(alone && alone->wall - secondRun.off <= KTtl + KPeriod);
    const std::optional<TSessionSample> leads =
        FirstSession(firstRun, alone->wall,
                     [](const TSessionSample& s) { return std::fabs(s.tempo - 110) < 0.01; });
    CHILD_EXPECT(leads && leads->wall - alone->wall <= 2 * KPeriod);
    ExpectNear(BeatRate(firstRun, leads->wall + 200000, firstRun.off), 110, 2, "beats per minute",
               __LINE__);
  });
}

} // namespace
} // namespace kestrix
