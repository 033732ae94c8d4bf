// `TPeerTable`: the other nodes one node has heard, each with its latest announcement, kept until
// the announcement's ttl runs out. The table never holds more than its capacity. A node heard for
// the first time when it is full takes the place of one that never answered a time request, has no
// probe under way and is no member of the node's own session unless passed over, one passed over
// first, else the one heard from longest ago; when every entry answered, is probed or is a member
// of the node's session not found silent, the new node takes the place of the peer of the youngest
// session younger than the node's own that has no probe under way (the join rule moves only to
// older sessions), else it is left out. So a crowd of ids that never answer neither pushes out a
// peer that did nor a member of the node's own session that answers, a crowd that claims the
// node's session keeps no peer out once found silent, a crowd that answers keeps no node out of
// the table of a node that joined one of its sessions, and a flood of new node ids costs no memory
// beyond the capacity reserved at construction. Whether a peer answers
// outlives its entry: a peer that left the table while it was passed over or logged as silent
// (evicted, or its ttl ran out) gets that back when it is heard again from the same endpoint, from
// a bounded list of such records.
//
//   TPeerTable peers;
//   peers.Update(TPeer::From(received, interfaceAddress, now), mySession);
//   peers.Expire(now);
//   int32_t inMine = peers.CountInSession(mySession);
//
// Thread-safety: one thread at a time (the network thread). Copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

// Whether a node's responder answers, kept while it names the same endpoint: the bursts of time
// requests in a row it left unanswered, the host time until which the join rule passes it over,
// the host time the first of its tries since its last reply was sent (0 when it answered the last
// one), whether its silence was logged, and how many requests went unanswered since that try.
struct TPeerSilence {
  int32_t silentBursts = 0;
  int64_t passedOverUntil = 0;
  int64_t unansweredSince = 0;
  bool logged = false;
  int32_t unanswered = 0; // requests sent to it since unansweredSince

  bool Any() const {
    return silentBursts != 0 || passedOverUntil != 0 || unansweredSince != 0 || logged;
  }
};

// What a node last announced, and when it was heard (host microseconds).
struct TPeer {
  TNodeId nodeId{};
  TNodeId sessionId{};
  TTimeline timeline;            // its session's, in network time
  uint32_t address = 0;          // its responder's IPv4 address, host order
  uint16_t port = 0;             // its responder's port
  uint32_t interfaceAddress = 0; // the local interface it was heard on, IPv4 host order
  int64_t heardAt = 0;
  int64_t expiresAt = 0;
  TPeerSilence silence;
  // Kept with the silence: whether its responder answered a time request at that endpoint, and
  // whether a single request (a probe) sent at host time `probedAt` is under way to it.
  bool answered = false;
  bool probing = false;
  int64_t probedAt = 0;
  int64_t answeredAt = 0; // host time its responder last answered, 0 before
  // What its last burst's replies claimed of their network time's uncertainty (microseconds).
  int64_t claimed = discovery::KMaxClaimedUncertainty;
  // Its time disagreed with the node's estimate and no majority of the session's members said
  // which is right: it is not taken as the node's time peer until a burst of it agrees again.
  bool split = false;
  // Host time a burst of it last disagreed with the node's estimate when the next agreed; 0: none.
  int64_t disagreedAt = 0;

  // True while the join rule passes the peer over.
  bool PassedOverAt(int64_t now) const { return now < silence.passedOverUntil; }

  // The peer a read announcement describes, heard at `now`; it expires ttl seconds later.
  static TPeer From(const discovery::TReceivedState& state, uint32_t interfaceAddress, int64_t now);
};

class TPeerTable {
public:
  // A local network with more tempo-sync nodes than this is not expected; a flood beyond it
  // replaces those that never answered.
  static constexpr size_t KDefaultCapacity = 128;
  // How many silent peers that left the table are remembered (the oldest pass-over is forgotten
  // first).
  static constexpr size_t KSilenceRecords = 1024;

  explicit TPeerTable(size_t capacity = KDefaultCapacity);

  // Stores the peer's announcement in place of what was known of its node (keeping whether it
  // answers when it names the same endpoint); a new node in a full table replaces one as the
  // header says, or is left out. True when the node is new to the table or announces another
  // session, timeline or endpoint than before; false for a repeat and for a node left out.
  bool Update(const TPeer& peer, const TNodeId& ownSession);
  // Drops the peers whose ttl ran out at `now`; true when any was dropped.
  bool Expire(int64_t now);
  // Moves every peer's expiry `by` microseconds later: the time this node was not running (its
  // process stopped, its clock stepped forward) says nothing of whether the peers left.
  void Postpone(int64_t by);
  // The peer of a node, or null.
  const TPeer* Find(const TNodeId& nodeId) const;
  TPeer* Find(const TNodeId& nodeId);
  // How many known peers announce the session.
  int32_t CountInSession(const TNodeId& sessionId) const;
  // The session the join rule picks among `own` and the sessions of the peers that answered and
  // are not passed over at `now`: the smallest id.
  TNodeId FirstSession(const TNodeId& own, int64_t now) const;
  // The peer of the session heard from last, or null when no peer announces it.
  const TPeer* LatestOfSession(const TNodeId& sessionId) const;
  // The same among the peers that answered and are not passed over at `now`.
  const TPeer* LatestAnsweringOfSession(const TNodeId& sessionId, int64_t now) const;
  // The same among the peers not passed over at `now`, answered or not, other than `except`.
  const TPeer* LatestTriedOfSession(const TNodeId& sessionId, int64_t now,
                                    const TNodeId& except) const;

  // A peer naming the responder endpoint that is passed over at `now`, or null.
  const TPeer* PassedOverAtEndpoint(uint32_t address, uint16_t port, int64_t now) const;
  // True when a probe is under way to a peer naming the responder endpoint.
  bool ProbingAtEndpoint(uint32_t address, uint16_t port) const;

  size_t Size() const { return mPeers.size(); }
  size_t Capacity() const { return mCapacity; }
  // How many nodes were pushed out by a full table, and how many new ones a full table left out.
  int64_t Evictions() const { return mEvictions; }
  int64_t LeftOut() const { return mLeftOut; }
  const std::vector<TPeer>& Peers() const { return mPeers; }
  // The same, to change what the table keeps of each peer.
  std::span<TPeer> MutablePeers() { return mPeers; }

private:
  struct TSilenceRecord {
    TNodeId nodeId{};
    uint32_t address = 0;
    uint16_t port = 0;
    TPeerSilence silence;
  };

  // Keeps what the table knows of a leaving peer's silence.
  void Remember(const TPeer& peer);
  // The record of a node's silence, or the end.
  std::vector<TSilenceRecord>::iterator FindSilence(const TNodeId& nodeId);
  // The entry a new node may replace, or null.
  TPeer* Replaceable(const TNodeId& ownSession, int64_t now);

  size_t mCapacity;
  std::vector<TPeer> mPeers;
  std::vector<TSilenceRecord> mSilences;
  int64_t mEvictions = 0;
  int64_t mLeftOut = 0;
};

} // namespace kestrix
