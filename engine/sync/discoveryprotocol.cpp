// Writer, sender and strict reader of state announcements. Every multi-byte integer is written
// and read big-endian one byte at a time, so the code does not depend on the host's byte order.
#include "engine/sync/discoveryprotocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrix {

namespace {

// A tempo in beats per minute divides this to give microseconds per beat: 60e6 / 120 is 500,000.
constexpr double KMicrosPerMinute = 60e6;
constexpr double KMicroBeatsPerBeat = 1e6;
constexpr double KBeatsPerMicroBeat = 0.000001;

// The cast keeps the low 8 bits of each shift, so 0x1234 in 2 bytes goes out as 0x12, 0x34, and
// bits above the requested width are dropped. The returned position lets writes chain; room at
// `out` is the caller's duty.
uint8_t* PutBigEndian(uint64_t value, int bytes, uint8_t* out) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    *out++ = static_cast<uint8_t>(value >> shift);
  return out;
}

// Takes at most 8 bytes, all of which the caller has already found to lie inside the datagram.
// Signed values survive the trip by two's complement: -1 travels as eight 0xff bytes and becomes
// -1 again in the caller's cast to int64_t.
uint64_t GetBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value = value << 8 | in[i];
  return value;
}

// `size` counts the value alone, not these 8 bytes; WalkEntries steps over the head before it adds
// the size.
uint8_t* PutEntryHead(uint32_t key, uint32_t size, uint8_t* out) {
  out = PutBigEndian(key, 4, out);
  return PutBigEndian(size, 4, out);
}

uint8_t* PutBytes(const TNodeId& bytes, uint8_t* out) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

bool WithinOriginRange(int64_t value) {
  return value >= -KMaxTimelineOrigin && value <= KMaxTimelineOrigin;
}

// Why a payload's timeline is not one the writer sends, or empty.
std::string TimelineFault(const discovery::TAnnouncementPayload& payload) {
  // WriteStateMessage and ReadStateMessage both ask this function, so the two sides cannot
  // disagree on the limits. The lower bound also keeps a zero away from the division in
  // TReceivedState::Timeline.
  if (payload.microsPerBeat < KMinMicrosPerBeat || payload.microsPerBeat > KMaxMicrosPerBeat)
    return "micros per beat " + std::to_string(payload.microsPerBeat) + " outside " +
           std::to_string(KMinMicrosPerBeat) + ".." + std::to_string(KMaxMicrosPerBeat);
  if (!WithinOriginRange(payload.beatOrigin))
    return "beat origin " + std::to_string(payload.beatOrigin) + " beyond 2^53";
  if (!WithinOriginRange(payload.timeOrigin))
    return "time origin " + std::to_string(payload.timeOrigin) + " beyond 2^53";
  return {};
}

uint8_t* PutHeader(const TNodeId& nodeId, uint8_t ttl, uint8_t messageType, uint8_t* out) {
  // Seven bytes leave out the literal's terminating zero, so the version lands at offset 7. The
  // type follows at 8, the ttl at 9, the group id at 10 and the node id at 12, the offsets the
  // readers use.
  std::memcpy(out, discovery::KProtocolTag, 7);
  out += 7;
  *out++ = discovery::KProtocolVersion;
  *out++ = messageType;
  *out++ = ttl;
  out = PutBigEndian(0, 2, out);
  return PutBytes(nodeId, out);
}

} // namespace

std::optional<TIpv4Address> TIpv4Address::Parse(std::string_view text) {
  uint32_t value = 0;
  const char* in = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    // The end test comes before the dereference, so text that stops early, such as "10.0", is
    // refused without reading past it.
    if (part > 0 && (in == end || *in++ != '.'))
      return std::nullopt;
    // from_chars leaves the number untouched when it finds no digits, so it starts at a value that
    // is out of range for a part. For an unsigned type it also takes no sign and no leading space.
    unsigned number = 256;
    const auto [behind, error] = std::from_chars(in, end, number);
    // A lone "0" is one character long and passes, while "01" is refused. The length test first
    // also keeps `*in` from being read when nothing was parsed.
    const bool leadingZero = behind - in > 1 && *in == '0';
    if (error != std::errc() || number > 255 || behind - in > 3 || leadingZero)
      return std::nullopt;
    value = value << 8 | number;
    in = behind;
  }
  // Anything behind the fourth number, such as a space, a port or a fifth part, refuses the whole
  // text.
  if (in != end)
    return std::nullopt;
  return TIpv4Address{value};
}

