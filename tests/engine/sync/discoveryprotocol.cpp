// The announcement format against Python's struct module, the strict reader, and the timeline
// arithmetic against a Python model that takes the same integer and floating-point steps.
#include "engine/sync/discoveryprotocol.h"
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using discovery::ReadStateMessage;

// The tests that call Python need an interpreter at exactly this path. There is no search of PATH
// and no skip, so without it they fail in the exit status check of Python() below.
constexpr char KPython[] = "/usr/bin/python3.11";

// What the Python snippets share: llround as the C library rounds (half away from zero).
constexpr char KPythonRounding[] = R"(
import math, struct, sys
def llround(x):
    r = math.trunc(x)
    f = x - r
    if f >= 0.5: r += 1
    elif f <= -0.5: r -= 1
    return r
)";

// Runs the shared rounding prelude followed by the body in a new interpreter. The arguments come
// after the script on the command line, so a body finds the first one in sys.argv[1].
std::string Python(const std::string& body, const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command = {KPython, "-c", std::string(KPythonRounding) + body};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  // The function returns a value, so gtest's ASSERT macros cannot be used here. A failing script
  // is recorded with its output, and the caller goes on with whatever text was captured.
  EXPECT_EQ(test::RunProgram(command, &output), 0) << output;
  return output;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text;
  // Two hex digits and the terminating zero that snprintf writes.
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// 17 significant digits identify a double uniquely, so Python's float() gets back the very same
// value. With fewer digits the model would start from another tempo or slope, and exact comparison
// of the results would fail.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The state most tests start from. Its bytes are distinct and its origins negative, so a reversed
// byte order, a shifted field or a lost sign changes the message. The tempo of 120 goes out as
// 60,000,000 / 120 = 500000 micros per beat.
TAnnouncedState FixedState() {
  TAnnouncedState state;
  state.nodeId = {1, 2, 3, 4, 5, 6, 7, 8};
  state.sessionId = {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88};
  state.timeline = {120.0, -1234567, -987654321012};
  state.endpoint = {{0x7f000001}, 40000};
  return state;
}

// The announcement of FixedState() with ttl 5, 82 bytes long. Edited(), Compose() and Bytes() cut
// it by fixed offsets, so a change of the format or of the entry order must be followed there too.
std::vector<uint8_t> FixedMessage() {
  std::vector<uint8_t> bytes(discovery::KMaxMessageSize);
  const TAnnouncedState state = FixedState();
  const uint8_t* end =
      discovery::WriteStateMessage(state.nodeId, 5, discovery::KStateAnnouncement,
                                   discovery::MakeAnnouncementPayload(state), bytes.data());
  // The writer returns the position behind the last byte written. The buffer starts at the largest
  // size, and its unused tail is cut off here.
  bytes.resize(static_cast<size_t>(end - bytes.data()));
  return bytes;
}

TEST(DiscoveryProtocol, StateMessageIsTheBytesStructPackMakes) {
  const std::vector<uint8_t> message = FixedMessage();
  ASSERT_EQ(message.size(), discovery::KStateMessageSize);
  // The '>' in the format means big-endian without padding, so the sizes add up plainly: a header
  // of 7+1+1+1+2+8 = 20 bytes, then entries of 8+24, 8+8 and 8+6, 82 in all. The three hex keys
  // are the ASCII letters of 'tmln', 'sess' and 'mep4'.
  const std::string expected = Python(R"(
packed = struct.pack('>7sBBBH8s II qqq II 8s II IH', b'_ksdp_v', 1, 1, 5, 0, bytes(range(1, 9)),
    0x746d6c6e, 24, 500000, -1234567, -987654321012,
    0x73657373, 8, bytes([0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88]),
    0x6d657034, 6, 0x7f000001, 40000)
print(packed.hex(), end='')
)");
  EXPECT_EQ(Hex(message.data(), message.size()), expected);
}

TEST(DiscoveryProtocol, StateMessageReadsBackHereAndInPython) {
  const std::vector<uint8_t> message = FixedMessage();
  const discovery::TReadResult read = ReadStateMessage(message);
  ASSERT_TRUE(read.state) << read.reason;
  const TAnnouncedState state = FixedState();
  EXPECT_EQ(read.state->nodeId, state.nodeId);
  EXPECT_EQ(read.state->payload.sessionId, state.sessionId);
  EXPECT_EQ(read.state->ttl, 5);
  EXPECT_EQ(read.state->Timeline(), state.timeline);
  EXPECT_EQ(read.state->payload.address, 0x7f000001u);
  EXPECT_EQ(read.state->payload.port, 40000);

  // The script walks the entries by their own size fields instead of fixed offsets. The header
  // gives fields 0 to 5 and each entry adds a key and a value, so field 7 is the 'tmln' value and
  // field 11 the 'mep4' value. That holds only for the order in which the writer puts the entries.
  const std::string python = Python(R"(
data = bytes.fromhex(sys.argv[1])
tag, version, kind, ttl, group, node = struct.unpack_from('>7sBBBH8s', data, 0)
position, fields = 20, [tag.decode(), version, kind, ttl, group, node.hex()]
while position < len(data):
    key, size = struct.unpack_from('>4sI', data, position)
    fields += [key.decode(), data[position + 8:position + 8 + size].hex()]
    position += 8 + size
mpb, beat, time = struct.unpack('>qqq', bytes.fromhex(fields[7]))
address, port = struct.unpack('>4sH', bytes.fromhex(fields[11]))
print(' '.join(map(str, fields[:7] + [mpb, beat, time] + fields[8:11] + ['.'.join(map(str, address)), port])), end='')
)",
                                    {Hex(message.data(), message.size())});
  EXPECT_EQ(python, "_ksdp_v 1 1 5 0 0102030405060708 tmln 500000 -1234567 -987654321012 sess "
                    "f1e2d3c4b5a69788 mep4 127.0.0.1 40000");
}

