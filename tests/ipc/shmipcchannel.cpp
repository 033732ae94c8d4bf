// The shared-memory channel: framing and reassembly on crafted bytes, the in-process pair, and
// two real processes exchanging messages through the named objects.

#include "ipc/shmipcchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sharedmem.h"
#include "ipc/shm/channelthread.h"
#include "ipc/shm/framecodec.h"
#include "ipc/shm/ring.h"
#include "ipc/shm/session.h"
#include "ipc/shm/spinbudget.h"
#include "platform/ostext.h"
#include "platform/sharedmemory.h"
#include "platform/thread.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

// Collects every message of the registered types as "<type>|<payload>" (UTF-8).
struct TCollector {
  std::vector<std::string> messages;
  static void SCollect(void* context, const TString& type, const TString& payload) {
    static_cast<TCollector*>(context)->messages.push_back(type.ToUtf8StdString() + "|" +
                                                          payload.ToUtf8StdString());
  }
  void Listen(TIPCChannel& channel, const std::vector<TString>& types) {
    for (const TString& type : types) {
      channel.RegisterEventTypeListener(type, {this, &SCollect});
    }
  }
};

// Polls until `count` messages were collected or ten seconds passed.
void PollFor(TIPCChannel& channel, const TCollector& collector, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (collector.messages.size() < count && std::chrono::steady_clock::now() < end) {
    channel.Poll();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Sends each payload as a "data" message and waits for the peer's echo of it before the next.
void ExpectEchoes(TShmIPCChannelImpl& channel, const TCollector& echoes,
                  const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) {
    const size_t before = echoes.messages.size();
    channel.Send(TString(u"data"), TString::FromUtf8StdString(payload));
    while (echoes.messages.size() == before) {
      ASSERT_TRUE(channel.WaitForMessage(10000)) << payload.size();
      channel.Poll();
    }
    ASSERT_EQ(echoes.messages.back(), "data|" + payload);
  }
}

// A channel name of this test run; the tag lets the end-of-label check find what was left.
std::string UniqueName(const char* stem) {
  static int counter = 0;
  return std::string(KESTRIX_TEST_SHM_TAG) + "-" + test::UniqueName(stem) + "-" +
         std::to_string(++counter);
}

// The entries of /dev/shm that belong to the channel: its mappings, session block and events,
// under its name and the names it passes over to.
std::vector<std::string> ObjectsOf(const std::string& channel) {
  std::vector<std::string> found;
  DIR* const folder = opendir("/dev/shm");
  if (folder == nullptr) {
    return found;
  }
  const std::string part = "com.kestrix." + channel;
  while (const dirent* const entry = readdir(folder)) {
    const std::string entryName = entry->d_name;
    const size_t at = entryName.find(part);
    if (at != std::string::npos && at + part.size() < entryName.size() &&
        (entryName[at + part.size()] == '.' || entryName[at + part.size()] == ' ')) {
      found.push_back(entryName);
    }
  }
  closedir(folder);
  return found;
}

// Starts the helper that answers `messages` messages on channel `name` as its client; success once
// it says it is ready.
testing::AssertionResult StartEchoPeer(ChildProcess& peer, const std::string& name,
                                       const char* messages) {
  if (!peer.Start({HelperPath("ipc_peer"), "echo", name, messages})) {
    return testing::AssertionFailure() << "the echo peer did not start";
  }
  const std::string line = peer.ReadLine();
  if (line != "ready") {
    return testing::AssertionFailure() << "the echo peer said \"" << line << "\"";
  }
  return testing::AssertionSuccess();
}

// Opens a server of the channel with rings of the smallest size, through which a long message
// crosses in many pieces; its "data" messages go to `received`.
TPtr<TShmIPCChannelImpl> OpenSmallRingServer(const std::string& name, TCollector& received) {
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->SetMappingSize(KShmMappingSize);
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  received.Listen(*server, {TString(u"data")});
  return server;
}

// Releases the channel; the milliseconds it took.
template <class TChannel> int64_t MillisecondsToClose(TPtr<TChannel>& channel) {
  const auto start = std::chrono::steady_clock::now();
  channel.Release();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The milliseconds this process takes to release `count` texts of 2^20 units.
int64_t MillisecondsToReleaseTexts(int32_t count) {
  std::vector<TString> texts;
  for (int32_t i = 0; i < count; ++i) {
    texts.push_back(TString::Repeat(1 << 20, u'x'));
  }
  const auto start = std::chrono::steady_clock::now();
  texts.clear();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST(TShmIPCChannelImpl, MessageLayoutAndParseRejections) {
  const TShmMessage empty = TShmIPCChannelImpl::BuildMessage(1, TString(), TString());
  EXPECT_EQ(empty.size(), 20u);
  const TShmMessage message =
      TShmIPCChannelImpl::BuildMessage(5, TString(u"type"), TString::FromUtf8("caf\xC3\xA9"));
  const uint8_t head[] = {0x64, 0x6D, 0x6F, 0x63, 21, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0};
  ASSERT_EQ(message.size(), 29u);
  EXPECT_EQ(std::memcmp(message.data(), head, sizeof head), 0);

  const auto with = [&](size_t offset, uint32_t value) {
    TShmMessage changed = message;
    std::memcpy(changed.data() + offset, &value, 4);
    return changed;
  };
  const struct {
    const char* what;
    TShmMessage bytes;
    int32_t lastAccepted;
    bool accepted;
  } cases[] = {
      {"well formed", message, 4, true},
      {"first accepted number may be 0", TShmIPCChannelImpl::BuildMessage(0, {}, {}), -1, true},
      {"bad magic", with(0, 0x636F6D65), -1, false},
      {"old sequence number", message, 5, false},
      {"shorter than a header", TShmMessage(message.begin(), message.begin() + 14), -1, false},
      {"L1 wraps in 32 bits", with(12, 0xFFFFFFF8), -1, false},
      {"L1 beyond the end", with(12, 10), -1, false},
      {"L2 beyond the end", with(20, 6), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t sequence = -7;
    TString type;
    TString payload;
    EXPECT_EQ(TShmIPCChannelImpl::ParseMessage(c.bytes, c.lastAccepted, sequence, type, payload),
              c.accepted);
  }
  int32_t sequence = 0;
  TString type;
  TString payload;
  ASSERT_TRUE(TShmIPCChannelImpl::ParseMessage(message, -1, sequence, type, payload));
  EXPECT_EQ(sequence, 5);
  EXPECT_EQ(type.ToUtf8StdString(), "type");
  EXPECT_EQ(payload.ToUtf8StdString(), "caf\xC3\xA9");
}

// The text of exactly these units, 0 units included.
TString TextOfUnits(const std::u16string& units) {
  TString text;
  char16_t* const out = text.PrepareChars(static_cast<int32_t>(units.size() + 1));
  std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
  out[units.size()] = 0;
  return text;
}

TEST(TShmIPCChannelImpl, LongTextIsEncodedWholeWithPairsIntactAndEndsAtItsFirstZeroUnit) {
  // Each text is longer than the pieces the encoder takes at a time; pairs at an odd and at an
  // even offset straddle any piece boundary.
  const std::u16string pairs = [] {
    std::u16string text;
    for (int i = 0; i < 60000; ++i) {
      text += u"\U0001F600";
    }
    return text;
  }();
  std::u16string mixed;
  for (int i = 0; i < 20000; ++i) {
    mixed += i % 3 == 0 ? u"caf\u00E9 " : u"\u20AC\U0001F600x";
  }
  const std::u16string ascii(300000, u'a');
  const struct {
    const char* what;
    std::u16string text;
    size_t zeroAt; // where the text ends (its length when it has no 0 unit)
  } cases[] = {
      {"pairs at even offsets", pairs, pairs.size()},
      {"pairs at odd offsets", u"x" + pairs, pairs.size() + 1},
      {"mixed widths", mixed, mixed.size()},
      {"ASCII", ascii, ascii.size()},
      {"a 0 unit after the first pieces", ascii + u'\0' + u"tail", ascii.size()},
      {"a 0 unit right after a pair", u"x" + pairs + u'\0' + ascii, pairs.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TString payload = TextOfUnits(c.text);
    ASSERT_EQ(static_cast<size_t>(payload.Length()), c.text.size());
    const std::string expected =
        platform::Utf16ToUtf8(std::u16string_view(c.text).substr(0, c.zeroAt));
    const TShmMessage message = TShmIPCChannelImpl::BuildMessage(3, TString(u"t"), payload);
    ASSERT_EQ(message.size(), 21 + expected.size());
    EXPECT_EQ(std::memcmp(message.data() + 21, expected.data(), expected.size()), 0);
    int32_t sequence = 0;
    TString type;
    TString parsed;
    ASSERT_TRUE(TShmIPCChannelImpl::ParseMessage(message, -1, sequence, type, parsed));
    EXPECT_TRUE(parsed.View() == std::u16string_view(c.text).substr(0, c.zeroAt));
  }
}

TEST(TShmMessageQueue, CountsTheBytesThatCrossTheRingAndKeepsClearedMessagesForTheOwner) {
  const TString payload = TString::FromUtf8("caf\xC3\xA9");
  TShmMessageQueue queue;
  queue.Push(TShmIPCChannelImpl::MakeMessage(1, TString(u"t"), payload));
  queue.Push(TShmIPCChannelImpl::MakeMessage(2, TString(), TString()));
  EXPECT_EQ(queue.Size(), 2);
  EXPECT_EQ(queue.Bytes(), 26 + 20);
  TShmQueuedMessage first;
  ASSERT_TRUE(queue.PopFront(first));
  EXPECT_EQ(first.size, 26u);
  EXPECT_EQ(queue.Bytes(), 20);
  // The queue shares the caller's string until the owner releases what was cleared.
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(queue.Bytes(), 0);
  queue.Retire(std::move(first));
  EXPECT_EQ(payload.Buffer()->refCount, 2);
  queue.ReleaseRetired();
  EXPECT_EQ(payload.Buffer()->refCount, 1);
}

// A reader without ring or thread, fed by hand.
struct TLooseReader {
  TSingleSyncPoint empty{KSyncPointUnnamed, ""};
  TSingleSyncPoint store{KSyncPointUnnamed, ""};
  TPtr<TShmChannel> direction{
      new TShmChannel(TShmChannel::KIncoming, &empty, &store, "unused", false)};
  TShmMessageQueue queue;
  TPtr<TIPCThread> reader{new TIPCThread(direction.Get(), &queue)};
};

TEST(TShmIPCChannelImpl, ReassemblyOfSplitHeadersTwoMessagesAndOversizedBodies) {
  TLooseReader loose;
  TShmMessageQueue& queue = loose.queue;
  TIPCThread* const reader = loose.reader.Get();
  TShmMessage bytes = TShmIPCChannelImpl::BuildMessage(1, TString(u"a"), TString(u"xy"));
  const TShmMessage second = TShmIPCChannelImpl::BuildMessage(2, {}, {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  // A header split after 5 bytes waits for the rest.
  reader->Receive(bytes.data(), 5);
  reader->ProcessReceivedBytes();
  EXPECT_EQ(queue.Size(), 0);
  reader->Receive(bytes.data() + 5, static_cast<int32_t>(bytes.size()) - 5);
  reader->ProcessReceivedBytes();
  EXPECT_EQ(queue.Size(), 2);
  // A body over the limit is refused at its header; the reader finds the next message.
  TShmMessage oversized = TShmIPCChannelImpl::BuildMessage(3, {}, {});
  const uint32_t tooLong = KShmMaxBodyLength + 1;
  std::memcpy(oversized.data() + 4, &tooLong, 4);
  reader->Receive(oversized.data(), static_cast<int32_t>(oversized.size()));
  reader->ProcessReceivedBytes();
  const TShmMessage after = TShmIPCChannelImpl::BuildMessage(4, {}, {});
  reader->Receive(after.data(), static_cast<int32_t>(after.size()));
  reader->ProcessReceivedBytes();
  const std::deque<TShmQueuedMessage> messages = queue.TakeAll();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].payload.ToUtf8StdString(), "xy");
  EXPECT_EQ(messages[2].sequence, 4);
  EXPECT_EQ(messages[2].size, after.size());
}

TEST(TShmIPCChannelImpl, AMessageThatStopsHalfWayIsAbandonedAfterTheTimeLimit) {
  TLooseReader loose;
  TShmMessageQueue& queue = loose.queue;
  TIPCThread* const reader = loose.reader.Get();
  const auto now = std::chrono::steady_clock::now();
  const TShmMessage cut = TShmIPCChannelImpl::BuildMessage(1, TString(u"a"), TString(u"cut"));
  const TShmMessage whole = TShmIPCChannelImpl::BuildMessage(2, TString(u"a"), TString(u"whole"));
  for (const size_t bytes : {size_t{4}, size_t{12}, cut.size() - 1}) {
    SCOPED_TRACE(bytes);
    reader->Receive(cut.data(), static_cast<int32_t>(bytes));
    reader->ProcessReceivedBytes();
    EXPECT_FALSE(reader->AbandonStalledTransfer(now));
    EXPECT_TRUE(reader->AbandonStalledTransfer(now + KShmStalledTransferMs * 2));
    reader->Receive(whole.data(), static_cast<int32_t>(whole.size()));
    reader->ProcessReceivedBytes();
    const std::deque<TShmQueuedMessage> messages = queue.TakeAll();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].sequence, 2);
    EXPECT_EQ(messages[0].payload.ToUtf8StdString(), "whole");
  }
  EXPECT_FALSE(reader->AbandonStalledTransfer(now + KShmStalledTransferMs * 2));
}

// A frame with these bytes as its event type and payload, well-formed UTF-8 or not.
TShmMessage RawFrame(int32_t sequence, const std::string& type, const std::string& payload) {
  TShmMessage frame(20 + type.size() + payload.size());
  const uint32_t words[] = {KShmMessageMagic,
                            static_cast<uint32_t>(12 + type.size() + payload.size()),
                            static_cast<uint32_t>(sequence), static_cast<uint32_t>(type.size())};
  const uint32_t payloadLength = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data(), words, sizeof words);
  std::memcpy(frame.data() + 16, type.data(), type.size());
  std::memcpy(frame.data() + 16 + type.size(), &payloadLength, 4);
  std::memcpy(frame.data() + 20 + type.size(), payload.data(), payload.size());
  return frame;
}

// Feeds the bytes to the reader in pieces of at most `piece`, each reassembled at once.
void Feed(TIPCThread& reader, const uint8_t* bytes, size_t count, size_t piece) {
  for (size_t done = 0; done < count;) {
    const int32_t taken =
        reader.Receive(bytes + done, static_cast<int32_t>(std::min(piece, count - done)));
    ASSERT_GT(taken, 0);
    reader.ProcessReceivedBytes();
    done += static_cast<size_t>(taken);
  }
}

// The texts a reader decodes as the bytes arrive, also where a read ends inside a sequence, are
// those that decoding each text's bytes at once gives: a replacement for each ill-formed part and
// the end of the text at its first 0 byte.
const struct {
  const char* what;
  std::string payload;
} KDecodedTexts[] = {
    {"every width", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
    {"a sequence cut by the text's end", "ab\xE2\x82"},
    {"a four-byte sequence cut by ASCII", "\xF0\x9F\x98x"},
    {"stray continuations and bad leads", "\x80\xBF\xC0\xC1\xF5\xFFx"},
    {"overlong and surrogate forms", "\xE0\x80\x80\xED\xA0\x80\xF4\x90\x80\x80"},
    {"a 0 byte ends the text", std::string("ab\xE2\x82\xAC\0\xF0\x9F", 8)},
    {"a lone lead byte", "\xF0"},
};

TEST(TShmIPCChannelImpl, TextsDecodedAsTheirBytesArriveAreThoseOfAllTheirBytesWhereverAReadEnds) {
  const std::string type = "\xC3\xA9t";
  for (const auto& c : KDecodedTexts) {
    SCOPED_TRACE(c.what);
    const TShmMessage frame = RawFrame(1, type, c.payload);
    const TString expected =
        TString::FromUtf8N(c.payload.data(), static_cast<int32_t>(c.payload.size()));
    // Reads that end at `first` and at `second`.
    for (size_t first = 1; first < frame.size(); ++first) {
      for (size_t second = first; second < std::min(first + 4, frame.size()); ++second) {
        TLooseReader loose;
        loose.reader->Receive(frame.data(), static_cast<int32_t>(first));
        loose.reader->ProcessReceivedBytes();
        loose.reader->Receive(frame.data() + first, static_cast<int32_t>(second - first));
        loose.reader->ProcessReceivedBytes();
        loose.reader->Receive(frame.data() + second, static_cast<int32_t>(frame.size() - second));
        loose.reader->ProcessReceivedBytes();
        const std::deque<TShmQueuedMessage> messages = loose.queue.TakeAll();
        ASSERT_EQ(messages.size(), 1u) << first << "/" << second;
        EXPECT_TRUE(messages[0].wellFormed);
        EXPECT_EQ(messages[0].eventType.ToUtf8StdString(), type);
        EXPECT_TRUE(messages[0].payload.View() == expected.View()) << first << "/" << second;
      }
    }
  }
}

// `length` bytes of `filler`, with `inserted` every 1000 bytes from byte 500 on.
std::string LongText(size_t length, char filler, const std::string& inserted) {
  std::string text(length, filler);
  for (size_t at = 500; at + inserted.size() < text.size(); at += 1000) {
    text.replace(at, inserted.size(), inserted);
  }
  return text;
}

TEST(TShmIPCChannelImpl, LongTextsOfEitherKindInTurnAreDecodedWholeByOneReader) {
  // A long text that is not ASCII makes the next long one go through the reader's kept buffer;
  // ASCII, a text cut short by a 0 byte, and a text that outgrows what the buffer keeps follow.
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<std::string> payloads = {
      LongText(100000, 'a', "x"),
      LongText(100000, 'b', euro),
      LongText(300000, 'c', euro),
      LongText(70000, 'd', std::string("\xC3\xA9\0", 3)),
      LongText(KShmTextReserve + 7000, 'e', euro),
      LongText(120000, 'f', "y"),
      LongText(120000, 'g', "z"),
      "short \xC3\xA9",
  };
  TLooseReader loose;
  for (const std::string& payload : payloads) {
    const TShmMessage frame = RawFrame(1, "t", payload);
    Feed(*loose.reader, frame.data(), frame.size(), 16 * 1024 + 1);
    const std::deque<TShmQueuedMessage> messages = loose.queue.TakeAll();
    ASSERT_EQ(messages.size(), 1u) << payload.size();
    const size_t zero = payload.find('\0');
    const std::string expected = payload.substr(0, zero);
    EXPECT_TRUE(messages[0].payload ==
                TString::FromUtf8N(expected.data(), static_cast<int32_t>(expected.size())))
        << payload.size();
  }
}

TEST(TShmIPCChannelImpl, ALongTextGrowsWithWhatArrivesBeyondTheReserve) {
  // Beyond the room made up front; a euro sign every 1000 bytes lies across some read ends.
  const std::string payload =
      LongText(KShmTextReserve / sizeof(char16_t) + 5000, 'r', "\xE2\x82\xAC");
  const TShmMessage frame = RawFrame(1, "t", payload);
  TLooseReader loose;
  Feed(*loose.reader, frame.data(), frame.size(), 16 * 1024 + 1);
  const std::deque<TShmQueuedMessage> messages = loose.queue.TakeAll();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].payload ==
              TString::FromUtf8N(payload.data(), static_cast<int32_t>(payload.size())));
  EXPECT_EQ(messages[0].size, frame.size());
}

TEST(TShmIPCChannelImpl, LengthsThatDoNotFitTheBodyMakeAMalformedMessageThatStillCountsItsBytes) {
  const struct {
    const char* what;
    size_t offset; // of the word changed
    uint32_t value;
  } cases[] = {
      {"L1 beyond the body", 12, 100},
      {"L1 wraps in 32 bits", 12, 0xFFFFFFF8},
      {"L2 beyond the body", 17, 100},
      {"L2 wraps in 32 bits", 17, 0xFFFFFFFC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TShmMessage frame = RawFrame(1, "t", "text");
    std::memcpy(frame.data() + c.offset, &c.value, 4);
    TLooseReader loose;
    Feed(*loose.reader, frame.data(), frame.size(), 3);
    EXPECT_EQ(loose.queue.Bytes(), static_cast<int64_t>(frame.size()));
    const std::deque<TShmQueuedMessage> messages = loose.queue.TakeAll();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].wellFormed);
  }
}