std::string TIpv4Address::ToString() const {
  return std::to_string(value >> 24) + '.' + std::to_string(value >> 16 & 0xff) + '.' +
         std::to_string(value >> 8 & 0xff) + '.' + std::to_string(value & 0xff);
}

double ClampedSessionTempo(double tempo) {
  // The negated comparison is deliberate: every comparison with NaN is false, so `tempo <
  // KMinSessionTempo` would let NaN through to the return below.
  if (!(tempo >= KMinSessionTempo))
    return KMinSessionTempo;
  return tempo > KMaxSessionTempo ? KMaxSessionTempo : tempo;
}

int64_t TTimeline::MicrosPerBeat() const {
  return SaturatedRound(KMicrosPerMinute / tempo);
}

// Divides by the rounded micros per beat, not by the tempo itself, so a node computes with the
// same whole number its announcement carries. At tempo 120, a time 1,500,000 microseconds past the
// origin gives 1,500,000 / 500,000 x 1e6 = 3,000,000 micro-beats past the beat origin.
int64_t TTimeline::BeatAt(int64_t t) const {
  const int64_t micros = MicrosPerBeat();
  return SaturatedAdd(beatOrigin,
                      SaturatedRound(static_cast<double>(SaturatedSubtract(t, timeOrigin)) /
                                     static_cast<double>(micros) * KMicroBeatsPerBeat));
}

// The inverse of BeatAt up to rounding: 3,000,000 micro-beats at tempo 120 give 1,500,000
// microseconds. At that tempo one microsecond spans two micro-beats, so converting a beat to time
// and back need not return the same beat.
int64_t TTimeline::TimeAt(int64_t b) const {
  const int64_t micros = MicrosPerBeat();
  return SaturatedAdd(timeOrigin,
                      SaturatedRound(static_cast<double>(SaturatedSubtract(b, beatOrigin)) *
                                     KBeatsPerMicroBeat * static_cast<double>(micros)));
}

// Tests the rounded micros, so a tempo a hair outside 20..999 can still pass. That is harmless to
// the announcement, because the clamped tempo then rounds to the same micros per beat.
bool TTimeline::IsSessionTimeline() const {
  const int64_t micros = MicrosPerBeat();
  return micros >= KMinMicrosPerBeat && micros <= KMaxMicrosPerBeat &&
         WithinOriginRange(beatOrigin) && WithinOriginRange(timeOrigin);
}

// The intercept is added as an integer after rounding, so it loses no precision in the double
// product.
int64_t TNetworkTimeTransform::HostToNetwork(int64_t host) const {
  return SaturatedAdd(SaturatedRound(static_cast<double>(host) * slope), intercept);
}

// Undoes the steps in reverse order, intercept first and then slope, and needs a slope other than
// zero. With slope 1 and intercept 500, host 1000 becomes 1500 and comes back as 1000.
int64_t TNetworkTimeTransform::NetworkToHost(int64_t network) const {
  return SaturatedRound(static_cast<double>(SaturatedSubtract(network, intercept)) / slope);
}

