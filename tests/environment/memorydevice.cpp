// The memory device: modes, reads and writes inside and past the block, negative positions,
// read-only and cleared blocks, the read window.
#include "environment/memorydevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ptr.h"
#include "tests/environment/streamtest.h"

namespace kestrix {
namespace {

using test::ThrownKey;
using test::ThrownMessage;

constexpr const char* KWritePastEnd = "Writing past end-of-data";
constexpr const char* KReadPastEnd = "Reading past end-of-data";

TEST(MemoryDevice, ReadsWithActualCountShortenAtTheEndAndWithoutItThrow) {
  char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetReadOnlyBlock(data, 10);
  memory->Open(AStreamDevice::KRead);
  char out[4];
  int32_t actual = -1;
  const int32_t expected[] = {4, 4, 2, 0};
  for (const int32_t n : expected) {
    EXPECT_TRUE(memory->Read(out, 4, &actual));
    EXPECT_EQ(actual, n);
  }
  memory->SetPosition(8);
  EXPECT_EQ(ThrownKey([&] { memory->Read(out, 4, nullptr); }), "sErrorRead");
  memory->SetPosition(4);
  ASSERT_TRUE(memory->Read(out, 4, nullptr));
  EXPECT_EQ(std::string(out, 4), "4567");
}

TEST(MemoryDevice, PositionPastTheEndReadsNothingAndRefusesWrites) {
  char data[10] = {};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 10);
  memory->Open(AStreamDevice::KReadWrite);
  memory->SetPosition(20);
  char out[4];
  int32_t actual = -1;
  EXPECT_TRUE(memory->Read(out, 4, &actual));
  EXPECT_EQ(actual, 0);
  EXPECT_EQ(ThrownMessage([&] { memory->Write("x", 1); }), KWritePastEnd);
  memory->SetPosition(8);
  EXPECT_EQ(ThrownMessage([&] { memory->Write("xyz", 3); }), KWritePastEnd)
      << "a write that does not fit whole writes nothing";
  EXPECT_EQ(data[8], 0);
  memory->Write("xy", 2);
  EXPECT_EQ(std::string(data + 8, 2), "xy");
  EXPECT_EQ(memory->GetPosition(), 10);
}

TEST(MemoryDevice, NegativePositionIsASeekError) {
  char data[10] = {};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 10);
  memory->Open(AStreamDevice::KReadWrite);
  memory->SetPosition(3);
  for (const int64_t position : {int64_t{-1}, int64_t{-10}, INT64_MIN}) {
    EXPECT_EQ(ThrownKey([&] { memory->SetPosition(position); }), "sErrorSeek");
  }
  EXPECT_EQ(memory->GetPosition(), 3);
}

TEST(MemoryDevice, ModeZeroStillAcceptsWritesIntoAWritableBlock) {
  char data[4] = {};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 4);
  memory->Open(AStreamDevice::KRead);
  memory->WriteRaw("ab", 2);
  EXPECT_EQ(std::string(data, 2), "ab");
}

TEST(MemoryDevice, ReadOnlyBlockIsNeverWritten) {
  char data[4] = {'a', 'b', 'c', 'd'};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetReadOnlyBlock(data, 4);
  memory->Open(AStreamDevice::KReadWrite);
  EXPECT_EQ(ThrownMessage([&] { memory->Write("xy", 2); }), "Writing to read-only data");
  EXPECT_EQ(std::string(data, 4), "abcd");
  EXPECT_EQ(memory->GetPosition(), 0);
}

TEST(MemoryDevice, ClearedOrEmptyBlockAdmitsNoBytes) {
  char data[4] = {};
  TPtr<LRawMemory> memory = new LRawMemory;
  memory->SetWritableBlock(data, 0);
  memory->Open(AStreamDevice::KReadWrite);
  EXPECT_EQ(ThrownMessage([&] { memory->Write("x", 1); }), KWritePastEnd);
  memory->Write("", 0);
  memory->ClearBlock();
  EXPECT_EQ(memory->GetSize(), -1);
  EXPECT_TRUE(memory->IsReadOnly());
  char out[2];
  int32_t actual = -1;
  EXPECT_TRUE(memory->Read(out, 2, &actual));
  EXPECT_EQ(actual, 0);
  EXPECT_EQ(ThrownMessage([&] { memory->Write("x", 1); }), KWritePastEnd);
  EXPECT_EQ(ThrownMessage([&] { memory->CopyOut(1, out); }), KReadPastEnd);
}