TEST(DiscoveryProtocol, MessageThatWouldReach512BytesIsRefusedBeforeWriting) {
  const TAnnouncedState state = FixedState();
  discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(state);
  // The 0xAA fill makes a stray write visible: after the refusal the whole buffer must still hold
  // it.
  std::vector<uint8_t> bytes(discovery::KMaxMessageSize, 0xAA);
  // 76 bytes come before the endpoint's value: the header of 20, 'tmln' with 32, 'sess' with 16
  // and the 8-byte head of 'mep4'. This size therefore makes exactly 512, which the writer already
  // refuses.
  payload.endpointSize = 512 - 76;
  try {
    discovery::WriteStateMessage(state.nodeId, 5, 1, payload, bytes.data());
    FAIL() << "no range_error";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "Exceeded maximum message size");
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(discovery::KMaxMessageSize, 0xAA));
  // One byte less makes 511, the longest message the writer lets through. The reader's limit is
  // one higher: it takes 512 bytes, as the reader test below shows.
  payload.endpointSize = 512 - 77;
  EXPECT_NO_THROW(discovery::WriteStateMessage(state.nodeId, 5, 1, payload, bytes.data()));
}

TEST(DiscoveryProtocol, AddressTextIsDottedDecimalIPv4AndReadsBack) {
  // Without a value, Parse must refuse the text. Where there is one, the text must also be what
  // ToString() gives back, so an accepted row has to be in canonical form; leading zeros, signs
  // and spaces are among the refused rows.
  const struct {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"127.0.0.1", 0x7f000001},       {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff}, {"224.76.78.75", 0xe04c4e4b},
      {"192.168.1.20", 0xc0a80114},    {"::1", std::nullopt},
      {"ff02::1", std::nullopt},       {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},         {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},      {" 1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},        {"01.2.3.4", std::nullopt},
      {"1.2.3.0004", std::nullopt},    {"+1.2.3.4", std::nullopt},
      {"-1.2.3.4", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TIpv4Address> address = TIpv4Address::Parse(c.text);
    ASSERT_EQ(address.has_value(), c.value.has_value()) << c.text;
    if (!address)
      continue;
    EXPECT_EQ(address->value, *c.value) << c.text;
    EXPECT_EQ(address->ToString(), c.text);
  }
  EXPECT_TRUE(TIpv4Address{0}.IsUnspecified());
  EXPECT_TRUE(DiscoveryMulticastEndpoint().address.IsMulticast());
  EXPECT_FALSE(TIpv4Address{0xf0000000}.IsMulticast());
  EXPECT_FALSE(TIpv4Address{0xdfffffff}.IsMulticast());
}

// Splices bytes into the fixed message: `at` is replaced by `count` bytes of `with`.
std::vector<uint8_t> Edited(size_t at, size_t count, std::vector<uint8_t> with) {
  std::vector<uint8_t> message = FixedMessage();
  message.erase(message.begin() + static_cast<std::ptrdiff_t>(at),
                message.begin() + static_cast<std::ptrdiff_t>(at + count));
  // After the erase, `at` is where the removed bytes began. A count of 0 makes this a pure
  // insertion, as in Edited(82, 0, ...), which appends behind the last entry.
  message.insert(message.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  return message;
}

using TEntry = std::pair<std::string, std::vector<uint8_t>>;

// The fixed message's header followed by the given entries.
std::vector<uint8_t> Compose(const std::vector<TEntry>& entries) {
  std::vector<uint8_t> message = FixedMessage();
  // Keeps the header with its tag, version, type, ttl, group id and node id. A case built on it
  // can therefore be refused only for its entries or its length.
  message.resize(discovery::KHeaderSize);
  for (const auto& [key, value] : entries) {
    const auto size = static_cast<uint32_t>(value.size());
    // The key goes in without a length or terminator, so it must have exactly four characters. Any
    // other length would shift the size field and the entries behind it.
    message.insert(message.end(), key.begin(), key.end());
    // The size is written big-endian and counts the value alone, not the 8 bytes of key and size:
    // 24 becomes 0, 0, 0, 24.
    for (int shift = 24; shift >= 0; shift -= 8)
      message.push_back(static_cast<uint8_t>(size >> shift));
    message.insert(message.end(), value.begin(), value.end());
  }
  return message;
}

// The fixed message's bytes from `from` up to but not including `to`. The values lie at 28 to 52
// for 'tmln', 60 to 68 for 'sess' and 76 to 82 for 'mep4', and the 8 bytes before each are its key
// and size.
std::vector<uint8_t> Bytes(size_t from, size_t to) {
  const std::vector<uint8_t> message = FixedMessage();
  return {message.begin() + static_cast<std::ptrdiff_t>(from),
          message.begin() + static_cast<std::ptrdiff_t>(to)};
}

// A 'tmln' entry of the three values.
TEntry Timeline(int64_t microsPerBeat, int64_t beatOrigin, int64_t timeOrigin) {
  std::vector<uint8_t> value;
  for (const int64_t field : {microsPerBeat, beatOrigin, timeOrigin}) {
    // The cast to unsigned before the shift gives the two's complement bytes of a negative value,
    // highest first: -1 becomes eight bytes of 0xff.
    for (int shift = 56; shift >= 0; shift -= 8)
      value.push_back(static_cast<uint8_t>(static_cast<uint64_t>(field) >> shift));
  }
  return {"tmln", value};
}

// Each row breaks one rule and names a part of the reason it must be refused for, so a message
// refused by the wrong check fails the test. Accepted rows mark what is tolerated: unknown
// entries, another order of entries and both ends of the tempo range.
TEST(DiscoveryProtocol, ReaderRefusesEverythingTheWriterDoesNotMake) {
  const std::vector<uint8_t> message = FixedMessage();
  const TEntry tmln{"tmln", Bytes(28, 52)};
  const TEntry sess{"sess", Bytes(60, 68)};
  const TEntry mep4{"mep4", Bytes(76, 82)};
  std::vector<uint8_t> zeroTempo = tmln.second;
  // The first 8 bytes of the 'tmln' value are the micros per beat; the two origins behind them
  // stay valid.
  std::fill(zeroTempo.begin(), zeroTempo.begin() + 8, 0);
  std::vector<uint8_t> negativeTempo = tmln.second;
  // The highest byte comes first, so this sets the sign bit and makes the value negative.
  negativeTempo[0] = 0x80;
  std::vector<uint8_t> longSession = sess.second;
  longSession.push_back(0);
  // Lengths in the table come from the 82 bytes of the three known entries with their header, plus
  // 8 for the head of 'xtra': 512 - 82 - 8 = 422 value bytes fill a datagram to exactly 512. Edits
  // at 7, 8 and 11 hit the version, the type and the low byte of the group id; the one at 24 hits
  // the size of 'tmln'.
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    const char* reason; // empty: accepted
  } cases[] = {
      {"as written", message, ""},
      {"the entries composed", Compose({tmln, sess, mep4}), ""},
      {"an unknown entry between known ones", Compose({tmln, {"xtra", {1, 2, 3}}, sess, mep4}), ""},
      {"another order", Compose({mep4, sess, tmln}), ""},
      {"512 bytes with an unknown entry",
       Compose({tmln, sess, mep4, {"xtra", std::vector<uint8_t>(512 - 82 - 8)}}), ""},
      {"513 bytes", Compose({tmln, sess, mep4, {"xtra", std::vector<uint8_t>(513 - 82 - 8)}}),
       "longer than 512"},
      {"the header only", Compose({}), "no entry 'tmln'"},
      {"19 bytes", Bytes(0, 19), "shorter"},
      {"another tag", Edited(0, 1, {'-'}), "no protocol tag"},
      {"version 2", Edited(7, 1, {2}), "protocol version 2"},
      {"message type 2", Edited(8, 1, {2}), "message type 2"},
      {"cut inside the last entry", Bytes(0, 81), "'mep4' outside"},
      {"cut inside an entry head", Bytes(0, 72), "entry head outside"},
      {"four bytes behind the entries", Edited(82, 0, {0, 0, 0, 0}), "entry head outside"},
      {"an entry size of 4 GB", Edited(24, 4, {0xff, 0xff, 0xff, 0xff}), "'tmln' outside"},
      {"'tmln' of 23 bytes", Compose({{"tmln", Bytes(28, 51)}, sess, mep4}), "'tmln' of size 23"},
      {"'sess' of 9 bytes", Compose({tmln, {"sess", longSession}, mep4}), "'sess' of size 9"},
      {"'mep4' of 4 bytes", Compose({tmln, sess, {"mep4", Bytes(76, 80)}}), "'mep4' of size 4"},
      {"no 'sess'", Compose({tmln, mep4}), "no entry 'sess'"},
      {"'tmln' twice", Compose({tmln, tmln, sess, mep4}), "'tmln' twice"},
      {"zero micros per beat", Compose({{"tmln", zeroTempo}, sess, mep4}), "micros per beat"},
      {"negative micros per beat", Compose({{"tmln", negativeTempo}, sess, mep4}),
       "micros per beat"},
      {"group id 1", Edited(11, 1, {1}), "group id 1"},
      {"999 and 20 beats per minute",
       Compose({Timeline(60060, -KMaxTimelineOrigin, KMaxTimelineOrigin), sess, mep4}), ""},
      {"20 beats per minute", Compose({Timeline(3000000, 0, 0), sess, mep4}), ""},
      {"1 us per beat", Compose({Timeline(1, 1000000, 0), sess, mep4}), "micros per beat 1 "},
      {"just above 999 beats per minute", Compose({Timeline(60059, 0, 0), sess, mep4}),
       "micros per beat 60059"},
      {"just below 20 beats per minute", Compose({Timeline(3000001, 0, 0), sess, mep4}),
       "micros per beat 3000001"},
      {"the largest beat origin", Compose({Timeline(500000, INT64_MAX, 0), sess, mep4}),
       "beat origin"},
      {"a beat origin just beyond the range",
       Compose({Timeline(500000, -KMaxTimelineOrigin - 1, 0), sess, mep4}), "beat origin"},
      {"the smallest time origin", Compose({Timeline(500000, 0, INT64_MIN), sess, mep4}),
       "time origin"},
  };
  for (const auto& c : cases) {
    const discovery::TReadResult read = ReadStateMessage(c.datagram);
    if (*c.reason == 0) {
      EXPECT_TRUE(read.state) << c.what << ": " << read.reason;
      continue;
    }
    EXPECT_FALSE(read.state) << c.what;
    EXPECT_NE(read.reason.find(c.reason), std::string::npos) << c.what << ": " << read.reason;
  }
}

// The writer clamps what the reader would refuse: a tempo below, above or outside the session
// range is sent as the nearest tempo of the range, and a payload with micros per beat not above 0
// is refused before anything is written.
TEST(DiscoveryProtocol, WriterNeverMakesWhatTheReaderRefuses) {
  // The bounds come from 60,000,000 / tempo, rounded: 20 beats per minute give 3000000, and 999
  // give 60060.06, so 60060. NaN and negative infinity count as below the range and go out as the
  // slowest tempo.
  const struct {
    double tempo;
    int64_t microsPerBeat;
  } cases[] = {{std::nan(""), 3000000}, {0, 3000000},  {-5, 3000000},        {10, 3000000},
               {HUGE_VAL, 60060},       {1000, 60060}, {-HUGE_VAL, 3000000}, {120, 500000}};
  for (const auto& c : cases) {
    TAnnouncedState state = FixedState();
    state.timeline.tempo = c.tempo;
    const discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(state);
    // The clamping happens while the payload is made. WriteStateMessage() itself does not clamp;
    // it throws on the values set by hand further down.
    EXPECT_EQ(payload.microsPerBeat, c.microsPerBeat) << c.tempo;
    uint8_t message[discovery::KMaxMessageSize];
    const uint8_t* end = discovery::WriteStateMessage(state.nodeId, 5, 1, payload, message);
    const discovery::TReadResult read =
        ReadStateMessage({message, static_cast<size_t>(end - message)});
    EXPECT_TRUE(read.state) << c.tempo << ": " << read.reason;
  }
  discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(FixedState());
  for (int64_t micros : {int64_t{0}, int64_t{-12000000}}) {
    payload.microsPerBeat = micros;
    // The zero fill gives the check of the first byte something to compare with: a write before
    // the exception would have left the start of the protocol tag there.
    uint8_t message[discovery::KMaxMessageSize] = {};
    EXPECT_THROW(discovery::WriteStateMessage({}, 5, 1, payload, message), std::invalid_argument);
    EXPECT_EQ(message[0], 0) << "written before refusing";
  }
  // Nor are origins beyond the range the reader takes.
  payload = discovery::MakeAnnouncementPayload(FixedState());
  payload.timeOrigin = INT64_MIN;
  uint8_t message[discovery::KMaxMessageSize];
  EXPECT_THROW(discovery::WriteStateMessage({}, 5, 1, payload, message), std::invalid_argument);
}

TEST(DiscoveryProtocol, TimeMessagesReadBackAndBrokenOnesAreRefused) {
  const discovery::TTimeMessage request{
      {1, 2, 3, 4, 5, 6, 7, 8}, discovery::KTimeRequest, -77, 0, {}};
  const discovery::TTimeMessage reply{{8, 7, 6, 5, 4, 3, 2, 1},
                                      discovery::KTimeReply,
                                      123456789,
                                      -987654321,
                                      {9, 9, 9, 9, 9, 9, 9, 9},
                                      4321,
                                      {5, 5, 5, 5, 5, 5, 5, 5}};
  uint8_t bytes[discovery::KMaxMessageSize];
  // Both kinds go through one buffer, so bytes of the request may still lie behind what is written
  // next. The reader is always given the exact size and never the whole buffer.
  for (const discovery::TTimeMessage& message : {request, reply}) {
    const uint8_t* end = discovery::WriteTimeMessage(message, bytes);
    const size_t size = static_cast<size_t>(end - bytes);
    EXPECT_EQ(size, message.type == discovery::KTimeRequest ? discovery::KTimeRequestSize
                                                            : discovery::KTimeReplySize);
    const std::optional<discovery::TTimeMessage> read = discovery::ReadTimeMessage({bytes, size});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->nodeId, message.nodeId);
    EXPECT_EQ(read->hostTime, message.hostTime);
    EXPECT_EQ(read->networkTime, message.networkTime);
    EXPECT_EQ(read->sessionId, message.sessionId);
    EXPECT_EQ(read->uncertainty, message.uncertainty);
    // The source is compared for replies only, as the request above sets none.
    if (message.type == discovery::KTimeReply) {
      EXPECT_EQ(read->source, message.source);
    }
    // Cut anywhere, it is refused, but for a reply cut before its source or its claim: a reply
    // without a source rests on its own responder's clock, one without a claim claims none, as a
    // founder's; so is it as an announcement.
    constexpr size_t kWithoutSource = discovery::KTimeReplySize - 16;
    // The claim and the source are the last two entries of a reply, each an 8-byte head with an
    // 8-byte value. Taking off 16 bytes removes the source, and 32 bytes both.
    constexpr size_t kWithoutClaim = kWithoutSource - 16;
    // The loop ends before the full size, which was read above. A request has no acceptable cut at
    // all, and a reply has just the two at an entry boundary; a cut anywhere inside an entry is
    // refused.
    for (size_t cut = 0; cut < size; ++cut) {
      const std::optional<discovery::TTimeMessage> cutRead =
          discovery::ReadTimeMessage({bytes, cut});
      EXPECT_EQ(cutRead.has_value(), message.type == discovery::KTimeReply &&
                                         (cut == kWithoutSource || cut == kWithoutClaim))
          << cut;
      if (cutRead) {
        EXPECT_EQ(cutRead->source, message.nodeId) << cut;
        EXPECT_EQ(cutRead->uncertainty, cut == kWithoutClaim ? 0 : message.uncertainty) << cut;
      }
    }
    EXPECT_FALSE(ReadStateMessage({bytes, size}).state);
  }
  // A reply made for a request echoes its stamp; a claim without a source (a founder's) rests on
  // the responder itself.
  for (const std::optional<TNodeId> source :
       {std::optional<TNodeId>{}, std::optional(reply.source)}) {
    const discovery::TTimeMessage made =
        discovery::TimeReply(request, reply.nodeId, reply.sessionId, 55, {7, source});
    EXPECT_EQ(made.type, discovery::KTimeReply);
    EXPECT_EQ(made.hostTime, request.hostTime);
    EXPECT_EQ(made.networkTime, 55);
    EXPECT_EQ(made.sessionId, reply.sessionId);
    EXPECT_EQ(made.uncertainty, 7);
    EXPECT_EQ(made.source, source.value_or(reply.nodeId));
  }
  // A reply without its network time, and an announcement, are no time messages.
  const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
  bytes[8] = discovery::KTimeReply;
  EXPECT_TRUE(discovery::ReadTimeMessage({bytes, static_cast<size_t>(end - bytes)}));
  EXPECT_FALSE(discovery::ReadTimeMessage({bytes, discovery::KTimeRequestSize}));
  const std::vector<uint8_t> announcement = FixedMessage();
  EXPECT_FALSE(discovery::ReadTimeMessage(announcement));
  // Times beyond what a clock gives are refused.
  for (const int64_t time : {KMaxTimelineOrigin + 1, INT64_MIN, INT64_MAX}) {
    for (const bool network : {false, true}) {
      // One field at a time goes out of range while the other keeps its valid value, so each of
      // the two checks must work alone. The writer does not throw for these times; refusing them
      // is left to the reader.
      discovery::TTimeMessage far = reply;
      (network ? far.networkTime : far.hostTime) = time;
      end = discovery::WriteTimeMessage(far, bytes);
      EXPECT_FALSE(discovery::ReadTimeMessage({bytes, static_cast<size_t>(end - bytes)})) << time;
    }
  }
  // A negative claim is refused; a larger one than any true responder makes is read as the
  // largest, so that no responder agrees with every other by claiming to know nothing.
  const struct {
    int64_t claimed;
    std::optional<int64_t> read;
  } claims[] = {{-1, std::nullopt},
                {0, 0},
                {discovery::KMaxClaimedUncertainty, discovery::KMaxClaimedUncertainty},
                {INT64_MAX, discovery::KMaxClaimedUncertainty}};
  for (const auto& c : claims) {
    discovery::TTimeMessage claiming = reply;
    claiming.uncertainty = c.claimed;
    end = discovery::WriteTimeMessage(claiming, bytes);
    const std::optional<discovery::TTimeMessage> read =
        discovery::ReadTimeMessage({bytes, static_cast<size_t>(end - bytes)});
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.claimed;
    if (read && c.read) {
      EXPECT_EQ(read->uncertainty, *c.read) << c.claimed;
    }
  }
}