// Both ends of one direction's ring in this process, and a third view of its mapping through
// which a test writes the indexes as a hostile peer would.
struct TRingEnds {
  TSingleSyncPoint empty{KSyncPointUnnamed, ""};
  TSingleSyncPoint store{KSyncPointUnnamed, ""};
  TPtr<TShmChannel> writer;
  TPtr<TShmChannel> reader;
  TSharedMem peer;
  uint32_t* indexes = nullptr;

  // Makes the mapping and opens both ends and the view; false when one fails.
  bool Open(const char* stem) {
    const std::string name = "com.kestrix." + UniqueName(stem) + ".1";
    writer = new TShmChannel(TShmChannel::KOutgoing, &empty, &store, name, true);
    reader = new TShmChannel(TShmChannel::KIncoming, &empty, &store, name, false);
    if (!writer->CreateMapping() || !reader->OpenMapping() || !peer.Open(name)) {
      return false;
    }
    indexes = static_cast<uint32_t*>(peer.Data());
    return true;
  }
};

TEST(TShmIPCChannelImpl, RingIndexBeyondTheCapacityResetsTheRing) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("ring"));
  const uint32_t bad = static_cast<uint32_t>(ring.reader->Capacity()) + 1;
  std::memcpy(ring.indexes + 1, &bad, 4);
  uint8_t buffer[64];
  EXPECT_EQ(ring.reader->ReadRing(buffer, sizeof buffer), 0);
  EXPECT_FALSE(ring.reader->IsBroken());
  EXPECT_TRUE(ring.reader->TakeReset());
  EXPECT_FALSE(ring.reader->TakeReset());
  EXPECT_EQ(ring.indexes[0], 0u);
  EXPECT_EQ(ring.indexes[1], 0u);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(ring.writer->WriteRing(bytes, 3), 3);
  EXPECT_EQ(ring.reader->ReadRing(buffer, sizeof buffer), 3);
}

