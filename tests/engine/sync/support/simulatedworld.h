// A simulated world of tempo-sync nodes, without the wall clock: true nodes, each running the
// measurement's own code (`TSyncMeasurement`) on a clock of its own, and fake peers that answer as
// a table says (a founder, true members, liars that copy a session and answer off the session's
// time, colluders, slow, silent and stopped peers), on links that delay, lose and reorder their
// datagrams (simulatedway.h). Every true node measures every other and answers its requests with
// its own network time and claim, as the responder does; the world runs their timers at their
// simulated times and reads, every 100 ms, how far each true node's network time is from the
// founder's.
//
//   simulation::TWorld world;
//   world.link = simulatedway::Normal(20000, 10000);
//   world.nodes = {simulation::Founding(1), simulation::Joining(2)};
//   const simulation::TWorldOutcome outcome = simulation::RunWorld(world);
//
// Plain values and one function; a run is one thread's and leaves nothing behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/sync/discoveryprotocol.h"
#include "tests/engine/sync/simulatedway.h"

namespace kestrix::simulation {

inline constexpr int64_t KSecond = 1000000;
inline constexpr int64_t KPeriod = int64_t{KDefaultTtl} * KSecond / KDefaultTtlRatio;
// The oldest session of every world: that of its founder, fake or true.
inline constexpr TNodeId KFoundersSession = {0, 0, 1, 0, 0, 0, 0, 1};
// A true node's host clock when the simulation starts: it started an hour before.
inline constexpr int64_t KNodeClockStart = 3600 * KSecond;
// A fake founder's network time minus the simulation's time.
inline constexpr int64_t KFoundersOffset = 123456789;

// A step of a node's clock, or (`stopped`) a stop of its process: for `by` microseconds nothing
// of it runs while its clock goes on, as under SIGSTOP or a debugger.
struct TClockStep {
  int64_t at = 0; // simulation time
  int64_t by = 0; // added to the node's clock
  bool stopped = false;
};

// A node that runs the measurement's own code. Its node id ends in `id`, as its address does;
// the one that founds has the session KFoundersSession, the others younger sessions of their own.
struct TTrueNode {
  uint8_t id = 0;
  bool founds = false;
  int64_t startAt = 0;                  // simulation time it starts
  int64_t clockStart = KNodeClockStart; // its host clock at simulation time 0
  std::optional<TClockStep> step;
};

// A fake peer, of the founder's session unless it says otherwise.
struct TFakePeer {
  uint8_t id = 0;                   // its node id's last byte, and its address's
  int64_t offset = KFoundersOffset; // its network time minus the simulation's time
  int64_t lie = 0;                  // added to the network time of its replies...
  int64_t liesFrom = 0;             // ...from this simulation time on
  bool liesEveryOtherBurst = false;
  int64_t claimed = 0;             // the uncertainty its replies claim
  bool silent = false;             // answers nothing
  int64_t late = 0;                // how long it takes to answer
  int64_t startAt = 0;             // simulation time it first announces
  std::optional<TNodeId> session;  // none: the founder's
  int32_t sharesEndpointWith = -1; // the peer at whose endpoint it answers, or -1
  int64_t stoppedAt = -1;          // its process stops here (simulation time)...
  int64_t stoppedFor = 0;          // ...for this long: it announces nothing and answers later
};

struct TWorld {
  simulatedway::TWay link = simulatedway::Uniform(50, 20); // every datagram's, each way
  std::vector<TTrueNode> nodes;
  std::vector<TFakePeer> peers;
  int64_t runFor = 90 * KSecond;
  int64_t settledAfter = 0; // from when a node's largest error counts
  int64_t remeasureMs = 5000;
  uint64_t seed = 7;
};

// What one true node showed from its join on (but for the 10 s after a step of its clock).
struct TNodeOutcome {
  std::optional<int64_t> joinedAt; // in the founder's session, or (the founder) with a peer in it
  int64_t medianError = 0;         // microseconds off the founder's network time
  int64_t maxError = 0;            // from the world's settledAfter on
  int64_t finalError = 0;          // at the end
  int64_t disagreeing = 0;
  int64_t held = 0;
  int64_t silent = 0;
  double farthestRate = 1; // the rate furthest from 1 the node took
  bool follows = false;    // follows its members at the end
  int32_t fewestPeers = INT32_MAX;
  std::string Describe() const;
};

struct TWorldOutcome {
  std::vector<TNodeOutcome> nodes;     // in the world's order
  std::map<uint8_t, int32_t> burstsTo; // bursts each fake peer got, by its id
  std::string Describe() const;
};

// The founder's network time minus the simulation's time: the founding true node's clock, else
// the first fake peer that tells no lie, else a true node's clock.
int64_t FoundersOffset(const TWorld& world);

// Runs the world on the calling thread.
TWorldOutcome RunWorld(const TWorld& world);

inline TTrueNode Founding(uint8_t id, int64_t startAt = 0) {
  return {id, true, startAt, KNodeClockStart, std::nullopt};
}
inline TTrueNode Joining(uint8_t id, int64_t startAt = 0) {
  return {id, false, startAt, KNodeClockStart, std::nullopt};
}

} // namespace kestrix::simulation
