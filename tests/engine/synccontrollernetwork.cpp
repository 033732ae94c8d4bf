// Two engines with tempo sync, each in a process of its own (helper "syncengine") and in a network
// namespace of its own, the two namespaces joined by a veth pair: the second joins the first's
// session, their beats agree in phase at the same host time (both read this machine's monotonic
// clock) before and after a tempo change, a tempo set on either engine reaches the other, and when
// the second goes the first is alone again and leads. Timing is judged against the announcement
// period (250 ms) and the ttl (5 s) with slack in whole periods; the checks' windows are taken from
// what the engines report. Phase and tempo are read from the engines' own buffer records (a host
// time and the beat there), so that they say where each engine's timeline places the beat and not
// when the test's threads got the processor; a buffer its thread began more than a buffer late is
// left out and counted, and each figure needs enough buffers that were not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sync/discoveryservice.h"
#include "engine/sync/syncnetworkcontroller.h"
#include "engine/synccontroller.h"
#include "tests/support/networknamespace.h"
#include "tests/support/sharedobjects.h"

namespace kestrix {
namespace {

using test::ChildProcess;
using test::HelperPath;

constexpr int64_t KPeriod = int64_t{KDefaultTtl} * 1000000 / KDefaultTtlRatio;
constexpr int64_t KTtl = int64_t{KDefaultTtl} * 1000000;
constexpr double KQuantum = 4; // one bar of 4/4
// The helper's buffer in host microseconds.
constexpr int64_t KBuffer = 10000;
// How long an engine takes to follow a timeline it has just taken: a few catch-up spans.
constexpr int64_t KSettle = 5 * static_cast<int64_t>(OTivoraSyncController::KCatchUpSpan);
// The fewest buffers begun on time that a phase figure stands on, and the shortest span of them a
// beat rate is read over: a quarter of a second.
constexpr size_t KEnoughBuffers = 25;
constexpr int64_t KRateSpan = static_cast<int64_t>(KEnoughBuffers) * KBuffer;

// One buffer as the engine recorded it.
struct TCycle {
  int64_t host = 0; // the buffer's host time
  int64_t late = 0; // how long after it the thread began the buffer
  double beat = 0;  // the engine's beat at the host time
  double tempo = 0; // the engine's own tempo
};

struct TSessionSample {
  int64_t host = 0;
  std::string session;
  int32_t peers = 0;
  double tempo = 0;
  int64_t roundTrip = 0; // of the time requests the engine's controller joined with
  int64_t intercept = 0; // network minus host time
};

// What one engine process reported.
struct TEngineRun {
  std::string node, founded;
  int64_t on = 0, tempo = 0, off = 0;
  std::vector<TCycle> cycles;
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
    } else if (word == "cycle") {
      TCycle& cycle = run.cycles.emplace_back();
      fields >> cycle.host >> cycle.late >> cycle.beat >> cycle.tempo;
    } else if (word == "session") {
      TSessionSample& sample = run.sessions.emplace_back();
      fields >> sample.host >> sample.session >> sample.peers >> sample.tempo >> sample.roundTrip >>
          sample.intercept;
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
    if (sample.host >= from && test(sample))
      return sample;
  }
  return std::nullopt;
}

// The host time of the engine's first buffer at its own tempo `tempo`.
int64_t OwnTempoFrom(const TEngineRun& run, double tempo) {
  const auto cycle = std::find_if(run.cycles.begin(), run.cycles.end(), [&](const TCycle& c) {
    return std::fabs(c.tempo - tempo) < 0.01;
  });
  CHILD_EXPECT(cycle != run.cycles.end());
  return cycle->host;
}

bool OnTime(const TCycle& cycle) {
  return cycle.late <= KBuffer;
}

// The engine's beat at a host time, within the buffer that holds it, when that buffer and the next
// were both begun on time.
std::optional<double> BeatAt(const TEngineRun& run, int64_t host) {
  const auto next = std::upper_bound(run.cycles.begin(), run.cycles.end(), host,
                                     [](int64_t t, const TCycle& c) { return t < c.host; });
  if (next == run.cycles.begin() || next == run.cycles.end())
    return std::nullopt;
  const TCycle& a = *(next - 1);
  const TCycle& b = *next;
  if (!OnTime(a) || !OnTime(b) || b.host - a.host != KBuffer)
    return std::nullopt;
  return a.beat + (b.beat - a.beat) * static_cast<double>(host - a.host) / KBuffer;
}

// The two engines' phase differences within the quantum, in milliseconds at the tempo, at the
// host time of each of the second's buffers in [from, to) that both engines played on time, and
// how many of its buffers there were left out.
struct TPhaseGaps {
  std::vector<double> ms;
  int32_t late = 0;
};

TPhaseGaps PhaseGaps(const TEngineRun& first, const TEngineRun& second, int64_t from, int64_t to,
                     double tempo) {
  TPhaseGaps gaps;
  for (const TCycle& cycle : second.cycles) {
    if (cycle.host < from || cycle.host >= to)
      continue;
    const std::optional<double> other = BeatAt(first, cycle.host);
    if (!OnTime(cycle) || !other) {
      ++gaps.late;
      continue;
    }
    double gap = std::fmod(*other - cycle.beat, KQuantum);
    if (gap >= KQuantum / 2)
      gap -= KQuantum;
    if (gap < -KQuantum / 2)
      gap += KQuantum;
    gaps.ms.push_back(std::fabs(gap) * 60000.0 / tempo);
  }
  return gaps;
}

// The value that the share `fraction` of the values do not exceed (the nearest rank).
double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

// The child fails, naming the value, when it is not within `tolerance` of `expected`.
void ExpectNear(double value, double expected, double tolerance, const std::string& what,
                int line) {
  if (!(std::fabs(value - expected) <= tolerance))
    test::FailInChild(__FILE__, line,
                      what + ": " + std::to_string(value) + ", not " + std::to_string(expected));
}

// The median phase gap is within 1 ms and the 95th percentile within 2 ms, judged on enough
// buffers: a fault that moves only some buffers leaves the median where it was. A failure names
// the second's last transform intercept too: the first founded the session, whose network time
// is its host time, so the intercept is how far the second's measured transform is off. The
// figures are printed when they pass as well.
void ExpectInPhase(const TPhaseGaps& gaps, const TEngineRun& second, const std::string& when,
                   int line) {
  const std::string counts = " (" + std::to_string(gaps.ms.size()) + " buffers judged, " +
                             std::to_string(gaps.late) + " late; transform off by " +
                             std::to_string(second.sessions.back().intercept) + " us)";
  if (gaps.ms.size() < KEnoughBuffers)
    test::FailInChild(__FILE__, line, "too few buffers to judge the phase " + when + counts);
  const double median = Percentile(gaps.ms, 0.5);
  const double high = Percentile(gaps.ms, 0.95);
  std::printf("phase gap %s: median %.3f ms, 95th percentile %.3f ms%s\n", when.c_str(), median,
              high, counts.c_str());
  std::fflush(stdout);
  ExpectNear(median, 0, 1.0, "median phase gap in ms " + when + counts, line);
  ExpectNear(high, 0, 2.0, "95th percentile of the phase gap in ms " + when + counts, line);
}

// The engine's beats per minute over [from, to): the slope of its beat between the first and the
// last buffer there begun on time, which must be KRateSpan apart at least.
double BeatRate(const TEngineRun& run, int64_t from, int64_t to, int line) {
  const TCycle* a = nullptr;
  const TCycle* b = nullptr;
  for (const TCycle& cycle : run.cycles) {
    if (cycle.host < from || cycle.host >= to || !OnTime(cycle))
      continue;
    if (!a)
      a = &cycle;
    b = &cycle;
  }
  if (!a || b->host - a->host < KRateSpan)
    test::FailInChild(__FILE__, line, "too few buffers on time to read the beat rate over");
  return (b->beat - a->beat) * 60000000.0 / static_cast<double>(b->host - a->host);
}

TEST(SyncControllerNetwork, TwoEnginesInTwoNamespacesFollowOneSessionAndTheFirstLeadsAgainAlone) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();

