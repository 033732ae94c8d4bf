// The bounded table of peers: vectors reserved once, searched linearly (they hold at most a few
// hundred and a thousand small records), with a replaceable entry given to a new node when full.
#include "engine/sync/peertable.h"

#include <algorithm>
#include <cstring>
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

// The id's bytes as one number, for the searches (equality only: the order is not the ids').
uint64_t KeyOf(const TNodeId& id) {
  uint64_t key;
  std::memcpy(&key, id.data(), sizeof key);
  return key;
}

bool SameEndpoint(const TPeer& a, const TPeer& b) {
  return a.address == b.address && a.port == b.port;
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
  mSilences.reserve(KSilenceRecords);
}

bool TPeerTable::Update(const TPeer& peer, const TNodeId& ownSession) {
  if (TPeer* known = Find(peer.nodeId)) {
    const bool sameEndpoint = SameEndpoint(*known, peer);
    const bool changed = !sameEndpoint || known->sessionId != peer.sessionId ||
                         known->timeline != peer.timeline ||
                         known->interfaceAddress != peer.interfaceAddress;
    const TPeer before = *known;
    *known = peer;
    if (sameEndpoint) {
      known->silence = before.silence;
      known->answered = before.answered;
      known->probing = before.probing;
      known->probedAt = before.probedAt;
      known->answeredAt = before.answeredAt;
      known->claimed = before.claimed;
      known->split = before.split;
      known->disagreedAt = before.disagreedAt;
    }
    return changed;
  }
  // A node left out of a full table keeps its record as it is: one search per announcement.
  TPeer entering = peer;
  const auto record = FindSilence(peer.nodeId);
  const bool recalled =
      record != mSilences.end() && record->address == peer.address && record->port == peer.port;
  if (recalled)
    entering.silence = record->silence;
  const bool full = mPeers.size() >= mCapacity;
  TPeer* replaced = !full || entering.PassedOverAt(entering.heardAt)
                        ? nullptr
                        : Replaceable(ownSession, entering.heardAt);
  if (full && !replaced) {
    if (!recalled)
      Remember(entering);
    ++mLeftOut;
    return false;
  }
  if (record != mSilences.end()) {
    *record = mSilences.back();
    mSilences.pop_back();
  }
  if (!full) {
    mPeers.push_back(entering);
    return true;
  }
  Remember(*replaced);
  *replaced = entering;
  ++mEvictions;
  return true;
}

TPeer* TPeerTable::Replaceable(const TNodeId& ownSession, int64_t now) {
  TPeer* chosen = nullptr;
  for (TPeer& peer : mPeers) {
    // A member of the node's session is kept until it is found silent: it is probed like any
    // other, and ids that only claim the session must not keep every other peer out.
    if (peer.answered || peer.probing || (peer.sessionId == ownSession && !peer.PassedOverAt(now)))
      continue;
    // A peer passed over goes before one not yet found silent, then the one heard longest ago.
    const auto rank = [now](const TPeer& p) { return std::pair(!p.PassedOverAt(now), p.heardAt); };
    if (!chosen || rank(peer) < rank(*chosen))
      chosen = &peer;
  }
  if (chosen)
    return chosen;
  // Every entry answered or is kept. A peer that announces a younger session than the node's is of
  // no use to the join rule, which moves only to older sessions: the youngest such gives way, so
  // that a crowd that answers cannot keep two nodes that joined different sessions of it from
  // hearing each other.
  for (TPeer& peer : mPeers) {
    if (peer.probing || peer.sessionId <= ownSession)
      continue;
    if (!chosen || peer.sessionId > chosen->sessionId)
      chosen = &peer;
  }
  return chosen;
}

void TPeerTable::Remember(const TPeer& peer) {
  if (!peer.silence.Any())
    return;
  const TSilenceRecord record{peer.nodeId, peer.address, peer.port, peer.silence};
  if (const auto known = FindSilence(peer.nodeId); known != mSilences.end()) {
    *known = record;
    return;
  }
  if (mSilences.size() < KSilenceRecords) {
    mSilences.push_back(record);
    return;
  }
  *std::min_element(mSilences.begin(), mSilences.end(), [](const auto& a, const auto& b) {
    return a.silence.passedOverUntil < b.silence.passedOverUntil;
  }) = record;
}

std::vector<TPeerTable::TSilenceRecord>::iterator TPeerTable::FindSilence(const TNodeId& nodeId) {
  const uint64_t key = KeyOf(nodeId);
  return std::find_if(mSilences.begin(), mSilences.end(),
                      [key](const TSilenceRecord& r) { return KeyOf(r.nodeId) == key; });
}

bool TPeerTable::Expire(int64_t now) {
  const size_t before = mPeers.size();
  std::erase_if(mPeers, [&](const TPeer& peer) {
    if (peer.expiresAt > now)
      return false;
    Remember(peer);
    return true;
  });
  return mPeers.size() != before;
}

void TPeerTable::Postpone(int64_t by) {
  for (TPeer& peer : mPeers)
    peer.expiresAt = SaturatedAdd(peer.expiresAt, by);
}

const TPeer* TPeerTable::Find(const TNodeId& nodeId) const {
  const uint64_t key = KeyOf(nodeId);
  for (const TPeer& peer : mPeers) {
    if (KeyOf(peer.nodeId) == key)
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
    if (peer.answered && !peer.PassedOverAt(now))
      first = std::min(first, peer.sessionId);
  }
  return first;
}

const TPeer* TPeerTable::PassedOverAtEndpoint(uint32_t address, uint16_t port, int64_t now) const {
  for (const TPeer& peer : mPeers) {
    if (peer.address == address && peer.port == port && peer.PassedOverAt(now))
      return &peer;
  }
  return nullptr;
}

bool TPeerTable::ProbingAtEndpoint(uint32_t address, uint16_t port) const {
  return std::any_of(mPeers.begin(), mPeers.end(), [&](const TPeer& peer) {
    return peer.address == address && peer.port == port && peer.probing;
  });
}

const TPeer* TPeerTable::LatestOfSession(const TNodeId& sessionId) const {
  return LatestOf(mPeers, [&](const TPeer& peer) { return peer.sessionId == sessionId; });
}

const TPeer* TPeerTable::LatestAnsweringOfSession(const TNodeId& sessionId, int64_t now) const {
  return LatestOf(mPeers, [&](const TPeer& peer) {
    return peer.sessionId == sessionId && peer.answered && !peer.PassedOverAt(now);
  });
}

const TPeer* TPeerTable::LatestTriedOfSession(const TNodeId& sessionId, int64_t now,
                                              const TNodeId& except) const {
  return LatestOf(mPeers, [&](const TPeer& peer) {
    return peer.sessionId == sessionId && peer.nodeId != except && !peer.PassedOverAt(now);
  });
}

} // namespace kestrix