TEST(TShmIPCChannelImpl, AReadIndexAtTheEndAndAWriteIndexAtTheStartHoldNoBytes) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("ends"));
  ring.indexes[0] = static_cast<uint32_t>(ring.reader->Capacity());
  ring.indexes[1] = 0;
  EXPECT_FALSE(ring.reader->HasBytes());
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(ring.writer->WriteRing(bytes, 3), 3);
  EXPECT_TRUE(ring.reader->HasBytes());
  uint8_t buffer[8];
  EXPECT_EQ(ring.reader->ReadRing(buffer, sizeof buffer), 3);
  EXPECT_FALSE(ring.reader->HasBytes());
}

TEST(TShmIPCChannelImpl, AHeaderWordOrSequenceCutByTheRingsWrapIsDecodedWhole) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("wrap"));
  TShmMessageQueue queue;
  TPtr<TIPCThread> reader(new TIPCThread(ring.reader.Get(), &queue));
  const std::string payload = "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9";
  const TShmMessage frame = RawFrame(7, "t", payload);
  const uint32_t capacity = static_cast<uint32_t>(ring.reader->Capacity());
  // The wrap falls at every byte of the frame: in the header, in a length word, in a sequence.
  for (uint32_t before = 1; before < frame.size(); ++before) {
    ring.indexes[0] = capacity - before;
    ring.indexes[1] = capacity - before;
    ASSERT_EQ(ring.writer->WriteRing(frame.data(), static_cast<int32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
    reader->TryTransfer();
    const std::deque<TShmQueuedMessage> messages = queue.TakeAll();
    ASSERT_EQ(messages.size(), 1u) << before;
    EXPECT_EQ(messages[0].payload.ToUtf8StdString(), payload) << before;
  }
}

TEST(TShmChannel, TheWatchedStateOfTheRingAgreesWithWhatAReadAndAWriteMove) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("watch"));
  const uint32_t capacity = static_cast<uint32_t>(ring.writer->Capacity());
  ASSERT_EQ(capacity, KShmCreatedMappingSize - sizeof(TShmRingHeader));
  // An index beyond the ring counts as bytes and room, so that the next transfer resets it.
  const struct {
    uint32_t read;
    uint32_t write;
    bool bytes;
    bool room;
  } cases[] = {
      {0, 0, false, true},
      {0, 5, true, true},
      {0, capacity, true, false},
      {1, capacity, true, false},
      {2, capacity, true, true},
      {5, 4, true, false},
      {5, 3, true, true},
      {capacity, capacity, false, true},
      {capacity + 1, 0, true, true},
      {0, 0xFFFFFFFF, true, true},
  };
  for (const auto& c : cases) {
    const std::string row = std::to_string(c.read) + "/" + std::to_string(c.write);
    ring.indexes[0] = c.read;
    ring.indexes[1] = c.write;
    EXPECT_EQ(ring.reader->HasBytes(), c.bytes) << row;
    EXPECT_EQ(ring.writer->HasRoom(), c.room) << row;
    const bool inRing = c.read <= capacity && c.write <= capacity;
    uint8_t byte = 7;
    if (inRing) {
      EXPECT_EQ(ring.reader->ReadRing(&byte, 1) == 1, c.bytes) << row;
      ring.indexes[0] = c.read;
      EXPECT_EQ(ring.writer->WriteRing(&byte, 1) == 1, c.room) << row;
    } else {
      EXPECT_EQ(ring.writer->WriteRing(&byte, 1), 0) << row;
      EXPECT_TRUE(ring.writer->TakeReset()) << row;
    }
  }
}

TEST(TShmChannel, TheRingTakesItsCapacityFromTheMappedSizeWithinTheBounds) {
  // A mapping that another process made under the name, of any size: a client opens it as it is,
  // a server takes it over (growing it to the size it asks, never shrinking it).
  const struct {
    const char* what;
    uint32_t size;
    int32_t opened;  // the capacity a client sees; 0 when it refuses the mapping
    int32_t created; // the same for a server that asks for KShmMappingSize
  } cases[] = {
      {"below the smallest", 4096, 0, KShmRingCapacity},
      {"the smallest, as older peers make it", KShmMappingSize, KShmRingCapacity, KShmRingCapacity},
      {"three pages", 3 * 4096, 3 * 4096 - 8, 3 * 4096 - 8},
      {"the size a server makes", KShmCreatedMappingSize, KShmCreatedMappingSize - 8,
       KShmCreatedMappingSize - 8},
      {"the largest", KShmMaxMappingSize, KShmMaxMappingSize - 8, KShmMaxMappingSize - 8},
      {"above the largest", KShmMaxMappingSize + 4096, 0, 0},
  };
  TSingleSyncPoint empty(KSyncPointUnnamed, "");
  TSingleSyncPoint store(KSyncPointUnnamed, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "com.kestrix." + UniqueName("size") + ".1";
    TSharedMem made;
    ASSERT_TRUE(made.Create(name, c.size));
    TPtr<TShmChannel> client(new TShmChannel(TShmChannel::KIncoming, &empty, &store, name, false));
    EXPECT_EQ(client->OpenMapping(), c.opened > 0);
    EXPECT_EQ(client->Capacity(), c.opened);
    TPtr<TShmChannel> server(new TShmChannel(TShmChannel::KOutgoing, &empty, &store, name, false));
    EXPECT_EQ(server->CreateMapping(KShmMappingSize), c.created > 0);
    EXPECT_EQ(server->Capacity(), c.created);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(server->WriteRing(bytes, 3), c.created > 0 ? 3 : 0);
  }
}

TEST(TShmSession, EachSideSaysItReadsWholeAndAnOlderClientsSessionDoesNot) {
  const std::string name = "com.kestrix." + UniqueName("kxwhole") + ".session";
  TShmSession server;
  ASSERT_TRUE(server.Create(name));
  TShmSession client;
  ASSERT_TRUE(client.Open(name));
  // No client yet: the server's writer keeps answering each read.
  EXPECT_TRUE(client.PeerReadsWhole(true));
  EXPECT_FALSE(server.PeerReadsWhole(false));
  const uint32_t session = client.Begin();
  server.Accept(session);
  EXPECT_TRUE(server.PeerReadsWhole(false));
  // A client of an older build starts its session without the mark, over a mark of 0 as well.
  TSharedMem raw;
  ASSERT_TRUE(raw.Open(name));
  auto* const block = static_cast<TShmSessionBlock*>(raw.Data());
  for (const uint16_t left : {TShmSession::ReadsWholeMark(session), uint16_t{0}}) {
    std::atomic_ref<uint16_t>(block->clientReadsWhole).store(left);
    const uint32_t older = std::atomic_ref<uint32_t>(block->session).fetch_add(1) + 1;
    server.Accept(older);
    EXPECT_FALSE(server.PeerReadsWhole(false)) << left;
  }
  // Marks wrap without taking 0.
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFE), 0xFFFF);
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFF), 1);
  EXPECT_EQ(TShmSession::ReadsWholeMark(0xFFFFFFFF), 1);
}

// The time, the preemption count and the wait for a processor that a spin budget reads in these
// tests: the time moves on by `step` at each read (so that a watch ends without waiting), or where
// the test sets it.
struct TFakeSpinSource {
  using TTime = TShmSpinSource::TTime;
  static inline thread_local TTime sNow{};
  static inline thread_local std::chrono::nanoseconds sStep{0};
  static inline thread_local uint64_t sPreemptions = 0;
  static inline thread_local std::chrono::nanoseconds sWaited{0};

  TFakeSpinSource() {
    sNow = TTime{};
    sStep = std::chrono::nanoseconds(0);
    sPreemptions = 0;
    sWaited = std::chrono::nanoseconds(0);
  }
  static TTime Now() { return sNow += sStep; }
  static uint64_t Preemptions() { return sPreemptions; }
  static std::chrono::nanoseconds Waited() { return sWaited; }
  static TShmSpinSource Source() { return TShmSpinSource{&Now, &Preemptions, &Waited}; }
};

TEST(TShmSpinBudget, MissedWatchesShortenTheNextDownToTheShortestAndAFindRestoresTheWhole) {
  const TFakeSpinSource fake;
  TFakeSpinSource::sStep = std::chrono::microseconds(1);
  TShmSpinBudget spin(TFakeSpinSource::Source());
  EXPECT_EQ(spin.Budget(), KShmSpinTime);
  // Each miss halves the watch down to the shortest; every KShmWholeWatchEvery-th miss in a row
  // gives one whole watch.
  std::chrono::nanoseconds expected = KShmSpinTime;
  for (uint32_t miss = 1; miss <= 3 * KShmWholeWatchEvery; ++miss) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    EXPECT_FALSE(spin.SpinUntil([] { return false; }));
    // The watch ended at the first look at the time past its length (a microsecond a look).
    const std::chrono::nanoseconds watched = TFakeSpinSource::sNow - start;
    EXPECT_GE(watched, expected) << miss;
    EXPECT_LE(watched, expected + std::chrono::microseconds(2)) << miss;
    expected = miss % KShmWholeWatchEvery == 0
                   ? std::chrono::nanoseconds(KShmSpinTime)
                   : std::max<std::chrono::nanoseconds>(expected / 2, KShmMinSpinTime);
    EXPECT_EQ(spin.Budget(), expected) << miss;
    if (miss == KShmWholeWatchEvery - 1) {
      EXPECT_EQ(spin.Budget(), KShmMinSpinTime);
    }
  }
  int asked = 0;
  EXPECT_FALSE(spin.SpinUntil([] { return false; }));
  EXPECT_TRUE(spin.SpinUntil([&asked] { return ++asked == 3; }));
  EXPECT_EQ(spin.Budget(), KShmSpinTime);
}

