// The sub-stream device over a real file and over a memory device: positions, range-limited
// reads, dropped writes and the keyed read transform on the outer position.
#include "environment/substream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ptr.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "tests/environment/streamtest.h"

namespace kestrix {
namespace {

using test::FileIn;
using test::TempFolder;
using test::ThrownKey;

std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('A' + i % 26);
  }
  return bytes;
}

TEST(SubStream, PositionsCountFromTheRangeStartAndStayInsideIt) {
  TempFolder folder;
  const std::string content = Bytes(200);
  ASSERT_TRUE(test::WriteFile(folder / "data.bin", content));
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(FileIn(folder, "data.bin"));
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  region->SetSource(file.Get(), 100, 50);
  region->Open(AStreamDevice::KRead);
  EXPECT_TRUE(region->IsReadable());
  EXPECT_EQ(region->GetPosition(), 0);
  EXPECT_EQ(region->Tell(), 100);
  region->SetPosition(50);
  EXPECT_EQ(file->GetPosition(), 150);
  for (const int64_t bad : {int64_t{51}, int64_t{-1}}) {
    EXPECT_EQ(ThrownKey([&] { region->SetPosition(bad); }), "sErrorSeek") << bad;
  }
  region->SetPosition(0);
  std::string out(60, '\0');
  int32_t actual = 0;
  ASSERT_TRUE(region->Read(out.data(), 60, &actual));
  EXPECT_EQ(actual, 50);
  EXPECT_EQ(out.substr(0, 50), content.substr(100, 50));
  region->SetPosition(40);
  EXPECT_EQ(ThrownKey([&] { region->Read(out.data(), 11, nullptr); }), "sErrorRead");
  EXPECT_FALSE(region->HasSize());
  EXPECT_EQ(region->GetDisplayPath(), "???");
  region->Close();
  EXPECT_FALSE(file->IsReadable());
}

TEST(SubStream, WritesAreDroppedSilently) {
  char data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(data, 8);
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  region->SetSource(memory.Get(), 2, 4);
  region->Open(AStreamDevice::KReadWrite);
  region->Write("XYZ", 3);
  EXPECT_EQ(std::string(data, 8), "abcdefgh");
  EXPECT_EQ(region->GetPosition(), 0);
}

TEST(SubStream, SourceMovedOutsideTheRangeReadsNothing) {
  char data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetReadOnlyBlock(data, 8);
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  region->SetSource(memory.Get(), 4, 2);
  region->Open(AStreamDevice::KRead);
  char out[4];
  int32_t actual = -1;
  for (const int64_t outside : {int64_t{0}, int64_t{7}}) {
    memory->SetPosition(outside);
    EXPECT_TRUE(region->Read(out, 4, &actual));
    EXPECT_EQ(actual, 0) << outside;
  }
}

TEST(SubStream, NegativeRangeIsRefused) {
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  EXPECT_EQ(ThrownKey([&] { region->SetSource(memory.Get(), -1, 4); }), "sErrorSeek");
  EXPECT_EQ(ThrownKey([&] { region->SetSource(memory.Get(), 0, -4); }), "sErrorSeek");
  EXPECT_EQ(region->GetSource(), nullptr);
}

TEST(SubStream, RangeEndingBeyondTheLargestPositionIsRefused) {
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  EXPECT_EQ(ThrownKey([&] { region->SetSource(memory.Get(), INT64_MAX - 4, 10); }), "sErrorSeek");
  EXPECT_EQ(region->GetSource(), nullptr);
}

TEST(SubStream, ReadTransformKeysOnThePositionInTheSource) {
  std::string data = Bytes(64);
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetReadOnlyBlock(data.data(), 64);
  TPtr<ASubStreamDevice> region = new ASubStreamDevice;
  region->SetSource(memory.Get(), 16, 32);
  const TByteString key = TByteString::SFromText("k3y", 3);
  region->SetReadKey(key);
  region->Open(AStreamDevice::KRead);
  std::string out(32, '\0');
  ASSERT_TRUE(region->Read(out.data(), 32, nullptr));
  AStreamDevice::SApplyReadTransform(key, reinterpret_cast<uint8_t*>(out.data()), 32, 16);
  EXPECT_EQ(out, data.substr(16, 32));
}

} // namespace
} // namespace kestrix