// Tempos whose quotient 60,000,000 / tempo Python finds to be exactly half a microsecond, and
// times whose beat quotient is exactly half a micro-beat: both round away from zero.
TEST(DiscoveryProtocol, ExactHalvesRoundAwayFromZero) {
  // The script keeps only quotients that are exact halves in floating point, since rounding in the
  // division may miss them. A tempo hit at k + 0.5 must give k + 1. For beats, 400000 micros per
  // beat and a time of 1 us give 2.5 micro-beats, so 3, and -1 us gives -3.
  const std::string found = Python(R"(
for k in range(100000, 3000000, 7919):
    tempo = 60e6 / (k + 0.5)
    if 60e6 / tempo == k + 0.5:
        print('tempo', repr(tempo), k + 1)
for mpb in (400000, 480000, 62500):
    tempo = 60e6 / mpb
    for d in range(-5, 6):
        q = d / mpb * 1e6
        if abs(q - math.trunc(q)) == 0.5:
            print('beat', repr(tempo), d, int(math.copysign(math.floor(abs(q)) + 1, q)))
)");
  std::istringstream lines(found);
  std::string kind;
  int tempos = 0;
  int beats = 0;
  // Each line starts with its kind, which decides how many numbers follow: a tempo and its micros
  // per beat, or a tempo, a time difference and a beat. Reading too few would put the stream out
  // of step for the lines after it.
  while (lines >> kind) {
    double tempo = 0;
    lines >> tempo;
    if (kind == "tempo") {
      int64_t expected = 0;
      lines >> expected;
      EXPECT_EQ((TTimeline{tempo, 0, 0}.MicrosPerBeat()), expected) << Number(tempo);
      ++tempos;
      continue;
    }
    int64_t delta = 0;
    int64_t expected = 0;
    lines >> delta >> expected;
    // With the beat origin 0 and the time origin 1000, the difference taken inside BeatAt() is
    // exactly delta, the number the script used.
    EXPECT_EQ((TTimeline{tempo, 0, 1000}.BeatAt(1000 + delta)), expected) << delta;
    ++beats;
  }
  // Without these two counts the test would pass when the script printed nothing, as the loop
  // would then compare nothing.
  EXPECT_GT(tempos, 10);
  EXPECT_GT(beats, 4);
}