using std::chrono::microseconds;

// One watch of a budget, with what happens in it and after it.
struct TWatchCase {
  const char* what;
  microseconds grownBy; // a wake this long after an earlier missed watch began (0: none)
  bool found;           // the peer moved within the watch
  bool preempted;       // the waiting thread lost its processor during the watch
  microseconds wake;    // the peer's wake after the watch began, once it slept (0: none)
  microseconds next;    // the length of the watch after
};

TEST(TShmSpinBudget, EachWatchSetsTheNextByItsEndItsPreemptionAndThePeersWake) {
  const microseconds no{};
  const microseconds whole = KShmSpinTime;
  const microseconds half = KShmSpinTime / 2;
  const microseconds soon(300);
  const microseconds twice(600);
  const microseconds late = KShmMaxSpinTime + microseconds(1);
  const TWatchCase cases[] = {
      {"a watch the peer ends keeps its length", no, true, false, no, whole},
      {"a missed watch halves the next", no, false, false, no, half},
      {"a wake soon after: twice the wait", no, false, false, soon, twice},
      {"a wake within the watch: still a whole watch", no, false, false, microseconds(5), whole},
      {"a wake near the longest: the longest", no, false, false, microseconds(1500),
       KShmMaxSpinTime},
      {"a wake after the longest changes nothing", no, false, false, late, half},
      {"a long watch missed on its processor halves", soon, false, false, no, soon},
      {"a long watch that lost its processor ends the long watches", soon, false, true, soon, half},
      {"a long watch found after it lost its processor", soon, true, true, no, whole},
      {"a short watch's preemption is not counted", no, false, true, soon, twice},
  };
  for (const TWatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TFakeSpinSource fake;
    TShmSpinBudget spin(TFakeSpinSource::Source());
    if (c.grownBy > microseconds(0)) {
      spin.StartWatch();
      spin.EndWatch(false);
      TFakeSpinSource::sNow += c.grownBy;
      spin.NoteWokenByThePeer();
      ASSERT_EQ(spin.Budget(), 2 * c.grownBy);
    }
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    TFakeSpinSource::sNow += spin.Budget();
    EXPECT_TRUE(spin.IsOver());
    TFakeSpinSource::sPreemptions += c.preempted ? 1 : 0;
    spin.EndWatch(c.found);
    if (c.wake > microseconds(0)) {
      TFakeSpinSource::sNow = start + c.wake;
      spin.NoteWokenByThePeer();
    }
    EXPECT_EQ(spin.Budget(), c.next);
  }
}

TEST(TShmSpinBudget, AfterALongWatchLostItsProcessorTheWatchGrowsAgainOnlyAfterTheCrowdedWakes) {
  const TFakeSpinSource fake;
  TShmSpinBudget spin(TFakeSpinSource::Source());
  // A missed watch, a wake at 300 us: the next watch is long, and loses its processor.
  const auto missAndWake = [&spin](microseconds wake) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    TFakeSpinSource::sNow += spin.Budget();
    spin.EndWatch(false);
    TFakeSpinSource::sNow = start + wake;
    spin.NoteWokenByThePeer();
  };
  missAndWake(microseconds(300));
  spin.StartWatch();
  ++TFakeSpinSource::sPreemptions;
  spin.EndWatch(false);
  for (uint32_t wake = 0; wake < KShmCrowdedWaits; ++wake) {
    missAndWake(microseconds(300));
    ASSERT_LE(spin.Budget(), KShmSpinTime) << wake;
  }
  missAndWake(microseconds(300));
  EXPECT_EQ(spin.Budget(), microseconds(600));
}

TEST(TShmSpinBudget,
     AThreadThatWaitedForAProcessorTwiceWatchesAtTheShortestUntilTheCrowdedTimeEnds) {
  const TFakeSpinSource fake;
  TShmSpinBudget spin(TFakeSpinSource::Source());
  // One watch from its start to its end (found or not); its length.
  const auto watch = [&spin](bool found) {
    const TFakeSpinSource::TTime start = TFakeSpinSource::sNow;
    spin.StartWatch();
    while (!spin.IsOver()) {
      TFakeSpinSource::sNow += std::chrono::nanoseconds(100);
    }
    spin.EndWatch(found);
    return TFakeSpinSource::sNow - start;
  };
  // The thread had waited for processors before the budget's first look: not counted.
  TFakeSpinSource::sWaited = std::chrono::seconds(5);
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // Waits shorter than a crowd's, and a crowd's wait that the next look (too soon) does not see.
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait - microseconds(1);
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), KShmSpinTime);
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // The next look sees it, but one such wait alone may be a hiccup of the machine; so is another
  // one only after the crowded time.
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  TFakeSpinSource::sNow += KShmCrowdedTime;
  EXPECT_EQ(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // A second within the crowded time: the shortest watches, found or not, even after a wake that
  // would grow the budget, until the crowded time has passed without another such wait.
  TFakeSpinSource::sWaited += KShmCrowdedRunQueueWait;
  TFakeSpinSource::sNow += KShmCrowdLookInterval;
  EXPECT_EQ(watch(true), KShmMinSpinTime);
  EXPECT_TRUE(spin.SawACrowd());
  EXPECT_EQ(watch(false), KShmMinSpinTime);
  TFakeSpinSource::sNow += microseconds(300);
  spin.NoteWokenByThePeer();
  EXPECT_EQ(watch(true), KShmMinSpinTime);
  TFakeSpinSource::sNow += KShmCrowdedTime;
  EXPECT_GT(watch(true), KShmSpinTime);
  EXPECT_FALSE(spin.SawACrowd());
  // A budget for the rest of a message, which a running writer sends within microseconds, keeps
  // its watches on a crowded machine.
  TShmSpinBudget midMessage(TFakeSpinSource::Source(), false);
  midMessage.StartWatch();
  for (int wait = 0; wait < 2; ++wait) {
    TFakeSpinSource::sWaited += 2 * KShmCrowdedRunQueueWait;
    TFakeSpinSource::sNow += KShmCrowdLookInterval;
    midMessage.StartWatch();
  }
  EXPECT_FALSE(midMessage.SawACrowd());
  EXPECT_FALSE(midMessage.IsOver());
}

TEST(TShmIPCChannelImpl, InProcessPairCarriesLongEmptyAndNonAsciiMessagesBothWays) {
  auto [server, client] = CreateShmIPCChannelPair();
  const TString data(u"data");
  const TString nonAscii = TString::FromUtf8("gr\xC3\xBC\xC3\x9F");
  TCollector atClient;
  TCollector atServer;
  atClient.Listen(*client, {data, TString(), nonAscii});
  atServer.Listen(*server, {data, TString(), nonAscii});
  const std::string big(20000, 'q');
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string payload = i % 10 == 3 ? big : "m" + std::to_string(i);
    server->Send(data, TString::FromUtf8StdString(payload));
    client->Send(data, TString::FromUtf8StdString(payload));
    expected.push_back("data|" + payload);
  }
  server->Send(TString(), TString());
  client->Send(nonAscii, nonAscii);
  PollFor(*client, atClient, 51);
  PollFor(*server, atServer, 51);
  ASSERT_EQ(atClient.messages.size(), 51u);
  ASSERT_EQ(atServer.messages.size(), 51u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atClient.messages.begin()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), atServer.messages.begin()));
  EXPECT_EQ(atClient.messages.back(), "|");
  EXPECT_EQ(atServer.messages.back(), "gr\xC3\xBC\xC3\x9F|gr\xC3\xBC\xC3\x9F");
}

TEST(TShmIPCChannelImpl, PendingCountOpenRulesAndSizeLimit) {
  TPtr<TShmIPCChannelImpl> unopened(CreateIPCChannel());
  EXPECT_EQ(unopened->GetPendingMessageCount(), 0);
  unopened->Send(TString(u"t"), TString(u"queued"));
  unopened->Send(TString(u"t"), TString(u"queued"));
  EXPECT_EQ(unopened->GetPendingMessageCount(), 2);
  EXPECT_THROW(unopened->Open(TString(u"x"), 2), std::invalid_argument);

  auto [server, client] = CreateShmIPCChannelPair();
  EXPECT_THROW(server->Open(TString(u"again"), KIPCRoleServer), std::logic_error);
  server->Send(TString(u"t"), TString(u"1"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->GetPendingMessageCount() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client->GetPendingMessageCount(), 1);
  client->Poll();
  EXPECT_EQ(client->GetPendingMessageCount(), 0);
}

TEST(TShmIPCChannelImpl, ClientWithoutLiveServerFails) {
  const TString name = TString::FromUtf8StdString(UniqueName("kxnoserver"));
  TPtr<TShmIPCChannelImpl> lonely(CreateIPCChannel());
  try {
    lonely->Open(name, KIPCRoleClient);
    ADD_FAILURE() << "opened without a server";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Can't open out IPC Channel as client");
  }

  ChildProcess server;
  ASSERT_TRUE(server.Start({HelperPath("ipc_peer"), "serve", name.ToUtf8StdString()}));
  ASSERT_EQ(server.ReadLine(), "ready");
  const std::string object =
      "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name.ToUtf8StdString() + ".1";
  struct stat status {};
  ASSERT_EQ(stat(object.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  server.Kill(SIGKILL);
  server.Wait();
  TPtr<TShmIPCChannelImpl> late(CreateIPCChannel());
  EXPECT_THROW(late->Open(name, KIPCRoleClient), std::runtime_error);
  late.Release();
  // The client that gave up removed what the dead server left.
  EXPECT_EQ(ObjectsOf(name.ToUtf8StdString()), std::vector<std::string>());
}

// The size of a channel's mapping as /dev/shm shows it; 0 when there is none.
int64_t MappingSizeOf(const std::string& channel, int direction) {
  const std::string path = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + channel +
                           "." + std::to_string(direction);
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

TEST(TShmIPCChannelImpl, PeersWhoseServerMadeRingsOfAnySizeExchangeMessagesAcrossTheWrap) {
  // The server's size holds for both sides: a server of an older build makes 8192 bytes.
  const struct {
    const char* what;
    uint32_t size;
    bool serverHere; // else the peer process serves and this one is the client
  } cases[] = {
      {"the peer serves with rings of 8192 bytes", KShmMappingSize, false},
      {"the peer serves with rings of the created size", KShmCreatedMappingSize, false},
      {"this process serves with rings of 8192 bytes", KShmMappingSize, true},
      {"this process serves with rings of 64 KiB", 64 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("sizes");
    const std::vector<std::string> payloads = {"short", std::string(c.size * 2 + 5, 'w'),
                                               std::string(1 << 20, 'm'),
                                               "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"};
    TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
    ChildProcess peer;
    if (c.serverHere) {
      channel->SetMappingSize(c.size);
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
      ASSERT_TRUE(StartEchoPeer(peer, name, "4"));
    } else {
      ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "host", name, "4", std::to_string(c.size)}));
      ASSERT_EQ(peer.ReadLine(), "ready");
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    }
    EXPECT_EQ(MappingSizeOf(name, 1), c.size);
    EXPECT_EQ(MappingSizeOf(name, 2), c.size);
    TCollector echoes;
    echoes.Listen(*channel, {TString(u"data")});
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*channel, echoes, payloads));
    channel->Send(TString(u"bye"), TString());
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_LT(MillisecondsToClose(channel), 1000);
  }
}