namespace discovery {

TAnnouncementPayload MakeAnnouncementPayload(const TAnnouncedState& state) {
  TAnnouncementPayload payload;
  // The clamp keeps the quotient between about 60,060 and 3,000,000 even for a zero or NaN tempo,
  // so llround cannot overflow. The origins are copied unclamped; WriteStateMessage throws if they
  // are out of range.
  payload.microsPerBeat =
      std::llround(KMicrosPerMinute / ClampedSessionTempo(state.timeline.tempo));
  payload.beatOrigin = state.timeline.beatOrigin;
  payload.timeOrigin = state.timeline.timeOrigin;
  payload.sessionId = state.sessionId;
  payload.endpointSize = EndpointEntrySize(state.endpoint);
  payload.address = state.endpoint.address.value;
  payload.port = state.endpoint.port;
  return payload;
}

uint8_t* WriteStateMessage(const TNodeId& nodeId, uint8_t ttl, uint8_t messageType,
                           const TAnnouncementPayload& payload, uint8_t* out) {
  // 20 header bytes, two entry heads of 8, then values of 24 and 8 make 68. The endpoint's head
  // and 6 value bytes bring the message to 82.
  constexpr size_t kBeforeEndpoint =
      KHeaderSize + 2 * KEntryHeadSize + KTimelineEntrySize + KSessionEntrySize;
  static_assert(kBeforeEndpoint == 68);
  if (kBeforeEndpoint + KEntryHeadSize + payload.endpointSize >= KMaxMessageSize)
    throw std::range_error("Exceeded maximum message size");
  // Both checks come before the first write, so an exception leaves the caller's buffer as it was.
  if (std::string fault = TimelineFault(payload); !fault.empty())
    throw std::invalid_argument(fault);

  out = PutHeader(nodeId, ttl, messageType, out);

  out = PutEntryHead(KTimelineKey, KTimelineEntrySize, out);
  out = PutBigEndian(static_cast<uint64_t>(payload.microsPerBeat), 8, out);
  out = PutBigEndian(static_cast<uint64_t>(payload.beatOrigin), 8, out);
  out = PutBigEndian(static_cast<uint64_t>(payload.timeOrigin), 8, out);

  out = PutEntryHead(KSessionKey, KSessionEntrySize, out);
  out = PutBytes(payload.sessionId, out);

  out = PutEntryHead(KEndpointKey, 6, out);
  out = PutBigEndian(payload.address, 4, out);
  return PutBigEndian(payload.port, 2, out);
}

// Needs a payload with non-zero micros per beat, which a state accepted by ReadStateMessage has.
// The tempo can differ slightly from the sender's: 130 travels as 461,538 and returns as about
// 130.00013.
TTimeline TReceivedState::Timeline() const {
  return {KMicrosPerMinute / static_cast<double>(payload.microsPerBeat), payload.beatOrigin,
          payload.timeOrigin};
}

namespace {

TReadResult Refuse(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

// Keys come off the network, so bytes outside printable ASCII become '?' to keep the reason
// readable. Bytes from 0x80 up fail the test whether char is signed or not.
std::string KeyText(uint32_t key) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(key >> shift);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

TNodeId GetId(const uint8_t* in) {
  TNodeId id;
  std::memcpy(id.data(), in, id.size());
  return id;
}

// Reads one known entry's value into the state; false when its size is not the one the format
// gives it.
bool ReadKnownEntry(uint32_t key, uint32_t size, const uint8_t* value,
                    TAnnouncementPayload& payload) {
  if (key == KTimelineKey) {
    // WalkEntries has already shown that `size` bytes lie inside the datagram, so matching the
    // exact size makes the fixed offsets below valid reads.
    if (size != KTimelineEntrySize)
      return false;
    payload.microsPerBeat = static_cast<int64_t>(GetBigEndian(value, 8));
    payload.beatOrigin = static_cast<int64_t>(GetBigEndian(value + 8, 8));
    payload.timeOrigin = static_cast<int64_t>(GetBigEndian(value + 16, 8));
    return true;
  }
  if (key == KSessionKey) {
    if (size != KSessionEntrySize)
      return false;
    payload.sessionId = GetId(value);
    return true;
  }
  // Any key other than the two above is taken for the endpoint, so callers must pass only the
  // three keys of a state message.
  if (size != 6)
    return false;
  payload.address = static_cast<uint32_t>(GetBigEndian(value, 4));
  payload.port = static_cast<uint16_t>(GetBigEndian(value + 4, 2));
  return true;
}

// Checks size, tag and version; the reason for refusing, or empty.
std::string HeaderFault(std::span<const uint8_t> datagram) {
  // Has to come first: the checks below and both readers index header bytes without testing the
  // length again.
  if (datagram.size() < KHeaderSize)
    return "shorter than the header";
  if (datagram.size() > KMaxMessageSize)
    return "longer than 512 bytes";
  if (std::memcmp(datagram.data(), KProtocolTag, 7) != 0)
    return "no protocol tag";
  if (datagram[7] != KProtocolVersion)
    return "protocol version " + std::to_string(datagram[7]);
  return {};
}

// Walks the entries behind the header, handing each known key's value to `read` (key index,
// size, value), which answers false for a wrong size. The reason for refusing, or empty.
template <size_t N, typename TRead>
std::string WalkEntries(std::span<const uint8_t> datagram, const uint32_t (&keys)[N],
                        bool (&seen)[N], TRead&& read) {
  const uint8_t* in = datagram.data();
  size_t position = KHeaderSize;
  // A datagram that is only a header passes with nothing marked in `seen`; callers must check for
  // the entries they require.
  while (position < datagram.size()) {
    if (datagram.size() - position < KEntryHeadSize)
      return "entry head outside the datagram";
    const auto key = static_cast<uint32_t>(GetBigEndian(in + position, 4));
    const auto size = static_cast<uint32_t>(GetBigEndian(in + position + 4, 4));
    position += KEntryHeadSize;
    // Compares with the bytes left instead of adding to `position`, since a claimed size near 2^32
    // could wrap the sum where size_t has 32 bits. `position` never exceeds the datagram's size,
    // so the subtraction cannot wrap.
    if (size > datagram.size() - position)
      return "entry '" + KeyText(key) + "' outside the datagram";
    for (size_t k = 0; k < N; ++k) {
      if (key != keys[k])
        continue;
      // Without this a second entry would silently overwrite the first one's value.
      if (seen[k])
        return "entry '" + KeyText(key) + "' twice";
      if (!read(k, size, in + position))
        return "entry '" + KeyText(key) + "' of size " + std::to_string(size);
      seen[k] = true;
    }
    // Reached for unknown keys too, which is how they are skipped. An empty value still makes
    // progress, as the head was already stepped over.
    position += size;
  }
  return {};
}

} // namespace

TReadResult ReadStateMessage(std::span<const uint8_t> datagram) {
  if (std::string fault = HeaderFault(datagram); !fault.empty())
    return Refuse(std::move(fault));
  const uint8_t* in = datagram.data();
  if (in[8] != KStateAnnouncement)
    return Refuse("message type " + std::to_string(in[8]));

  TReceivedState state;
  state.ttl = in[9];
  state.groupId = static_cast<uint16_t>(GetBigEndian(in + 10, 2));
  if (state.groupId != 0)
    return Refuse("group id " + std::to_string(state.groupId));
  state.nodeId = GetId(in + 12);

  constexpr uint32_t kKeys[] = {KTimelineKey, KSessionKey, KEndpointKey};
  bool seen[3] = {};
  std::string fault =
      WalkEntries(datagram, kKeys, seen, [&](size_t k, uint32_t size, const uint8_t* value) {
        return ReadKnownEntry(kKeys[k], size, value, state.payload);
      });
  if (!fault.empty())
    return Refuse(std::move(fault));
  // Runs before the timeline check, because a missing timeline entry leaves micros per beat at 0
  // and would be reported as a range fault.
  for (size_t k = 0; k < 3; ++k) {
    if (!seen[k])
      return Refuse("no entry '" + KeyText(kKeys[k]) + "'");
  }
  if (std::string timeline = TimelineFault(state.payload); !timeline.empty())
    return Refuse(std::move(timeline));
  return {state, {}};
}

uint8_t* WriteTimeMessage(const TTimeMessage& message, uint8_t* out) {
  out = PutHeader(message.nodeId, 0, message.type, out);
  out = PutEntryHead(KHostTimeKey, KTimeEntrySize, out);
  out = PutBigEndian(static_cast<uint64_t>(message.hostTime), 8, out);
  // A request ends here at 36 bytes. A reply adds four entries of 8 + 8 bytes and ends at 100, so
  // `out` needs room for KTimeReplySize.
  if (message.type != KTimeReply)
    return out;
  out = PutEntryHead(KNetworkTimeKey, KTimeEntrySize, out);
  out = PutBigEndian(static_cast<uint64_t>(message.networkTime), 8, out);
  out = PutEntryHead(KSessionKey, KSessionEntrySize, out);
  out = PutBytes(message.sessionId, out);
  out = PutEntryHead(KUncertaintyKey, KTimeEntrySize, out);
  out = PutBigEndian(static_cast<uint64_t>(message.uncertainty), 8, out);
  out = PutEntryHead(KSourceKey, KSessionEntrySize, out);
  return PutBytes(message.source, out);
}

// The host time goes back untouched, still in the requester's clock. A claim without a source
// names the replying node itself, the same value ReadTimeMessage fills in when the entry is
// absent.
TTimeMessage TimeReply(const TTimeMessage& request, const TNodeId& nodeId, const TNodeId& sessionId,
                       int64_t networkTime, const TTimeClaim& claim) {
  return {nodeId,
          KTimeReply,
          request.hostTime,
          networkTime,
          sessionId,
          claim.uncertainty,
          claim.source.value_or(nodeId)};
}

std::optional<TTimeMessage> ReadTimeMessage(std::span<const uint8_t> datagram) {
  if (!HeaderFault(datagram).empty())
    return std::nullopt;
  TTimeMessage message;
  message.type = datagram[8];
  if (message.type != KTimeRequest && message.type != KTimeReply)
    return std::nullopt;
  message.nodeId = GetId(datagram.data() + 12);
  constexpr uint32_t kKeys[] = {KHostTimeKey, KNetworkTimeKey, KSessionKey, KUncertaintyKey,
                                KSourceKey};
  // Runs parallel to kKeys, and the lambda's branches use the same index, so the three must be
  // changed together.
  constexpr uint32_t kSizes[] = {KTimeEntrySize, KTimeEntrySize, KSessionEntrySize, KTimeEntrySize,
                                 KSessionEntrySize};
  bool seen[5] = {};
  const std::string fault =
      WalkEntries(datagram, kKeys, seen, [&](size_t k, uint32_t size, const uint8_t* value) {
        if (size != kSizes[k])
          return false;
        if (k == 0)
          message.hostTime = static_cast<int64_t>(GetBigEndian(value, 8));
        else if (k == 1)
          message.networkTime = static_cast<int64_t>(GetBigEndian(value, 8));
        else if (k == 2)
          message.sessionId = GetId(value);
        else if (k == 3)
          message.uncertainty = static_cast<int64_t>(GetBigEndian(value, 8));
        else
          message.source = GetId(value);
        return true;
      });
  // The uncertainty and source entries are optional, so they play no part here.
  const bool complete = seen[0] && (message.type == KTimeRequest || (seen[1] && seen[2]));
  if (!fault.empty() || !complete)
    return std::nullopt;
  // Values that were not sent are still 0 and pass. A negative uncertainty must be refused here,
  // as the min below would let it through; a claim of 50,000 is lowered to 20,000.
  if (!WithinOriginRange(message.hostTime) || !WithinOriginRange(message.networkTime) ||
      message.uncertainty < 0)
    return std::nullopt;
  message.uncertainty = std::min(message.uncertainty, KMaxClaimedUncertainty);
  if (!seen[4])
    message.source = message.nodeId;
  return message;
}

} // namespace discovery
} // namespace kestrix
