// The shared-memory channel's frames: the message layout, and reassembly and decoding of crafted
// bytes fed to a reader in pieces.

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
#include "tests/ipc/shmfixtures.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

TEST(ShmFrameCodec, MessageLayoutAndParseRejections) {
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

TEST(ShmFrameCodec, LongTextIsEncodedWholeWithPairsIntactAndEndsAtItsFirstZeroUnit) {
  // Each text is longer than the pieces the count and the encoder take at a time; pairs at an odd
  // and at an even offset straddle any piece boundary.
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
  // A lone high unit ends the first piece, and a pair begins the next.
  const std::u16string loneBeforeAPair =
      std::u16string(KShmTextPiece - 1, u'a') + u'\xD83D' + u"\U0001F600" + ascii;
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
      {"a lone high unit before a pair at a piece's end", loneBeforeAPair, loneBeforeAPair.size()},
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

// A reader without ring or thread, fed by hand.
struct TLooseReader {
  TSingleSyncPoint empty{KSyncPointUnnamed, ""};
  TSingleSyncPoint store{KSyncPointUnnamed, ""};
  TPtr<TShmChannel> direction{
      new TShmChannel(TShmChannel::KIncoming, &empty, &store, "unused", false)};
  TShmMessageQueue queue;
  TPtr<TIPCThread> reader{new TIPCThread(direction.Get(), &queue)};
};

TEST(ShmFrameCodec, ReassemblyOfSplitHeadersTwoMessagesAndOversizedBodies) {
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

TEST(ShmFrameCodec, AMessageThatStopsHalfWayIsAbandonedAfterTheTimeLimit) {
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

TEST(ShmFrameCodec, TextsDecodedAsTheirBytesArriveAreThoseOfAllTheirBytesWhereverAReadEnds) {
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

TEST(ShmFrameCodec, LongTextsOfEitherKindInTurnAreDecodedWholeByOneReader) {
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

TEST(ShmFrameCodec, ALongTextGrowsWithWhatArrivesBeyondTheReserve) {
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

TEST(ShmFrameCodec, LengthsThatDoNotFitTheBodyMakeAMalformedMessageThatStillCountsItsBytes) {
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

} // namespace
} // namespace kestrix::test