TEST(TShmIPCChannelImpl, TheMappingSizeIsCheckedAndFixedOnceOpen) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  EXPECT_THROW(channel->SetMappingSize(KShmMappingSize - 1), std::invalid_argument);
  EXPECT_THROW(channel->SetMappingSize(KShmMaxMappingSize + 1), std::invalid_argument);
  const std::string name = UniqueName("setsize");
  channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  EXPECT_EQ(MappingSizeOf(name, 1), KShmCreatedMappingSize);
  EXPECT_THROW(channel->SetMappingSize(KShmMappingSize), std::logic_error);
}

TEST(TShmIPCChannelImpl, TwoProcessesExchangeAThousandMessagesEachWay) {
  const std::string name = UniqueName("kxpeer");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  const TString data(u"data");
  const TString nonAscii = TString::FromUtf8("gr\xC3\xBC\xC3\x9F");
  TCollector echoes;
  echoes.Listen(*server, {data, TString(), nonAscii});
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    std::string payload = "message " + std::to_string(i);
    TString type = data;
    if (i % 50 == 7) {
      payload = std::string(20000, static_cast<char>('a' + i % 26));
    } else if (i == 500) {
      payload.clear();
      type = TString();
    } else if (i % 100 == 9) {
      payload = "caf\xC3\xA9 \xE2\x82\xAC";
      type = nonAscii;
    }
    // Sent before the client exists: they wait in the queue and the ring.
    server->Send(type, TString::FromUtf8StdString(payload));
    expected.push_back(type.ToUtf8StdString() + "|" + payload);
  }
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, "1000"));
  PollFor(*server, echoes, 1000);
  EXPECT_EQ(echoes.messages.size(), 1000u);
  EXPECT_TRUE(echoes.messages == expected);
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(client.Wait(), 0);
  const std::string object = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name;
  server.Release();
  struct stat status {};
  EXPECT_NE(stat((object + ".1").c_str(), &status), 0);
  EXPECT_NE(stat((object + ".2").c_str(), &status), 0);
}

// The client of a channel that keeps the strict handshake: its writer waits for the empty event
// before every ring write and signals store after it, its reader waits for the store event before
// every ring read and signals empty after it, whether or not bytes moved. A signal that does not
// come within ten seconds ends the write or the read, and so does the end of the client's minute
// (signals that keep coming while nothing moves), so that a missing one fails the test.
class TStrictClient {
public:
  explicit TStrictClient(const std::string& channel)
      : mMutexes(
            new TShmIPCChannelMutexes(KSyncPointOpenNamed, TString::FromUtf8StdString(channel))),
        mOut(new TShmChannel(TShmChannel::KOutgoing, &mMutexes->Empty(2), &mMutexes->Store(2),
                             "com.kestrix." + channel + ".2", false)),
        mIn(new TShmChannel(TShmChannel::KIncoming, &mMutexes->Empty(1), &mMutexes->Store(1),
                            "com.kestrix." + channel + ".1", false)) {}
  bool Open() { return mOut->OpenMapping() && mIn->OpenMapping(); }

  [[nodiscard]] bool Write(const TShmMessage& message) {
    for (size_t done = 0; done < message.size();) {
      if (IsPastTheEnd() || mOut->EmptyEvent().WaitFor(KSignalLimitMs) != KSyncPointSignaled) {
        return false;
      }
      done += static_cast<size_t>(
          mOut->WriteRing(message.data() + done, static_cast<int32_t>(message.size() - done)));
      mOut->StoreEvent().Signal();
    }
    return true;
  }
  // Reads until `count` whole frames arrived; their payloads in UTF-8.
  std::vector<std::string> Read(size_t count) {
    std::vector<uint8_t> bytes;
    std::vector<std::string> payloads;
    int32_t last = -1;
    while (payloads.size() < count) {
      uint8_t chunk[KShmRingCapacity];
      if (IsPastTheEnd() || mIn->StoreEvent().WaitFor(KSignalLimitMs) != KSyncPointSignaled) {
        break;
      }
      const int32_t got = mIn->ReadRing(chunk, KShmRingCapacity);
      mIn->EmptyEvent().Signal();
      bytes.insert(bytes.end(), chunk, chunk + got);
      while (bytes.size() >= 8) {
        uint32_t body = 0;
        std::memcpy(&body, bytes.data() + 4, 4);
        if (bytes.size() < 8 + body) {
          break;
        }
        const TShmMessage frame(bytes.begin(), bytes.begin() + 8 + body);
        bytes.erase(bytes.begin(), bytes.begin() + 8 + body);
        TString type;
        TString payload;
        if (TShmIPCChannelImpl::ParseMessage(frame, last, last, type, payload)) {
          payloads.push_back(payload.ToUtf8StdString());
        }
      }
    }
    return payloads;
  }

private:
  static constexpr uint32_t KSignalLimitMs = 10000;
  bool IsPastTheEnd() const { return std::chrono::steady_clock::now() > mEnd; }

  const std::chrono::steady_clock::time_point mEnd =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  TPtr<TShmIPCChannelMutexes> mMutexes;
  TPtr<TShmChannel> mOut;
  TPtr<TShmChannel> mIn;
};

TEST(TShmIPCChannelImpl, APeerKeepingTheStrictHandshakeIsServedBothWays) {
  const std::string name = UniqueName("kxstrict");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector received;
  received.Listen(*server, {TString(u"t")});
  TStrictClient client(name);
  ASSERT_TRUE(client.Open());
  std::vector<std::string> payloads;
  for (int i = 0; i < 200; ++i) {
    payloads.push_back(i % 20 == 3 ? std::string(20000, static_cast<char>('a' + i % 26))
                                   : "m" + std::to_string(i));
  }
  std::vector<std::string> atClient;
  std::thread reader([&] { atClient = client.Read(payloads.size()); });
  std::thread writer([&] {
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(client.Write(TShmIPCChannelImpl::BuildMessage(
          static_cast<int32_t>(i), TString(u"t"), TString::FromUtf8StdString(payloads[i]))))
          << i;
    }
  });
  for (const std::string& payload : payloads) {
    server->Send(TString(u"t"), TString::FromUtf8StdString(payload));
  }
  PollFor(*server, received, payloads.size());
  writer.join();
  reader.join();
  EXPECT_EQ(atClient, payloads);
  ASSERT_EQ(received.messages.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(received.messages[i], "t|" + payloads[i]);
  }
}

TEST(TShmIPCChannelImpl, APeerKeepingTheStrictHandshakeReadsTheTailOfEachLongMessage) {
  // Each message is longer than the strict reader takes at a time and leaves it a short tail,
  // which its next read takes only after another store signal.
  const std::string name = UniqueName("kxtail");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TStrictClient client(name);
  ASSERT_TRUE(client.Open());
  for (int i = 0; i < 40; ++i) {
    const std::string payload(KShmRingCapacity + 100 * i, static_cast<char>('a' + i % 26));
    server->Send(TString(u"t"), TString::FromUtf8StdString(payload));
    ASSERT_TRUE(client.Read(1) == std::vector<std::string>{payload}) << i;
  }
}

// Throws on the message "boom"; collects the others.
struct TThrower {
  std::vector<std::string> seen;
  static void SCall(void* context, const TString&, const TString& payload) {
    TThrower* const self = static_cast<TThrower*>(context);
    self->seen.push_back(payload.ToUtf8StdString());
    if (payload == TString(u"boom")) {
      throw std::runtime_error("listener failed");
    }
  }
};

// Decodes the frames between the read and the write index of a mapping in /dev/shm with `struct`,
// one "sequence|type|payload" line each; a frame without the magic ends it with "bad magic". The
// capacity of the ring is the mapped size less 8.
constexpr const char* KPythonRingDecoder = R"(
import mmap, struct, sys
with open(sys.argv[1], 'rb') as f:
    ring = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
CAPACITY = len(ring) - 8
read, write = struct.unpack_from('<II', ring, 0)
if read <= write:
    data = ring[8 + read:8 + write]
else:
    data = ring[8 + read:8 + CAPACITY] + ring[8:8 + write]
out = sys.stdout.buffer
pos = 0
while pos + 8 <= len(data):
    magic, body = struct.unpack_from('<II', data, pos)
    if magic != 0x636F6D64:
        out.write(b'bad magic\n')
        break
    frame = data[pos:pos + 8 + body]
    if len(frame) < 8 + body:
        break
    sequence, l1 = struct.unpack_from('<iI', frame, 8)
    (l2,) = struct.unpack_from('<I', frame, 16 + l1)
    assert 20 + l1 + l2 == len(frame)
    out.write(b'%d|%s|%s\n' % (sequence, frame[16:16 + l1], frame[20 + l1:]))
    pos += len(frame)
)";

TEST(TShmIPCChannelImpl, AnOutsideDecoderReadsTheFramesInTheServersRing) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "ring.py", KPythonRingDecoder));
  const std::string name = UniqueName("kxpython");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  const struct {
    TString type;
    std::string payload;
  } messages[] = {
      {TString(u"data"), "first"},
      {TString(), ""},
      {TString::FromUtf8("gr\xC3\xBC\xC3\x9F"), "caf\xC3\xA9 \xE2\x82\xAC"},
      {TString(u"data"), std::string(3000, 'x')},
  };
  std::string expected;
  int32_t sequence = 0;
  for (const auto& m : messages) {
    server->Send(m.type, TString::FromUtf8StdString(m.payload));
    expected +=
        std::to_string(++sequence) + "|" + m.type.ToUtf8StdString() + "|" + m.payload + "\n";
  }
  // No client reads: the writer thread leaves every frame in the ring.
  const std::string ring = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name + ".1";
  std::string decoded;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decoded != expected && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(RunProgram({"/usr/bin/python3.11", folder / "ring.py", ring}, &decoded), 0);
  }
  EXPECT_EQ(decoded, expected);
}