// The conversions against a Python model with the same steps, the cases of the format included.
TEST(DiscoveryProtocol, ConversionsAndTimelineMathsMatchThePythonModel) {
  const TTimeline timelines[] = {
      {120.0, 0, 0}, {120.0, -1234567, -987654321012},  {97.3, 5000001, 1000000007},
      {20.0, 3, -7}, {999.0, -250000000, 123456789012}, {133.33333333333334, 1, 33},
  };
  const int64_t points[] = {0, 1, -1, 499999, 1000000007, -987654321012, 9876543210123};
  const TNetworkTimeTransform transforms[] = {{1.0, 0}, {1.0000125, -5000000}, {0.999, 777}};

  // The cases are gathered as text and sent in one argument, so a single interpreter computes them
  // all. The order in which results are pushed here must be the order in which the script appends
  // to its output, because the two lists are compared by position.
  std::ostringstream input;
  std::vector<int64_t> results;
  auto timelineText = [](const TTimeline& t) {
    return Number(t.tempo) + " " + std::to_string(t.beatOrigin) + " " +
           std::to_string(t.timeOrigin);
  };
  for (const TTimeline& t : timelines) {
    for (int64_t p : points) {
      input << "at " << timelineText(t) << " " << p << "\n";
      results.push_back(t.BeatAt(p));
      results.push_back(t.TimeAt(p));
    }
    for (const TTimeline& other : timelines) {
      for (const TNetworkTimeTransform& x : transforms) {
        // Each pair is judged at 2.5 s after the other timeline's time origin.
        const int64_t when = other.timeOrigin + 2500000;
        input << "pair " << timelineText(t) << " " << timelineText(other) << " " << when << " "
              << Number(x.slope) << " " << x.intercept << "\n";
        // DeriveTimeline() takes the session first and the host timeline second,
        // ContinueHostTimeline() the reverse. Here t is the session in both, which matches
        // derive(s, c, ...) and cont(c, s, ...) in the script.
        for (const TTimeline& r :
             {DeriveTimeline(t, other, when, x), ContinueHostTimeline(other, t, when, x)}) {
          // The tempo is sent as truncated thousandths so that the output is integers only. Both
          // sides truncate toward zero, static_cast here and math.trunc in the model.
          results.push_back(static_cast<int64_t>(r.tempo * 1000));
          results.push_back(r.beatOrigin);
          results.push_back(r.timeOrigin);
        }
      }
    }
  }
  // The model must follow the C++ step for step, not just formula for formula. Micros per beat are
  // rounded before use, and (x - origin) / mpb * 1000000 is computed in that order; a regrouped
  // expression can differ in its last bit and round to another integer.
  const std::string output = Python(R"(
def mpb(t): return llround(60e6 / t[0])
def beat_at(t, x): return t[1] + llround((x - t[2]) / mpb(t) * 1000000)
def time_at(t, b): return t[2] + llround((b - t[1]) * 0.000001 * mpb(t))
def to_net(h, x): return llround(h * x[0]) + x[1]
def to_host(n, x): return llround((n - x[1]) / x[0])
def derive(s, c, when, x):
    g = to_net(c[2], x)
    if beat_at(s, g) == 0 and s[0] == c[0]: return s
    b = max(beat_at(s, to_net(when, x)), s[1] + 1)
    return (c[0], b, g + llround(b * 0.000001 * llround(60e6 / c[0])))
def cont(h, s, a, x):
    g = to_host(s[2] + llround(-s[1] * 0.000001 * mpb(s)), x)
    shift = llround((g - a) / mpb(s) * 1000000)
    return (s[0], beat_at(h, a) + shift, g)
def tl(w): return (float(w[0]), int(w[1]), int(w[2]))
out = []
for line in sys.argv[1].splitlines():
    w = line.split()
    if w[0] == 'at':
        t, p = tl(w[1:4]), int(w[4])
        out += [beat_at(t, p), time_at(t, p)]
    else:
        s, c, when, x = tl(w[1:4]), tl(w[4:7]), int(w[7]), (float(w[8]), int(w[9]))
        for r in (derive(s, c, when, x), cont(c, s, when, x)):
            out += [math.trunc(r[0] * 1000), r[1], r[2]]
print(' '.join(map(str, out)), end='')
)",
                                    {input.str()});
  std::istringstream model(output);
  size_t compared = 0;
  for (int64_t expected = 0; model >> expected; ++compared) {
    // Stops the test before an output longer than expected could index past the end of results.
    ASSERT_LT(compared, results.size());
    EXPECT_EQ(results[compared], expected) << "value " << compared;
  }
  // Catches an output that ends early. There should be 732 values: 6 timelines with 7 points and 2
  // results, and 36 pairs with 3 transforms and 6 results.
  EXPECT_EQ(compared, results.size());
}