    // The first: 120, its own tempo 110 after 4.5 s, alone again once the second went, off at
    // 17 s. The second, on half a second later: 100 (it follows the session's 120), 150 after
    // 6.5 s, off at 8 s. Each goes on when told, once both have started, so that their order and
    // spacing do not hang on how fast each process starts; the second starts once the first made
    // its controller, so that the first's session is the older one.
    test::EnterNetworkNamespace(firstSpace);
    ChildProcess first;
    CHILD_EXPECT(first.Start(
        {HelperPath("syncengine"), test::UniqueName("sync-a"), "120", "110", "4500", "17000"}));
    CHILD_EXPECT(first.ReadLine(30000).rfind("node ", 0) == 0);
    test::EnterNetworkNamespace(secondSpace);
    ChildProcess second;
    CHILD_EXPECT(second.Start(
        {HelperPath("syncengine"), test::UniqueName("sync-b"), "100", "150", "6500", "8000"}));
    CHILD_EXPECT(second.ReadLine(30000).rfind("node ", 0) == 0);
    first.Kill(SIGUSR1);
    usleep(500000);
    second.Kill(SIGUSR1);
    TEngineRun secondRun = ReadRun(second);
    TEngineRun firstRun = ReadRun(first);
    CHILD_EXPECT_EQ(first.Wait(), 0);
    CHILD_EXPECT_EQ(second.Wait(), 0);
    CHILD_EXPECT(firstRun.done && secondRun.done);
    // ReadRun missed both node lines, read above.
    const std::optional<TSessionSample> firstOwn =
        FirstSession(firstRun, 0, [](const TSessionSample&) { return true; });
    CHILD_EXPECT(firstOwn.has_value());
    const std::string session = firstOwn->session;