// Plays the client's writer by hand on direction 2 of a live server: bytes go straight into the
// ring, followed by the store event.
class TRingForger {
public:
  explicit TRingForger(const std::string& channel)
      : mMapping(channel + ".2"), mStore(KSyncPointOpenNamed, channel + ".store.2") {}
  bool IsOpen() const { return mMapping.IsOpen() && mStore.IsValid(); }

  // The capacity of the server's ring.
  uint32_t Capacity() const { return mMapping.Size() - sizeof(TShmRingHeader); }
  // Appends the bytes (the test stays below the capacity, so nothing wraps) and signals.
  void Append(const TShmMessage& bytes) {
    const uint32_t write = Index(1).load();
    std::memcpy(Base() + sizeof(TShmRingHeader) + write, bytes.data(), bytes.size());
    SetWriteIndex(write + static_cast<uint32_t>(bytes.size()));
  }
  void SetWriteIndex(uint32_t index) {
    Index(1).store(index);
    mStore.Signal();
  }
  // Waits until the server's reader has taken everything written.
  bool AwaitRead() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Index(0).load() != Index(1).load()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

private:
  uint8_t* Base() const { return static_cast<uint8_t*>(mMapping.Data()); }
  std::atomic_ref<uint32_t> Index(int which) const {
    return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(Base())[which]);
  }

  TSharedMem mMapping;
  TSingleSyncPoint mStore;
};

TShmMessage Frame(int32_t sequence, const char16_t* payload) {
  return TShmIPCChannelImpl::BuildMessage(sequence, TString(u"t"), TString(payload));
}

TShmMessage WithWord(TShmMessage frame, size_t offset, uint32_t value) {
  std::memcpy(frame.data() + offset, &value, 4);
  return frame;
}

TEST(TShmIPCChannelImpl, HostileFramesInTheRingAreDroppedWithoutLosingTheGoodOnes) {
  const std::string name = UniqueName("kxforged");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector received;
  received.Listen(*server, {TString(u"t")});
  TRingForger peer("com.kestrix." + name);
  ASSERT_TRUE(peer.IsOpen());

  // A header split across two reads.
  const TShmMessage split = Frame(1, u"split");
  peer.Append(TShmMessage(split.begin(), split.begin() + 5));
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(TShmMessage(split.begin() + 5, split.end()));
  // A bad magic, an old sequence number and L1 = 0xFFFFFFF8, each followed by a good frame.
  peer.Append(WithWord(Frame(2, u"bad magic"), 0, 0x636F6D65));
  peer.Append(Frame(3, u"after magic"));
  peer.Append(Frame(2, u"old number"));
  peer.Append(Frame(4, u"after old"));
  peer.Append(WithWord(Frame(5, u"wrapping L1"), 12, 0xFFFFFFF8));
  peer.Append(Frame(6, u"after L1"));
  ASSERT_TRUE(peer.AwaitRead());
  // A body over the limit: the bytes held are discarded, the next read starts a new header.
  peer.Append(WithWord(Frame(7, u"too long"), 4, KShmMaxBodyLength + 1));
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(Frame(8, u"after limit"));
  ASSERT_TRUE(peer.AwaitRead());
  // A write index beyond the capacity resets the ring; the next frame at its start is read.
  peer.SetWriteIndex(peer.Capacity() + 1);
  ASSERT_TRUE(peer.AwaitRead());
  peer.Append(Frame(9, u"after reset"));
  PollFor(*server, received, 6);
  EXPECT_EQ(received.messages,
            (std::vector<std::string>{"t|split", "t|after magic", "t|after old", "t|after L1",
                                      "t|after limit", "t|after reset"}));
  server.Release();
}

TEST(TShmIPCChannelImpl, MessagesAfterAThrowingListenerComeWithTheNextPoll) {
  auto [server, client] = CreateShmIPCChannelPair();
  TThrower thrower;
  client->RegisterEventTypeListener(TString(u"t"), {&thrower, &TThrower::SCall});
  for (const char16_t* payload : {u"1", u"boom", u"2", u"3"}) {
    server->Send(TString(u"t"), TString(payload));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->GetPendingMessageCount() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THROW(client->Poll(), std::runtime_error);
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom"}));
  EXPECT_EQ(client->GetPendingMessageCount(), 2);
  client->Poll();
  EXPECT_EQ(thrower.seen, (std::vector<std::string>{"1", "boom", "2", "3"}));
}

TEST(TShmIPCChannelImpl, TeardownReturnsAfterThePeerDied) {
  const std::string name = UniqueName("kxdead");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, "1"));
  client.Kill(SIGKILL);
  client.Wait();
  // The ring fills with nobody reading: the writer thread ends up blocked in the handshake.
  for (int i = 0; i < 20; ++i) {
    server->Send(TString(u"data"), TString::FromUtf8StdString(std::string(20000, 'z')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(MillisecondsToClose(server), 1000);
}

TEST(TShmIPCChannelImpl, AWaitingOwnerWakesForEachAnswerAndGivesUpOnceThePeerDied) {
  const std::string name = UniqueName("kxwait");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector echoes;
  echoes.Listen(*server, {TString(u"data")});
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, "4"));
  // Short answers, and long ones that stream through the ring in many pieces.
  const std::vector<std::string> payloads = {"one", std::string(300000, 'x'), "three",
                                             std::string(KShmCreatedMappingSize * 2 + 5, 'y')};
  ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, payloads));
  client.Kill(SIGKILL);
  client.Wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->WaitForMessage(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Busy threads on the processors of the thread that makes them, until the object goes.
class TBusyThreads {
public:
  explicit TBusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      mThreads.emplace_back([this] {
        uint64_t x = 1;
        while (!mStop.load(std::memory_order_relaxed)) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        mSink.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~TBusyThreads() {
    mStop.store(true);
    for (std::thread& thread : mThreads) {
      thread.join();
    }
  }
  TBusyThreads(const TBusyThreads&) = delete;
  TBusyThreads& operator=(const TBusyThreads&) = delete;

private:
  std::atomic<bool> mStop{false};
  std::atomic<uint64_t> mSink{0};
  std::vector<std::thread> mThreads;
};

// Holds the calling thread, and the threads and processes it starts, to the first two processors
// it may use, until the object goes.
class TTwoProcessors {
public:
  TTwoProcessors() : mAllowed(platform::GetCurrentThreadAffinity()) {
    uint64_t two = mAllowed & (mAllowed - 1);
    two = (mAllowed & ~two) | (two & (~two + 1));
    (void)platform::SetCurrentThreadAffinity(two != 0 ? two : mAllowed);
  }
  ~TTwoProcessors() { (void)platform::SetCurrentThreadAffinity(mAllowed); }
  TTwoProcessors(const TTwoProcessors&) = delete;
  TTwoProcessors& operator=(const TTwoProcessors&) = delete;

private:
  uint64_t mAllowed;
};

TEST(TShmIPCChannelImpl, EachRoundTripAfterThePeersThreadsWentToSleepWakesThemBesideBusyThreads) {
  // Both processes share two processors with eight busy threads; before each round trip the
  // peer's owner and threads have gone to sleep. No sleep of either side runs out its slice with
  // the message it waits for at hand.
  constexpr int KRoundTrips = 150;
  const TTwoProcessors placement;
  const std::string name = UniqueName("kxlatewake");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  TCollector echoes;
  echoes.Listen(*server, {TString(u"data")});
  ChildProcess client;
  ASSERT_TRUE(StartEchoPeer(client, name, std::to_string(KRoundTrips).c_str()));
  {
    const TBusyThreads busy(8);
    for (int trip = 0; trip < KRoundTrips; ++trip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, {std::string(100, 'w')}));
    }
  }
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(client.ReadLine(), "late wakes 0");
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(server->LateWakes(), 0u);
}

// The kernel ids of this process's threads named `name`.
std::vector<uint64_t> ThreadsNamed(const std::string& name) {
  std::vector<uint64_t> ids;
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    char comm[32] = {};
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      continue;
    }
    const ssize_t got = read(fd, comm, sizeof(comm) - 1);
    close(fd);
    if (got > 0 && std::string(comm, static_cast<size_t>(got)) == name + "\n") {
      ids.push_back(std::stoull(entry->d_name));
    }
  }
  closedir(tasks);
  return ids;
}

