// The tempo sync's announcement format: IPv4 addresses and endpoints as plain values, the shared
// timeline value `TTimeline` with its conversions between time and beats, the transform from a
// node's host time to the network time the messages carry (`TNetworkTimeTransform`), the state one
// announcement carries (`TAnnouncedState`), the writer of a state announcement and the strict
// reader the project's own receivers use. (The send on a socket is the library's own business,
// engine/sync/discoverysockets.h.)
//
// One announcement is one UDP datagram of at most 512 bytes, every integer big-endian:
//   "_ksdp_v" 0x01 | type 1 | ttl | group id 0 (2) | node id (8)          20-byte header
//   'tmln' 24 | micros per beat, beat origin, time origin (3 x int64)      32
//   'sess' 8  | session id (8)                                            16
//   'mep4' 6  | IPv4 address (4), port (2) of the responder socket        14  = 82 bytes
//
//   TAnnouncedState state{node, session, timeline, {*TIpv4Address::Parse("192.168.1.20"), 4711}};
//   uint8_t bytes[discovery::KMaxMessageSize];
//   const uint8_t* end = discovery::WriteStateMessage(node, 5, discovery::KStateAnnouncement,
//                                                     discovery::MakeAnnouncementPayload(state),
//                                                     bytes);
//
// Plain values and free functions: safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/saturating.h"

namespace kestrix {

// An IPv4 address as a number in host order (192.168.1.20 is 0xC0A80114). Ordered and compared
// as that number.
struct TIpv4Address {
  uint32_t value = 0;

  // The address of dotted-decimal text ("192.168.1.20": four numbers 0..255 without leading
  // zeros); none for anything else (IPv6 text among it).
  static std::optional<TIpv4Address> Parse(std::string_view text);
  // The dotted-decimal text.
  std::string ToString() const;
  // 0.0.0.0, which names no interface.
  bool IsUnspecified() const { return value == 0; }
  // 224.0.0.0 to 239.255.255.255, a group and no interface.
  bool IsMulticast() const { return (value >> 28) == 0xE; }

  friend auto operator<=>(const TIpv4Address&, const TIpv4Address&) = default;
};

// A UDP endpoint: IPv4 address and port (host order).
struct TIpv4Endpoint {
  TIpv4Address address;
  uint16_t port = 0;

  friend auto operator<=>(const TIpv4Endpoint&, const TIpv4Endpoint&) = default;
};

// A node or session identifier: 8 opaque bytes, sent in their stored order.
using TNodeId = std::array<uint8_t, 8>;

// The tempo a timeline starts with when none was set: a zero tempo would make every conversion
// divide by zero.
inline constexpr double KDefaultTempo = 120.0;
// The tempo range a session carries, in beats per minute. The writer clamps into it, so that every
// announcement it makes has a micros-per-beat value the reader accepts.
inline constexpr double KMinSessionTempo = 20.0;
inline constexpr double KMaxSessionTempo = 999.0;

// The tempo clamped into the session range; not-a-number becomes the lowest tempo.
double ClampedSessionTempo(double tempo);

// The micros per beat of the session range's ends (999 and 20 beats per minute): all the writer
// sends.
inline constexpr int64_t KMinMicrosPerBeat = 60060;
inline constexpr int64_t KMaxMicrosPerBeat = 3000000;
// The largest magnitude of a session timeline's beat origin (micro-beats) and time origin
// (microseconds), and of the times a time message carries: 2^53, 285 years of microseconds. Every
// integer up to it is exact as a double, and the timelines' sums and products of such values
// stay far inside int64.
inline constexpr int64_t KMaxTimelineOrigin = int64_t{1} << 53;

// Timeline arithmetic is held at the ends of the int64 range instead of overflowing
// (core/saturating.h), so that no value a peer sends can make it undefined.

// A musical timeline: `beatOrigin` (micro-beats, 1,000,000 per beat) falls on `timeOrigin`
// (microseconds of the time base the timeline is expressed in) and the beats run at `tempo`.
// A plain value; equal when all three fields are equal.
struct TTimeline {
  double tempo = KDefaultTempo;
  int64_t beatOrigin = 0;
  int64_t timeOrigin = 0;

  // llround(60,000,000 / tempo): whole microseconds per beat, the form the tempo travels in.
  int64_t MicrosPerBeat() const;
  // The beat (micro-beats) at time `t`.
  int64_t BeatAt(int64_t t) const;
  // The time (microseconds) of beat `b` (micro-beats).
  int64_t TimeAt(int64_t b) const;
  // True when the writer sends the timeline as it is: micros per beat within
  // KMinMicrosPerBeat..KMaxMicrosPerBeat and both origins within +-KMaxTimelineOrigin. A session
  // holds only such timelines, so what a node announces is the timeline it follows.
  bool IsSessionTimeline() const;