// Timelines and times at the ends of int64, which no session holds, give values held at those
// ends: never an overflow (the sanitizers of the check build stop on one) and never a value
// wrapped round to the other end.
TEST(DiscoveryProtocol, ArithmeticOnExtremeValuesIsHeldAtTheEndsOfTheRange) {
  constexpr int64_t kMin = INT64_MIN;
  constexpr int64_t kMax = INT64_MAX;
  // At a tempo of 1e-300 the micros per beat are held at the largest int64, so BeatAt() of that
  // same time is one beat, 1000000. Tempo 0 gives the same length, and 2 s are then too small a
  // part of a beat to show. The NaN row comes out as with 0 micros per beat: any time ahead is
  // infinitely many beats, and any beat takes no time.
  const struct {
    TTimeline timeline;
    int64_t at;
    int64_t beat; // BeatAt(at)
    int64_t time; // TimeAt(at)
  } cases[] = {
      {{120, kMin, kMax}, kMin, kMin, kMax},  {{120, kMax, kMin}, kMax, kMax, kMin},
      {{120, kMax, kMin}, kMin, kMax, kMin},  {{120, kMin, 0}, kMin, kMin, 0},
      {{60e6, kMin, kMax}, kMin, kMin, kMax}, {{1e-300, 0, 0}, kMax, 1000000, kMax},
      {{0, 0, 0}, 2000000, 0, kMax},          {{std::nan(""), 0, 0}, 1, kMax, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timeline.BeatAt(c.at), c.beat) << c.timeline.tempo << " " << c.at;
    EXPECT_EQ(c.timeline.TimeAt(c.at), c.time) << c.timeline.tempo << " " << c.at;
    EXPECT_FALSE(c.timeline.IsSessionTimeline());
  }
  EXPECT_EQ((TNetworkTimeTransform{1.0, kMax}.HostToNetwork(kMax)), kMax);
  EXPECT_EQ((TNetworkTimeTransform{1.0, kMax}.NetworkToHost(kMin)), kMin);
  // Negating the smallest int64 gives 2^63, one more than the type can hold, so the result is held
  // at the largest value.
  EXPECT_EQ((TNetworkTimeTransform{-1.0, 0}.HostToNetwork(kMin)), kMax);
  const TTimeline extreme{120, kMin, kMax};
  EXPECT_FALSE(DeriveTimeline(extreme, {999, 0, kMax}, kMin, {1.0, kMax}).IsSessionTimeline());
  // The tempo is taken over from the session timeline, the second argument, and not from the
  // host's 20 beats per minute.
  const TTimeline continued = ContinueHostTimeline({20, kMax, kMin}, extreme, kMax, {1.0, kMin});
  EXPECT_EQ(continued.beatOrigin, kMax);
  EXPECT_EQ(continued.tempo, 120);
}