    // The second joins the first's session within a few announcement periods of switching on (the
    // simulated links test the join's timing without the machine's load).
    const std::optional<TSessionSample> joined = FirstSession(
        secondRun, secondRun.on, [&](const TSessionSample& s) { return s.session == session; });
    CHILD_EXPECT(joined.has_value());
    if (joined->host - secondRun.on > 4 * KPeriod)
      test::FailInChild(__FILE__, __LINE__,
                        "joined " + std::to_string(joined->host - secondRun.on) +
                            " us after switching on");
    CHILD_EXPECT(FirstSession(firstRun, joined->host, [](const TSessionSample& s) {
                   return s.peers == 1;
                 }).has_value());

    // Same phase at the same host time once the second follows the session: after the join and
    // after the second's own switch-on, whose timeline its audio side keeps for a while, up to the
    // first's tempo change. Again once the change reached the second and the first's audio side
    // follows the session again, up to the second's tempo change.
    const int64_t firstChange = OwnTempoFrom(firstRun, 110);
    const int64_t secondChange = OwnTempoFrom(secondRun, 150);
    const int64_t follows =
        std::max(joined->host, secondRun.on + KAudioChangeHoldMicroseconds) + KSettle;
    ExpectInPhase(PhaseGaps(firstRun, secondRun, follows, firstChange, 120), secondRun,
                  "before the tempo change", __LINE__);
    const std::optional<TSessionSample> heard =
        FirstSession(secondRun, firstRun.tempo,
                     [](const TSessionSample& s) { return std::fabs(s.tempo - 110) < 0.01; });
    CHILD_EXPECT(heard.has_value());
    const int64_t followsAgain =
        std::max(heard->host, firstChange + KAudioChangeHoldMicroseconds) + KSettle;
    ExpectInPhase(PhaseGaps(firstRun, secondRun, followsAgain, secondChange, 110), secondRun,
                  "after the tempo change", __LINE__);

    // The first's tempo reached the second (which beats at it), and the second's the first.
    ExpectNear(BeatRate(secondRun, heard->host + KSettle, secondChange, __LINE__), 110, 2,
               "beats per minute", __LINE__);
    const std::optional<TSessionSample> heardBack =
        FirstSession(firstRun, secondRun.tempo,
                     [](const TSessionSample& s) { return std::fabs(s.tempo - 150) < 0.01; });
    CHILD_EXPECT(heardBack && heardBack->host - secondRun.tempo <= 2 * KPeriod);
    ExpectNear(BeatRate(firstRun, heardBack->host + KSettle, secondRun.off, __LINE__), 150, 3,
               "beats per minute", __LINE__);

    // The second went: the first is alone within the ttl (and a period of slack), and its
    // engine leads again: the session takes its own tempo.
    const std::optional<TSessionSample> alone =
        FirstSession(firstRun, secondRun.off, [](const TSessionSample& s) { return s.peers == 0; });
    CHILD_EXPECT(alone && alone->host - secondRun.off <= KTtl + KPeriod);
    const std::optional<TSessionSample> leads =
        FirstSession(firstRun, alone->host,
                     [](const TSessionSample& s) { return std::fabs(s.tempo - 110) < 0.01; });
    CHILD_EXPECT(leads && leads->host - alone->host <= 2 * KPeriod);
    ExpectNear(BeatRate(firstRun, leads->host + KSettle, firstRun.off, __LINE__), 110, 2,
               "beats per minute", __LINE__);
  });
}

} // namespace
} // namespace kestrix