  friend bool operator==(const TTimeline&, const TTimeline&) = default;
};

// Host time to network time: network = llround(host x slope) + intercept, held at the ends of the
// int64 range. Starts as the identity.
struct TNetworkTimeTransform {
  double slope = 1.0;
  int64_t intercept = 0;

  int64_t HostToNetwork(int64_t host) const;
  int64_t NetworkToHost(int64_t network) const;

  friend bool operator==(const TNetworkTimeTransform&, const TNetworkTimeTransform&) = default;
};

// What one node announces on one network interface.
struct TAnnouncedState {
  TNodeId nodeId{};
  TNodeId sessionId{};
  TTimeline timeline;     // the session's, in network time
  TIpv4Endpoint endpoint; // local endpoint of the interface's responder socket

  friend bool operator==(const TAnnouncedState&, const TAnnouncedState&) = default;
};

// The group every announcement goes to: 224.76.78.75, port 20808.
inline constexpr TIpv4Endpoint DiscoveryMulticastEndpoint() {
  return {{0xE04C4E4B}, 20808};
}

// Lifetime of an announced state in seconds, and how many announcements it spans: one every
// 5000 / 20 = 250 ms.
inline constexpr uint8_t KDefaultTtl = 5;
inline constexpr uint8_t KDefaultTtlRatio = 20;
// No two announcements of one broadcaster are closer than this.
inline constexpr int64_t KMinBroadcastSpacingMs = 50;

namespace discovery {

inline constexpr size_t KMaxMessageSize = 512;
inline constexpr size_t KHeaderSize = 20;
inline constexpr size_t KEntryHeadSize = 8;
inline constexpr size_t KStateMessageSize = 82;
inline constexpr uint8_t KProtocolVersion = 1;
inline constexpr uint8_t KStateAnnouncement = 1;
// The responder's two messages, sent by unicast to an announced endpoint and answered to the
// sender: a request carries the requester's host time, the reply echoes it and adds the
// responder's network time at the moment it answered and its session id.
inline constexpr uint8_t KTimeRequest = 2;
inline constexpr uint8_t KTimeReply = 3;
inline constexpr char KProtocolTag[] = "_ksdp_v";

// The four-character keys of the payload entries, as big-endian numbers.
inline constexpr uint32_t KeyOf(const char (&key)[5]) {
  return uint32_t(uint8_t(key[0])) << 24 | uint32_t(uint8_t(key[1])) << 16 |
         uint32_t(uint8_t(key[2])) << 8 | uint32_t(uint8_t(key[3]));
}
inline constexpr uint32_t KTimelineKey = KeyOf("tmln");
inline constexpr uint32_t KSessionKey = KeyOf("sess");
inline constexpr uint32_t KEndpointKey = KeyOf("mep4");
inline constexpr uint32_t KHostTimeKey = KeyOf("htim");
inline constexpr uint32_t KNetworkTimeKey = KeyOf("gtim");
inline constexpr uint32_t KUncertaintyKey = KeyOf("terr");
inline constexpr uint32_t KSourceKey = KeyOf("tsrc");
inline constexpr uint32_t KTimelineEntrySize = 24;
inline constexpr uint32_t KSessionEntrySize = 8;
inline constexpr uint32_t KTimeEntrySize = 8;
inline constexpr size_t KTimeRequestSize = KHeaderSize + KEntryHeadSize + KTimeEntrySize;
inline constexpr size_t KTimeReplySize =
    KTimeRequestSize + 4 * KEntryHeadSize + 2 * KTimeEntrySize + 2 * KSessionEntrySize;
// The most a reply may claim its network time to be off its session's (microseconds): a larger
// claim is read as this, so that no responder agrees with every other by claiming to know nothing.
inline constexpr int64_t KMaxClaimedUncertainty = 20000;

// The payload of a state announcement, ready to be written.
struct TAnnouncementPayload {
  int64_t microsPerBeat = 0;
  int64_t beatOrigin = 0;
  int64_t timeOrigin = 0;
  TNodeId sessionId{};
  uint32_t address = 0; // IPv4, host order
  uint16_t port = 0;
  uint32_t endpointSize = 6; // value size of the 'mep4' entry, from EndpointEntrySize
};

// Raised when a datagram could not be sent: the send error's text and the address of the
// interface whose socket failed. Copyable.
class UdpSendException : public std::runtime_error {
public:
  UdpSendException(const std::string& what, TIpv4Address interfaceAddress)
      : std::runtime_error(what), mInterfaceAddress(interfaceAddress) {}