TEST(MemoryDevice, NegativeCountsAreRefused) {
  char data[4] = {};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 4);
  memory->Open(AStreamDevice::KReadWrite);
  char out[4];
  int32_t actual = 0;
  EXPECT_EQ(ThrownKey([&] { memory->Read(out, -1, &actual); }), "sErrorRead");
  EXPECT_EQ(ThrownMessage([&] { memory->Write("x", -1); }), KWritePastEnd);
  EXPECT_EQ(ThrownMessage([&] { memory->CopyIn(-1, "x"); }), KWritePastEnd);
}

TEST(AMemoryBase, ModesTellReadableWritableAndSeekable) {
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  const struct {
    int32_t mode;
    bool readable;
    bool writable;
  } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {7, false, false}};
  for (const auto& c : cases) {
    memory->Open(c.mode);
    EXPECT_EQ(memory->IsReadable(), c.readable) << c.mode;
    EXPECT_EQ(memory->IsWritable(), c.writable) << c.mode;
    EXPECT_EQ(memory->CanSeek(), c.readable || c.writable) << c.mode;
    memory->Close();
    EXPECT_FALSE(memory->IsReadable());
    EXPECT_FALSE(memory->IsWritable());
  }
  const char* text = nullptr;
  int32_t length = 0;
  EXPECT_STREQ(memory->GetLineEnd(text, length), "\n");
  EXPECT_EQ(length, 1);
  EXPECT_TRUE(memory->HasSize());
}

TEST(MemoryDevice, WriteBufferFlushesIntoTheBlock) {
  char data[16] = {};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 16);
  memory->Open(AStreamDevice::KWrite);
  memory->AttachWriteBuffer(4, 0);
  memory->Write("0123456789", 10);
  memory->DetachWriteBuffer();
  EXPECT_EQ(std::string(data, 10), "0123456789");
  EXPECT_EQ(memory->GetPosition(), 10);
}

TEST(MemoryDevice, ReadWindowTakesBytesThatCountAsReadAndStepsAsideForKeysAndWriteMode) {
  char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 10);
  memory->Open(AStreamDevice::KReadWrite);
  char out[8] = {};
  ASSERT_TRUE(memory->ReadFromWindow(out, 3));
  EXPECT_EQ(std::string(out, 3), "012");
  EXPECT_EQ(memory->GetPosition(), 3);
  EXPECT_EQ(memory->GetReadWindowSize(), 7);
  ASSERT_TRUE(memory->Read(out, 2, nullptr));
  EXPECT_EQ(std::string(out, 2), "34");
  EXPECT_FALSE(memory->ReadFromWindow(out, 6)) << "more than the block holds";
  EXPECT_FALSE(memory->ReadFromWindow(out, 0));
  EXPECT_EQ(memory->GetPosition(), 5);
  memory->Write("ab", 2);
  EXPECT_EQ(std::string(data + 5, 2), "ab");
  memory->SetPosition(4);
  ASSERT_TRUE(memory->ReadFromWindow(out, 4));
  EXPECT_EQ(std::string(out, 4), "4ab7") << "the window shows what was written";
  // A block set while open keeps the position.
  char other[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  memory->SetReadOnlyBlock(other, 10);
  EXPECT_EQ(memory->GetPosition(), 8);
  ASSERT_TRUE(memory->ReadFromWindow(out, 2));
  EXPECT_EQ(std::string(out, 2), "ij");
  EXPECT_EQ(memory->GetReadWindowSize(), 0);
  EXPECT_FALSE(memory->ReadFromWindow(out, 1));
  // A read key sends reads through the transform; write mode and a closed device offer no window.
  memory->SetPosition(0);
  memory->SetReadKey(TByteString::SFromBlock("\x01", 1));
  EXPECT_FALSE(memory->ReadFromWindow(out, 1));
  memory->SetReadKey(TByteString());
  EXPECT_TRUE(memory->ReadFromWindow(out, 1));
  memory->Open(AStreamDevice::KWrite);
  EXPECT_EQ(memory->GetReadWindowSize(), 0);
  EXPECT_FALSE(memory->ReadFromWindow(out, 1));
  memory->Open(AStreamDevice::KRead);
  EXPECT_EQ(memory->GetReadWindowSize(), 10);
  memory->Close();
  EXPECT_EQ(memory->GetReadWindowSize(), 0);
  EXPECT_EQ(memory->GetPosition(), 0);
}

} // namespace
} // namespace kestrix
