// The bounded table of peers: a vector reserved once, searched linearly (it holds at most a few
// hundred small records), with the oldest entry replaced when it is full.
#include "engine/sync/peertable.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrix {

namespace {

constexpr int64_t KMicrosecondsPerSecond = 1000000;

// The peer heard from last among those the test keeps, or null.
template <typename TKeep> const TPeer* LatestOf(const std::vector<TPeer>& peers, TKeep keep) {
  const TPeer* latest = nullptr;
  for (const TPeer& peer : peers) {
    if (keep(peer) && (!latest || peer.heardAt > latest->heardAt))
      latest = &peer;
  }
  return latest;
}

} // namespace

TPeer TPeer::From(const discovery::TReceivedState& state, uint32_t interfaceAddress, int64_t now) {
  TPeer peer;
  peer.nodeId = state.nodeId;
  peer.sessionId = state.payload.sessionId;
  peer.timeline = state.Timeline();
  peer.address = state.payload.address;
  peer.port = state.payload.port;
  peer.interfaceAddress = interfaceAddress;
  peer.heardAt = now;
  peer.expiresAt = now + int64_t{state.ttl} * KMicrosecondsPerSecond;
  return peer;
}

TPeerTable::TPeerTable(size_t capacity) : mCapacity(capacity) {
  if (capacity == 0)
    throw std::invalid_argument("peer table of capacity 0");
  mPeers.reserve(capacity);
}

void TPeerTable::Update(const TPeer& peer) {
  if (TPeer* known = Find(peer.nodeId)) {
    const bool sameEndpoint = known->address == peer.address && known->port == peer.port;
    const TPeer before = *known;
    *known = peer;
    if (sameEndpoint) {
      known->silentBursts = before.silentBursts;
      known->passedOverUntil = before.passedOverUntil;
      known->silenceLogged = before.silenceLogged;
    }
    return;
  }
  if (mPeers.size() < mCapacity) {
    mPeers.push_back(peer);
    return;
  }
  auto oldest = std::min_element(mPeers.begin(), mPeers.end(), [](const TPeer& a, const TPeer& b) {
    return a.heardAt < b.heardAt;
  });
  *oldest = peer;
  ++mEvictions;
}

bool TPeerTable::Expire(int64_t now) {
  const size_t before = mPeers.size();
  std::erase_if(mPeers, [now](const TPeer& peer) { return peer.expiresAt <= now; });
  return mPeers.size() != before;
}

const TPeer* TPeerTable::Find(const TNodeId& nodeId) const {
  for (const TPeer& peer : mPeers) {
    if (peer.nodeId == nodeId)
      return &peer;
  }
  return nullptr;
}

TPeer* TPeerTable::Find(const TNodeId& nodeId) {
  return const_cast<TPeer*>(std::as_const(*this).Find(nodeId));
}

int32_t TPeerTable::CountInSession(const TNodeId& sessionId) const {
  return static_cast<int32_t>(std::count_if(mPeers.begin(), mPeers.end(), [&](const TPeer& peer) {
    return peer.sessionId == sessionId;
  }));
}

TNodeId TPeerTable::FirstSession(const TNodeId& own, int64_t now) const {
  TNodeId first = own;
  for (const TPeer& peer : mPeers) {
    if (!peer.PassedOverAt(now))
      first = std::min(first, peer.sessionId);
  }
  return first;
}

const TPeer* TPeerTable::LatestOfSession(const TNodeId& sessionId) const {
  return LatestOf(mPeers, [&](const TPeer& peer) { return peer.sessionId == sessionId; });
}

const TPeer* TPeerTable::LatestAnsweringOfSession(const TNodeId& sessionId, int64_t now) const {
  return LatestOf(mPeers, [&](const TPeer& peer) {
    return peer.sessionId == sessionId && !peer.PassedOverAt(now);
  });
}

} // namespace kestrix