TEST(DiscoveryProtocol, DeriveKeepsAMatchingSessionAndNeverMovesItsBeatOriginBack) {
  // Network time is host time plus 5000 us here. The host origin -1005000 thus falls on network
  // time -1000000, where the session has its beat 0, and with equal tempos the session comes back
  // unchanged.
  const TNetworkTimeTransform transform{1.0, 5000};
  const TTimeline session{120.0, 4000000, 1000000}; // beat 0 at network time -1000000
  const TTimeline onBeatZero{120.0, 777, -1005000}; // its beat origin is not read
  EXPECT_EQ(DeriveTimeline(session, onBeatZero, 3000000, transform), session);

  // The first change lands at network time 3005000. That is 2005000 us past the session's origin,
  // or 4010000 micro-beats at 120, so the new beat origin is 8010000. In the last change the
  // present lies far before the session's origin, so the origin becomes the old one plus 1,
  // 4000001.
  const struct {
    TTimeline host;
    int64_t hostTime;
  } changes[] = {
      {{130.0, 0, -1005000}, 3000000},   // a tempo change
      {{120.0, 0, 2000000}, 2500000},    // beat 0 elsewhere
      {{60.0, 0, -50000000}, -60000000}, // a host time before the session's beat origin
  };
  for (const auto& c : changes) {
    const TTimeline derived = DeriveTimeline(session, c.host, c.hostTime, transform);
    EXPECT_EQ(derived.tempo, c.host.tempo);
    EXPECT_GE(derived.beatOrigin, session.beatOrigin + 1);
    // Beat 0 falls on the host timeline's time origin, to within the microsecond rounding.
    const int64_t beatAtOrigin = derived.BeatAt(transform.HostToNetwork(c.host.timeOrigin));
    // One microsecond is 1000000 / MicrosPerBeat() micro-beats, about 2 at 130 beats per minute.
    // The added 1 covers the fraction lost in the integer division, so the limit there is 3.
    EXPECT_LE(std::abs(beatAtOrigin), 1000000 / derived.MicrosPerBeat() + 1);
  }
}