TEST(TShmIPCChannelImpl,
     TheThreadsAndAnOwnerAsleepInWaitForMessageRunInShortSlicesAndTheOwnersComesBack) {
  // A woken thread with a slice shorter than the busy thread beside it takes the processor at
  // once; the owner's own slice comes back when its wait ends.
  int probe = 0;
  std::thread([&probe] {
    probe = platform::SetCurrentThreadSlice(platform::GetThreadSlice());
  }).join();
  if (probe == EINVAL) {
    GTEST_SKIP() << "the system keeps no slice per thread";
  }
  const std::string name = UniqueName("kxslice");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
  std::atomic<uint64_t> ownerId{0};
  std::atomic<bool> clientOpen{false};
  uint32_t ownBefore = 0;
  uint32_t ownAfter = 0;
  bool woken = false;
  std::thread owner([&] {
    TPtr<TShmIPCChannelImpl> client(CreateIPCChannel());
    client->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    ownBefore = platform::GetThreadSlice();
    ownerId = platform::GetCurrentThreadId();
    clientOpen = true;
    woken = client->WaitForMessage(30000);
    ownAfter = platform::GetThreadSlice();
  });
  while (!clientOpen.load()) {
    std::this_thread::yield();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t asleep = 0;
  while ((asleep = platform::GetThreadSlice(ownerId.load())) != KShmWakeSliceUs &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Each thread asks for its slice once it runs.
  std::vector<uint32_t> threadSlices;
  while (threadSlices != std::vector<uint32_t>(4, KShmWakeSliceUs) &&
         std::chrono::steady_clock::now() < end) {
    threadSlices.clear();
    for (const uint64_t thread : ThreadsNamed("IPCThread")) {
      threadSlices.push_back(platform::GetThreadSlice(thread));
    }
  }
  server->Send(TString(u"data"), TString(u"wake"));
  owner.join();
  EXPECT_EQ(asleep, KShmWakeSliceUs);
  EXPECT_TRUE(woken);
  EXPECT_GT(ownBefore, KShmWakeSliceUs);
  EXPECT_EQ(ownAfter, ownBefore);
  EXPECT_EQ(threadSlices, std::vector<uint32_t>(4, KShmWakeSliceUs));
}

TEST(TShmIPCChannelImpl, WhatIsLeftWhenAWaitEndsStreamsInWithoutTheOwner) {
  // Through the smallest ring the long message crosses in many pieces; the owner's wait ends with
  // the first message, and the reader thread, which stood aside during the wait, takes the rest.
  const std::string name = UniqueName("kxhandback");
  TCollector received;
  TPtr<TShmIPCChannelImpl> server = OpenSmallRingServer(name, received);
  ChildProcess peer;
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "send", name}));
  ASSERT_TRUE(server->WaitForMessage(10000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->GetPendingMessageCount() < 6 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server->GetPendingMessageCount(), 6);
  server->Poll();
  EXPECT_EQ(received.messages,
            (std::vector<std::string>{"data|m1", "data|m2", "data|m3", "data|m4", "data|m5",
                                      "data|" + std::string(200000, 'L')}));
  EXPECT_EQ(peer.ReadLine(), "sent");
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(TShmIPCChannelImpl, ASecondClientTakesTheChannelOverAndStartsItsOwnSequence) {
  const TString name = TString::FromUtf8StdString(UniqueName("second"));
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(name, KIPCRoleServer);
  TCollector atServer;
  atServer.Listen(*server, {TString(u"t")});
  TPtr<TShmIPCChannelImpl> first(CreateIPCChannel());
  first->Open(name, KIPCRoleClient);
  for (const char16_t* payload : {u"a1", u"a2", u"a3"}) {
    first->Send(TString(u"t"), TString(payload));
  }
  PollFor(*server, atServer, 3);
  TPtr<TShmIPCChannelImpl> second(CreateIPCChannel());
  second->Open(name, KIPCRoleClient);
  // Its numbers start at 1 again, below those of the first client.
  second->Send(TString(u"t"), TString(u"b1"));
  second->Send(TString(u"t"), TString::FromUtf8StdString(std::string(30000, 'b')));
  second->Send(TString(u"t"), TString(u"b3"));
  EXPECT_THROW(first->Send(TString(u"t"), TString(u"a4")), std::runtime_error);
  PollFor(*server, atServer, 6);
  EXPECT_EQ(atServer.messages, (std::vector<std::string>{"t|a1", "t|a2", "t|a3", "t|b1",
                                                         "t|" + std::string(30000, 'b'), "t|b3"}));
  // The server's messages go to the second client alone.
  TCollector atFirst;
  TCollector atSecond;
  atFirst.Listen(*first, {TString(u"t")});
  atSecond.Listen(*second, {TString(u"t")});
  server->Send(TString(u"t"), TString(u"down"));
  PollFor(*second, atSecond, 1);
  first->Poll();
  EXPECT_EQ(atSecond.messages, std::vector<std::string>{"t|down"});
  EXPECT_EQ(atFirst.messages, std::vector<std::string>());
  for (TPtr<TShmIPCChannelImpl>* channel : {&first, &second, &server}) {
    EXPECT_LT(MillisecondsToClose(*channel), 1000);
  }
  EXPECT_EQ(ObjectsOf(name.ToUtf8StdString()), std::vector<std::string>());
}

TEST(TShmIPCChannelImpl, AClientThatFindsTheRingsOfAServerStillOpeningFindsItsSessionBlock) {
  // A client that opened the rings before the server made its session block would take the
  // server for one that knows only the rings, for as long as the channel lives: a later client
  // could not take the channel over from it, and each of its messages would wake its writer
  // thread. So a ring never exists without the session block, from the server's first step on.
  constexpr int KRounds = 20;
  int ringsAlone = 0;
  for (int round = 0; round < KRounds; ++round) {
    const std::string name = UniqueName("opening");
    const std::string objects = "/dev/shm/" + std::to_string(getuid()) + "-com.kestrix." + name;
    std::atomic<bool> watching{true};
    std::atomic<bool> started{false};
    std::thread watcher([&] {
      struct stat status {};
      while (watching.load()) {
        started.store(true);
        if (stat((objects + ".1").c_str(), &status) == 0 &&
            stat((objects + ".session").c_str(), &status) != 0) {
          ++ringsAlone;
        }
      }
    });
    while (!started.load()) {
      std::this_thread::yield();
    }
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    watching.store(false);
    watcher.join();
    server.Release();
  }
  EXPECT_EQ(ringsAlone, 0) << "looks that found a ring without the session block";
}

TEST(TShmIPCChannelImpl, AfterAClientDiedMidMessageTheNextClientsMessagesArriveWhole) {
  const struct {
    const char* what;
    uint32_t written;
    uint32_t announced;
  } cases[] = {
      {"half a header", 4, 0},
      {"a header and a little", 12, 1000},
      {"100 KB of a 200,000-byte message", 100000, 200000 - 8},
      {"a few bytes of 100 MB announced", 5000, 100000000},
      {"a header announcing more than the limit", 5000, KShmMaxBodyLength + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("cut");
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    TCollector received;
    received.Listen(*server, {TString(u"data")});
    ChildProcess dying;
    ASSERT_TRUE(dying.Start({HelperPath("ipc_peer"), "cut", name, std::to_string(c.written),
                             std::to_string(c.announced)}));
    ASSERT_EQ(dying.ReadLine(), "written");
    dying.Kill(SIGKILL);
    dying.Wait();
    ChildProcess next;
    ASSERT_TRUE(next.Start({HelperPath("ipc_peer"), "send", name}));
    ASSERT_EQ(next.ReadLine(), "sent");
    PollFor(*server, received, 6);
    EXPECT_EQ(received.messages,
              (std::vector<std::string>{"data|m1", "data|m2", "data|m3", "data|m4", "data|m5",
                                        "data|" + std::string(200000, 'L')}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_LT(MillisecondsToClose(server), 1000);
  }
}

TEST(TShmIPCChannelImpl, QueuesStayBoundedWhenThePeerTakesNothing) {
  // Nobody reads: the writer's queue fills up to its bound, then Send refuses.
  const std::string lonely = UniqueName("bounded");
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(TString::FromUtf8StdString(lonely), KIPCRoleServer);
  const TString megabyte = TString::FromUtf8StdString(std::string(1 << 20, 'x'));
  int sent = 0;
  try {
    for (; sent < 1000; ++sent) {
      server->Send(TString(u"t"), megabyte);
    }
  } catch (const std::length_error&) {
  }
  EXPECT_GE(sent, KShmQueueByteLimit / (1 << 20) - 1);
  EXPECT_LE(sent, KShmQueueByteLimit / (1 << 20) + 1);
  EXPECT_LT(MillisecondsToClose(server), 1000);

  // A peer floods a server that never polls: the reader stops at the bound and the peer's own
  // queue fills in turn.
  const std::string flooded = UniqueName("flooded");
  server = CreateIPCChannel();
  server->Open(TString::FromUtf8StdString(flooded), KIPCRoleServer);
  ChildProcess flood;
  ASSERT_TRUE(flood.Start({HelperPath("ipc_peer"), "flood", flooded}));
  // 64 MB cross the ring first, a ring's worth at a time: allow for a busy machine.
  const std::string full = flood.ReadLine(120000);
  ASSERT_EQ(full.rfind("full ", 0), 0u) << full;
  // The reader takes what the peer queued until its own queue is full, and then stops.
  const int32_t bound = static_cast<int32_t>(KShmQueueByteLimit / (1 << 20));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->GetPendingMessageCount() < bound - 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(server->GetPendingMessageCount(), bound - 1);
  EXPECT_LE(server->GetPendingMessageCount(), bound + 1);
  flood.Kill(SIGKILL);
  flood.Wait();
  // The close stops both threads within a slice and releases the messages the queue holds, which
  // takes what releasing as many texts of their size takes this process (measured beside it, as
  // the machine's load slows both alike).
  const int64_t release = MillisecondsToReleaseTexts(bound);
  const int64_t close = MillisecondsToClose(server);
  EXPECT_LT(close, KShmWaitSliceMs + 3 * std::max(release, MillisecondsToReleaseTexts(bound)));
}

} // namespace
} // namespace kestrix::test

namespace kestrix::test {
namespace {

// Whether a logged line holds the text.
bool AnyHolds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A server of a fresh name in this process, its "data" messages collected and the log recorded.
struct TWatchedServer {
  explicit TWatchedServer(const char* stem) : name(UniqueName(stem)), server(CreateIPCChannel()) {
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    received.Listen(*server, {TString(u"data")});
  }
  std::vector<std::string> Logged() const { return log.MessagesOn("IPCChannel"); }

  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name;
  TPtr<TShmIPCChannelImpl> server;
  TCollector received;
};

// Sends and waits until the peer's state is `state` or ten seconds passed; a refused send is
// what a detached channel answers.
void DriveUntil(TShmIPCChannelImpl& channel, TShmPeerState state, size_t payloadBytes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel.PeerState() != state && std::chrono::steady_clock::now() < end) {
    try {
      channel.Send(TString(u"data"), TString::FromUtf8StdString(std::string(payloadBytes, 's')));
    } catch (const std::runtime_error&) {
    }
    (void)channel.WaitForMessage(50);
    channel.Poll();
  }
}

// Waits until the channel's peer state is `state` or ten seconds passed, as an owner that has
// nothing to send does.
void WaitForPeerState(TShmIPCChannelImpl& channel, TShmPeerState state) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel.PeerState() != state && std::chrono::steady_clock::now() < end) {
    (void)channel.WaitForMessage(50);
    channel.Poll();
  }
}

TEST(TShmIPCChannelImpl, APeerThatShrinksTheSharedMemoryIsRefusedWhileThisProcessGoesOn) {
  const struct {
    const char* object;
    const char* size;
    size_t payloadBytes; // of what this side sends meanwhile
  } cases[] = {
      {"1", "0", 100},       // the ring this side writes, emptied
      {"1", "4096", 300000}, // the same cut to its first page; a long message runs past it
      {"2", "0", 100},       // the ring this side reads
      {"2", "4096", 100},    // the same cut to its first page, which the peer never writes past
      {"session", "0", 100}, // the session block
      // Events, found at their next use: the store events of both directions, and the empty
      // event this side waits for once the ring it writes is full.
      {"store.1", "0", 100},
      {"store.2", "0", 100},
      {"empty.1", "0", 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " to " + c.size);
    TWatchedServer watched("kxshrink");
    TPtr<TShmIPCChannelImpl>& server = watched.server;
    const TCollector& received = watched.received;
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "shrink", watched.name, c.object, c.size}));
    PollFor(*server, received, 1);
    ASSERT_EQ(received.messages, std::vector<std::string>{"data|before"});
    server->Send(TString(u"go"), TString());
    ASSERT_EQ(peer.ReadLine(), "shrunk");

    DriveUntil(*server, KShmPeerRefused, c.payloadBytes);
    EXPECT_EQ(server->PeerState(), KShmPeerRefused);
    EXPECT_THROW(server->Send(TString(u"data"), TString(u"after")), std::runtime_error);
    // Each wait waits out its time for the next client, instead of ending at once for ever.
    const auto start = std::chrono::steady_clock::now();
    for (int wait = 0; wait < 3; ++wait) {
      EXPECT_FALSE(server->WaitForMessage(KShmWaitSliceMs / 2));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(3 * (KShmWaitSliceMs / 2)));
    EXPECT_EQ(received.messages, std::vector<std::string>{"data|before"});
    EXPECT_TRUE(AnyHolds(watched.Logged(), "smaller"))
        << ::testing::PrintToString(watched.Logged());
    peer.Kill(SIGKILL);
    peer.Wait();
    // The server left what the peer spoiled: a later client finds it under the next name.
    ChildProcess later;
    ASSERT_TRUE(StartEchoPeer(later, watched.name, "1"));
    WaitForPeerState(*server, KShmPeerPresent);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, received, {"later"}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(later.Wait(), 0);
    EXPECT_LT(MillisecondsToClose(server), 1000);
  }
}