  TIpv4Address InterfaceAddress() const { return mInterfaceAddress; }

private:
  TIpv4Address mInterfaceAddress;
};

// The value size of an endpoint's 'mep4' entry: 4 address bytes and 2 port bytes. (Endpoints are
// IPv4 by their type: an interface with only an IPv6 address has none to announce.)
inline constexpr uint32_t EndpointEntrySize(const TIpv4Endpoint&) {
  return 6;
}
// The three entries of a state's announcement, the tempo clamped into the session range.
TAnnouncementPayload MakeAnnouncementPayload(const TAnnouncedState& state);
// Writes header and payload at `out`, which has room for KMaxMessageSize bytes, and returns the
// position behind the last byte. A message that would not stay below 512 bytes raises
// std::range_error "Exceeded maximum message size", a payload whose timeline the reader refuses
// (micros per beat or an origin out of range) std::invalid_argument, both before anything is
// written.
uint8_t* WriteStateMessage(const TNodeId& nodeId, uint8_t ttl, uint8_t messageType,
                           const TAnnouncementPayload& payload, uint8_t* out);

// One state announcement as read from a datagram.
struct TReceivedState {
  TNodeId nodeId{};
  uint8_t ttl = 0;
  uint16_t groupId = 0;
  TAnnouncementPayload payload;

  // The timeline with the tempo recovered as 60,000,000 / micros per beat.
  TTimeline Timeline() const;
};

// The outcome of reading a datagram: the state, or the reason it was refused.
struct TReadResult {
  std::optional<TReceivedState> state;
  std::string reason;
};

// Reads a datagram strictly: 20 to 512 bytes, the tag and version 1, message type 1, group id 0,
// every entry inside the datagram, exactly one each of 'tmln' (24 bytes), 'sess' (8) and 'mep4'
// (6), unknown keys skipped, and a timeline the writer could have sent (micros per beat within
// KMinMicrosPerBeat..KMaxMicrosPerBeat, origins within +-KMaxTimelineOrigin). Anything else is
// refused with a reason. Every writer of the format puts group id 0; a sender of another group
// is not one of the nodes a session is shared with, so its announcements are refused rather than
// joined.
[[nodiscard]] TReadResult ReadStateMessage(std::span<const uint8_t> datagram);

// A request or reply of the responder's protocol.
struct TTimeMessage {
  TNodeId nodeId{};        // the sender
  uint8_t type = 0;        // KTimeRequest or KTimeReply
  int64_t hostTime = 0;    // the requester's host time, echoed by the reply
  int64_t networkTime = 0; // reply: the responder's network time when it answered
  TNodeId sessionId{};     // reply: the responder's session
  // Reply: how far the responder's network time may be off its session's, 0..
  // KMaxClaimedUncertainty (a reply without the entry claims 0, as a session's founder does).
  int64_t uncertainty = 0;
  // Reply: the node whose replies the responder's network time rests on; the responder itself for
  // a founder, and for a reply without the entry.
  TNodeId source{};
};

// What a node's replies claim of its network time: how far it may be off its session's, and the
// node whose replies it rests on (none: the node's own clock, as a founder's).
struct TTimeClaim {
  int64_t uncertainty = 0;
  std::optional<TNodeId> source;
};

// The reply of node `nodeId` of session `sessionId` to a request, with its network time now and its
// claim.
TTimeMessage TimeReply(const TTimeMessage& request, const TNodeId& nodeId, const TNodeId& sessionId,
                       int64_t networkTime, const TTimeClaim& claim);

// Writes a request (20 + 16 bytes) or a reply (20 + 80 bytes) at `out` and returns the end.
uint8_t* WriteTimeMessage(const TTimeMessage& message, uint8_t* out);
// Reads a request or a reply as strictly as ReadStateMessage reads announcements: tag, version,
// type 2 or 3, every entry inside the datagram, 'htim' once, and for a reply 'gtim' and 'sess'
// once each and 'terr' and 'tsrc' at most once (a negative claim refused, a larger one than
// KMaxClaimedUncertainty read as that); unknown keys skipped; both times within
// +-KMaxTimelineOrigin.
[[nodiscard]] std::optional<TTimeMessage> ReadTimeMessage(std::span<const uint8_t> datagram);

} // namespace discovery
} // namespace kestrix