// A session timeline the node can carry: one on which a tempo change to 20 or 999 beats per
// minute, from a second before the present to a day after, derives a session timeline. An origin
// at the end of the range leaves no room for the next change, so it is refused.
TEST(DiscoveryProtocol, ATimelineWhoseNextTempoChangeWouldLeaveTheRangeIsNotCarried) {
  constexpr int64_t kNow = 1000000000000; // network time
  constexpr int64_t kMax = KMaxTimelineOrigin;
  // The row two days below the end counts 17 beats a second, just above the 16.65 of 999 beats per
  // minute. The day ahead that is tried uses about half of that distance, so the timeline is
  // carried; a single beat of room is not enough.
  const struct {
    const char* name;
    TTimeline timeline;
    bool carried;
  } cases[] = {
      {"a fresh session", {120, 0, kNow}, true},
      {"beat origin at the end of the range", {120, kMax, kNow}, false},
      {"beat origin a beat below it", {120, kMax - 1000000, kNow}, false},
      {"beat origin two days of beats below it",
       {999, kMax - int64_t{2} * 86400 * 17 * 1000000, kNow},
       true},
      {"time origin at the start of the range", {120, 0, -kMax}, false},
      {"beat 0 at the end of the range", {120, 0, kMax}, false},
      {"beat 0 a year ahead", {120, 0, kNow + int64_t{365} * 86400 * 1000000}, true},
      {"negative beat origin at the end", {20, -kMax, kNow}, true},
      {"no session timeline", {1e9, 0, kNow}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CanCarryTimeline(c.timeline, kNow), c.carried) << c.name;
}

} // namespace
} // namespace kestrix
