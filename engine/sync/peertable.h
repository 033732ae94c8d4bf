// `TPeerTable`: the other nodes one node has heard, each with its latest announcement, kept until
// the announcement's ttl runs out. The table never holds more than its capacity: a node heard for
// the first time when it is full takes the place of the node heard from longest ago, so a flood of
// new node ids costs no memory beyond the capacity reserved at construction.
//
//   TPeerTable peers;
//   peers.Update(TPeer::From(received, interfaceAddress, now));
//   peers.Expire(now);
//   int32_t inMine = peers.CountInSession(mySession);
//
// Thread-safety: one thread at a time (the network thread). Copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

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
  // Whether its responder answers, kept across its announcements while it names the same
  // endpoint: the bursts of time requests in a row it left unanswered, the host time until which
  // the join rule passes it over, and whether its silence was logged.
  int32_t silentBursts = 0;
  int64_t passedOverUntil = 0;
  bool silenceLogged = false;

  // True while the join rule passes the peer over.
  bool PassedOverAt(int64_t now) const { return now < passedOverUntil; }

  // The peer a read announcement describes, heard at `now`; it expires ttl seconds later.
  static TPeer From(const discovery::TReceivedState& state, uint32_t interfaceAddress, int64_t now);
};

class TPeerTable {
public:
  // A local network with more tempo-sync nodes than this is not expected; a flood beyond it
  // evicts the oldest.
  static constexpr size_t KDefaultCapacity = 128;

  explicit TPeerTable(size_t capacity = KDefaultCapacity);

  // Stores the peer's announcement in place of what was known of its node (keeping whether it
  // answers when it names the same endpoint); a new node in a full table evicts the node heard
  // from longest ago.
  void Update(const TPeer& peer);
  // Drops the peers whose ttl ran out at `now`; true when any was dropped.
  bool Expire(int64_t now);
  // The peer of a node, or null.
  const TPeer* Find(const TNodeId& nodeId) const;
  TPeer* Find(const TNodeId& nodeId);
  // How many known peers announce the session.
  int32_t CountInSession(const TNodeId& sessionId) const;
  // The session the join rule picks among `own` and the sessions of the peers not passed over at
  // `now`: the smallest id.
  TNodeId FirstSession(const TNodeId& own, int64_t now) const;
  // The peer of the session heard from last, or null when no peer announces it.
  const TPeer* LatestOfSession(const TNodeId& sessionId) const;
  // The same among the peers not passed over at `now`.
  const TPeer* LatestAnsweringOfSession(const TNodeId& sessionId, int64_t now) const;

  size_t Size() const { return mPeers.size(); }
  size_t Capacity() const { return mCapacity; }
  // How many nodes were pushed out by a full table.
  int64_t Evictions() const { return mEvictions; }
  const std::vector<TPeer>& Peers() const { return mPeers; }

private:
  size_t mCapacity;
  std::vector<TPeer> mPeers;
  int64_t mEvictions = 0;
};

} // namespace kestrix