TEST(TShmIPCChannelImpl, APeerThatDiesIsReportedToTheSendsAndWaitsOfEitherSide) {
  for (const bool serverHere : {true, false}) {
    SCOPED_TRACE(serverHere ? "the client died" : "the server died");
    const std::string name = UniqueName("kxgone");
    TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
    ChildProcess peer;
    TCollector echoes;
    echoes.Listen(*channel, {TString(u"data")});
    if (serverHere) {
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
      EXPECT_EQ(channel->PeerState(), KShmPeerAwaited);
      ASSERT_TRUE(StartEchoPeer(peer, name, "1"));
      ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*channel, echoes, {"alive"}));
    } else {
      ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "serve", name}));
      ASSERT_EQ(peer.ReadLine(), "ready");
      channel->Open(TString::FromUtf8StdString(name), KIPCRoleClient);
    }
    EXPECT_EQ(channel->PeerState(), KShmPeerPresent);

    // The peer dies during the wait, which ends once the death is noticed, long before its time
    // limit.
    std::thread killer([&peer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peer.Kill(SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel->WaitForMessage(30000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    killer.join();
    peer.Wait();
    EXPECT_EQ(channel->PeerState(), KShmPeerGone);
    if (serverHere) {
      // Kept for the next client, as before the first one came.
      EXPECT_NO_THROW(channel->Send(TString(u"data"), TString(u"later")));
    } else {
      EXPECT_THROW(channel->Send(TString(u"data"), TString(u"lost")), std::runtime_error);
    }
    EXPECT_LT(MillisecondsToClose(channel), 1000);
    EXPECT_EQ(ObjectsOf(name), std::vector<std::string>());
  }
}

TEST(TShmIPCChannelImpl, AMessageOfAPeerKilledHalfWayIsDroppedOnceItsDeathIsNoticed) {
  TWatchedServer watched("kxhalf");
  TPtr<TShmIPCChannelImpl>& server = watched.server;
  ChildProcess dying;
  ASSERT_TRUE(dying.Start({HelperPath("ipc_peer"), "cut", watched.name, "3000", "90000"}));
  ASSERT_EQ(dying.ReadLine(), "written");
  WaitForPeerState(*server, KShmPeerPresent);
  dying.Kill(SIGKILL);
  dying.Wait();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AnyHolds(watched.Logged(), "left in the middle of a message") &&
         std::chrono::steady_clock::now() < end) {
    (void)server->WaitForMessage(50);
  }
  EXPECT_EQ(server->PeerState(), KShmPeerGone);
  EXPECT_TRUE(AnyHolds(watched.Logged(), "left in the middle of a message"))
      << ::testing::PrintToString(watched.Logged());
  server->Poll();
  EXPECT_EQ(watched.received.messages, std::vector<std::string>());
  EXPECT_LT(MillisecondsToClose(server), 1000);
}

TEST(TShmIPCChannelImpl, AMessageOfAPeerStoppedHalfWayPastTheStallLimitArrivesWhenItRunsAgain) {
  // The peer's Send returned; the process stops (a debugger, a machine that swaps) while the
  // message crosses rings of the smallest size, for longer than the stall limit.
  TRecordingLog log;
  const TSinkScope sink{&log};
  const std::string name = UniqueName("kxstop");
  TCollector received;
  TPtr<TShmIPCChannelImpl> server = OpenSmallRingServer(name, received);
  ChildProcess peer;
  constexpr size_t KBytes = 1000000;
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "stop", name, std::to_string(KBytes)}));
  ASSERT_EQ(peer.ReadLine(), "stopping");
  const auto resume = std::chrono::steady_clock::now() + KShmStalledTransferMs +
                      std::chrono::milliseconds(3 * KShmWaitSliceMs);
  while (std::chrono::steady_clock::now() < resume) {
    (void)server->WaitForMessage(100);
    server->Poll();
  }
  EXPECT_EQ(received.messages.size(), 0u);
  EXPECT_EQ(server->PeerState(), KShmPeerPresent);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.messages.size() < 2 && std::chrono::steady_clock::now() < end) {
    peer.Kill(SIGCONT);
    (void)server->WaitForMessage(100);
    server->Poll();
  }
  ASSERT_EQ(received.messages.size(), 2u) << ::testing::PrintToString(log.MessagesOn("IPCChannel"));
  EXPECT_EQ(received.messages[0], "data|" + std::string(KBytes, 'S'));
  EXPECT_EQ(received.messages[1], "data|after");
  EXPECT_FALSE(AnyHolds(log.MessagesOn("IPCChannel"), "in the middle of a message"));
  server->Send(TString(u"bye"), TString());
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(TShmIPCChannelImpl, APeerWithoutTheHoldersLockThatPausesInsideAMessageIsNotJudgedGone) {
  // The peer maps the ring as the documented format allows, without the lock by which a peer
  // that dies is told from one that lives: its pauses, each longer than a wait slice, are no death.
  TWatchedServer watched("kxpause");
  ChildProcess peer;
  const std::string pause = std::to_string(2 * KShmWaitSliceMs);
  ASSERT_TRUE(peer.Start({HelperPath("ipc_peer"), "pause", watched.name, "300000", "3", pause}));
  ASSERT_EQ(peer.ReadLine(), "written");
  PollFor(*watched.server, watched.received, 2);
  ASSERT_EQ(watched.received.messages.size(), 2u) << ::testing::PrintToString(watched.Logged());
  EXPECT_EQ(watched.received.messages[0], "data|" + std::string(300000, 'P'));
  EXPECT_EQ(watched.received.messages[1], "data|after");
  EXPECT_FALSE(AnyHolds(watched.Logged(), "in the middle of a message"))
      << ::testing::PrintToString(watched.Logged());
  EXPECT_NE(watched.server->PeerState(), KShmPeerGone);
  peer.Kill(SIGKILL);
  peer.Wait();
}

TEST(TShmIPCChannelImpl, AServerWhoseNamesAreAllTakenFailsAndSaysWhy) {
  // Mappings of this user that others may read cannot be used: each name is passed over.
  const std::string name = UniqueName("kxtaken");
  std::vector<std::string> taken;
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    taken.push_back(platform::SharedMemoryPosixName(
        MakeShmObjectName(TString::FromUtf8StdString(name), candidate) + ".1",
        platform::SharedNamespace::Mapping));
    ASSERT_NO_FATAL_FAILURE(MakeForeignObject(taken.back(), 0644));
  }
  TRecordingLog log;
  {
    const TSinkScope sink{&log};
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    EXPECT_THROW(server->Open(TString::FromUtf8StdString(name), KIPCRoleServer),
                 std::runtime_error);
  }
  const std::vector<std::string> lines = log.MessagesOn("IPCChannel");
  for (uint32_t candidate = 0; candidate < KShmNameCandidates; ++candidate) {
    EXPECT_TRUE(AnyHolds(lines, MakeShmObjectName(TString::FromUtf8StdString(name), candidate) +
                                    ": name passed over: a ring"))
        << candidate << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(AnyHolds(lines, "none of the 8 names")) << ::testing::PrintToString(lines);
  std::vector<std::string> left = ObjectsOf(name);
  for (const std::string& posixName : taken) {
    EXPECT_EQ(shm_unlink(posixName.c_str()), 0) << posixName;
    left.erase(std::remove(left.begin(), left.end(), posixName.substr(1)), left.end());
  }
  EXPECT_EQ(left, std::vector<std::string>());
}

TEST(TShmIPCChannelImpl, NamesThatAnotherUserHoldsArePassedOverAndBothSidesMeetAtTheNext) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can act as another user";
  }
  constexpr uid_t KNobody = 65534;
  struct TSquat {
    const char* suffix; // after "com.kestrix.<name>"
    platform::SharedNamespace space;
  };
  using platform::SharedNamespace;
  const std::vector<std::vector<TSquat>> cases = {
      {{".1", SharedNamespace::Mapping}},
      {{".session", SharedNamespace::Mapping}},
      {{".store.2", SharedNamespace::Event}},
      // The next name taken as well: the third is used.
      {{".empty.1", SharedNamespace::Event}, {" 1.2", SharedNamespace::Mapping}},
  };
  for (const std::vector<TSquat>& squats : cases) {
    SCOPED_TRACE(squats.back().suffix);
    const std::string name = UniqueName("kxsquat");
    std::vector<std::string> squatted;
    for (const TSquat& squat : squats) {
      squatted.push_back(platform::SharedMemoryPosixName(
          MakeShmObjectName(TString::FromUtf8StdString(name)) + squat.suffix, squat.space));
      ASSERT_NO_FATAL_FAILURE(MakeForeignObject(squatted.back(), 0600, KNobody));
    }
    TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
    server->Open(TString::FromUtf8StdString(name), KIPCRoleServer);
    TCollector echoes;
    echoes.Listen(*server, {TString(u"data")});
    ChildProcess client;
    ASSERT_TRUE(StartEchoPeer(client, name, "2"));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(*server, echoes, {"over", "gr\xC3\xBC\xC3\x9F"}));
    server->Send(TString(u"bye"), TString());
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_LT(MillisecondsToClose(server), 1000);
    std::vector<std::string> left = ObjectsOf(name);
    for (const std::string& posixName : squatted) {
      EXPECT_EQ(shm_unlink(posixName.c_str()), 0) << posixName;
      left.erase(std::remove(left.begin(), left.end(), posixName.substr(1)), left.end());
    }
    EXPECT_EQ(left, std::vector<std::string>());
  }
}

} // namespace
} // namespace kestrix::test
