// One direction's ring of the shared-memory channel: indexes a hostile peer writes, the wrap, what
// a read and a write move, and the capacity the mapping gives.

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

TEST(ShmRing, RingIndexBeyondTheCapacityResetsTheRing) {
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

TEST(ShmRing, AReadIndexAtTheEndAndAWriteIndexAtTheStartHoldNoBytes) {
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

TEST(ShmRing, AHeaderWordOrSequenceCutByTheRingsWrapIsDecodedWhole) {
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

TEST(ShmRing, TheWritableRunEndsBeforeTheReadIndexOrAtTheRingsEnd) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("writable"));
  const uint32_t capacity = static_cast<uint32_t>(ring.writer->Capacity());
  // The run that WriteRing would copy into first; an index beyond the ring gives none and resets
  // it.
  const struct {
    uint32_t read;
    uint32_t write;
    uint32_t offset;
    uint32_t count;
  } cases[] = {
      {0, 0, 0, capacity},
      {0, 5, 5, capacity - 5},
      {0, capacity, 0, 0},
      {1, capacity, 0, 0},
      {9, capacity, 0, 8},
      {9, 4, 4, 4},
      {5, 4, 4, 0},
      {capacity, capacity, 0, capacity - 1},
      {capacity + 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string row = std::to_string(c.read) + "/" + std::to_string(c.write);
    ring.indexes[0] = c.read;
    ring.indexes[1] = c.write;
    const TShmRingSpan span = ring.writer->WritableSpan();
    EXPECT_EQ(span.count, c.count) << row;
    if (span.count == 0) {
      continue;
    }
    EXPECT_EQ(span.offset, c.offset) << row;
    span.data[0] = 42;
    ring.writer->CommitWrite(span, 1);
    EXPECT_EQ(ring.indexes[1], c.offset + 1) << row;
    uint8_t byte = 0;
    ring.indexes[0] = c.offset;
    EXPECT_EQ(ring.reader->ReadRing(&byte, 1), 1) << row;
    EXPECT_EQ(byte, 42) << row;
  }
  EXPECT_TRUE(ring.writer->TakeReset());
}

TEST(ShmRing, AMessageEncodedIntoTheRingArrivesWholeWhereverTheRingWraps) {
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("encodewrap"));
  TShmMessageQueue outgoing;
  TShmMessageQueue incoming;
  TPtr<TIPCThread> writer(new TIPCThread(ring.writer.Get(), &outgoing));
  TPtr<TIPCThread> reader(new TIPCThread(ring.reader.Get(), &incoming));
  // Pieces of text in one, two and three bytes a unit and a pair, longer than several pieces.
  std::u16string units;
  for (int i = 0; i < 30000; ++i) {
    units += i % 4 == 0 ? u"a\u00E9" : i % 4 == 1 ? u"\u4E2D" : i % 4 == 2 ? u"\U0001F600" : u"b";
  }
  const TString payload = TString::FromStdWString(units);
  const uint32_t capacity = static_cast<uint32_t>(ring.writer->Capacity());
  // Room before the ring's end: none, less than a piece needs (the stage takes the bytes), just a
  // piece's worth, and more.
  const uint32_t room = TShmFrameEncoder::KMinimumRoom;
  for (const uint32_t before : {0u, 1u, 17u, room - 1, room, room + 1, 3 * room + 5}) {
    ring.indexes[0] = capacity - before;
    ring.indexes[1] = capacity - before;
    outgoing.Push(TShmIPCChannelImpl::MakeMessage(1, TString(u"t"), payload));
    std::deque<TShmQueuedMessage> arrived;
    for (int turn = 0; turn < 1000 && arrived.empty(); ++turn) {
      writer->TryTransfer();
      reader->TryTransfer();
      arrived = incoming.TakeAll();
    }
    ASSERT_EQ(arrived.size(), 1u) << before;
    EXPECT_TRUE(arrived[0].wellFormed) << before;
    EXPECT_TRUE(arrived[0].payload == payload) << before;
    outgoing.ReleaseRetired();
  }
}

TEST(ShmRing, TheWatchedStateOfTheRingAgreesWithWhatAReadAndAWriteMove) {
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

TEST(ShmRing, TheRingTakesItsCapacityFromTheMappedSizeWithinTheBounds) {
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

TEST(ShmRing, ACrowdedWriterSignalsTheReaderOnceAStepEndsAndAQuietOneWhileItWrites) {
  // A long message in one step: a quiet writer wakes the reader at its first piece, so that the
  // reader decodes while the rest is encoded, and as the step goes on; a crowded one wakes it once,
  // when the step ends, since each wake waits for a processor there.
  TRingEnds ring;
  ASSERT_TRUE(ring.Open("crowdsignals"));
  const TString payload = TString::FromUtf8StdString(std::string(300000, 'c'));
  const struct {
    bool crowded;
    uint32_t fewest;
    uint32_t most;
  } cases[] = {{false, 3, 8}, {true, 1, 1}};
  for (const auto& c : cases) {
    TShmMessageQueue queue;
    TPtr<TIPCThread> writer(new TIPCThread(ring.writer.Get(), &queue));
    writer->SetCrowded(c.crowded);
    queue.Push(TShmIPCChannelImpl::MakeMessage(1, TString(u"t"), payload));
    writer->TryTransfer();
    EXPECT_GE(writer->StepSignals(), c.fewest) << c.crowded;
    EXPECT_LE(writer->StepSignals(), c.most) << c.crowded;
    // The whole message went in the step.
    TShmMessage frame(ring.reader->Unread());
    ASSERT_EQ(ring.reader->ReadRing(frame.data(), static_cast<int32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
    int32_t sequence = 0;
    TString type;
    TString arrived;
    ASSERT_TRUE(TShmIPCChannelImpl::ParseMessage(frame, 0, sequence, type, arrived)) << c.crowded;
    EXPECT_TRUE(arrived == payload) << c.crowded;
    queue.ReleaseRetired();
  }
}

} // namespace
} // namespace kestrix::test
