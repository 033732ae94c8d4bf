// The stream device base: defaults, byte-order marks, the write buffer with and without gzip
// compression, the read transform and the position saver.
#include "environment/streamdevice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/ptr.h"
#include "tests/environment/streamtest.h"

namespace kestrix {
namespace {

using test::ThrownKey;

// A device over a std::string that records every WriteRaw call.
class TRecordingDevice : public AStreamDevice {
public:
  bool IsReadable() override { return true; }
  bool IsWritable() override { return true; }
  int64_t GetPosition() override { return position; }
  // Refuses negative positions by throwing, which the position saver tests use to make a restore
  // fail.
  void SetPosition(int64_t p) override {
    if (p < 0) {
      TException::SThrow(TLocalizedText("bad position"));
    }
    position = p;
  }
  bool CanSeek() override { return true; }
  void Open(int32_t) override {}
  void Close() override {}
  const char* GetLineEnd(const char*& text, int32_t& length) override {
    text = "\n";
    length = 1;
    return text;
  }
  // Follows two rules for a short read. With `actual` given, the smaller count is reported and the
  // call succeeds; without it, anything less than `count` throws. By then the bytes are already
  // copied and the position has moved.
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override {
    const int64_t available = static_cast<int64_t>(data.size()) - position;
    // Limits the copy to what is left: with 6 bytes stored, position 0 and a count of 10, n is 6.
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(count, std::max<int64_t>(0, available)));
    std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    if (actual != nullptr) {
      *actual = n;
      return true;
    }
    if (n != count) {
      TException::SThrow(TLocalizedText("short read"));
    }
    return true;
  }
  // Appends at the end whatever the position is, and leaves the position alone. The size of each
  // call is noted so that tests can see where the write buffer cut its blocks.
  void WriteRaw(const void* bytes, int32_t count) override {
    writes.push_back(count);
    data.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  }

  // Serves both directions: reads take from it and writes append to it.
  std::string data;
  int64_t position = 0;
  std::vector<int32_t> writes;
};

// Inflates a complete gzip member; fails the test when it is not one.
std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format, so raw deflate
  // or zlib data fails here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[65536];
  int result = Z_OK;
  // Every pass offers a fresh 64 KB chunk. The loop leaves with Z_STREAM_END after a whole member;
  // for a truncated one, inflate can make no more progress and returns Z_BUF_ERROR, so the loop
  // still ends and the check below fails.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END) << "not a complete gzip member";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&stream);
  return out;
}

// The seed is fixed and the unsigned arithmetic wraps in a defined way, so every run gets the same
// text. The repeated "word" and the small numbers (the top 10 bits, 0 to 1023) make it compress
// well, which the size check on the compressed output needs. The final resize cuts the last word
// to hit the exact length.
std::string PseudoText(size_t size) {
  std::string text;
  uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    text += "word" + std::to_string(state >> 22) + ((state & 0x100) != 0 ? "\n" : " ");
  }
  text.resize(size);
  return text;
}

// Without a size, GetSize returns the smallest 32-bit number, so callers must ask HasSize first.
// GetLocation returns false and leaves both output arguments as they were, which is why they are
// filled with recognisable values beforehand.
TEST(AStreamDevice, DefaultsAnswerNoSizeNoLocationAndUnknownPath) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  EXPECT_FALSE(device->HasSize());
  EXPECT_EQ(device->GetSize(), -2147483648LL);
  EXPECT_EQ(device->GetDisplayPath(), "???");
  TDirectory folder(TString("/tmp/"));
  TString name("kept");
  EXPECT_FALSE(device->GetLocation(folder, &name));
  EXPECT_EQ(folder.GetPathString(), "/tmp/");
  EXPECT_EQ(name, "kept");
  EXPECT_FALSE(device->GetFileDesc().GetDirectory().IsValid());
  device->position = 7;
  EXPECT_EQ(device->Tell(), 7);
}

// For the UTF-16 mark, 1 gives the big-endian bytes FE FF, while 0 and 2 both give the
// little-endian FF FE.
TEST(AStreamDevice, ByteOrderMarksAreWrittenAndRecognised) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->WriteUtf8Bom();
  device->WriteUtf16Bom(1);
  device->WriteUtf16Bom(0);
  device->WriteUtf16Bom(2);
  EXPECT_EQ(device->data, std::string("\xEF\xBB\xBF\xFE\xFF\xFF\xFE\xFF\xFE"));
  EXPECT_TRUE(AStreamDevice::HasUtf8Bom("\xEF\xBB\xBF"));
  EXPECT_FALSE(AStreamDevice::HasUtf8Bom("\xEF\xBB\xBE"));
  EXPECT_TRUE(AStreamDevice::HasUtf16BeBom("\xFE\xFF"));
  EXPECT_TRUE(AStreamDevice::HasUtf16LeBom("\xFF\xFE"));
  EXPECT_FALSE(AStreamDevice::HasUtf16LeBom("\xFE\xFF"));
}

TEST(TStreamDeviceWriteBuffer, PlainBufferWritesWholeBlocksAndTheRestOnDetach) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(4, 0);
  device->Write("0123456789", 10);
  // Ten bytes through a block of 4 give two full writes at once; the remaining 2 bytes stay in
  // memory until the detach. Forgetting to detach would lose them.
  EXPECT_EQ(device->writes, (std::vector<int32_t>{4, 4}));
  device->DetachWriteBuffer();
  EXPECT_EQ(device->writes, (std::vector<int32_t>{4, 4, 2}));
  EXPECT_EQ(device->data, "0123456789");
  EXPECT_EQ(device->GetWriteBuffer(), nullptr);
  device->Write("x", 1);
  EXPECT_EQ(device->writes.back(), 1) << "without a buffer, writes go straight to the device";
}

TEST(TStreamDeviceWriteBuffer, ManySmallWritesBecomeFewBlockWrites) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(1000, 0);
  const std::string text = PseudoText(10500);
  // Since 7 does not divide 1000, some pieces straddle a block border and must be split. The 10500
  // bytes make ten full blocks and one of 500, hence 11 writes.
  for (size_t i = 0; i < text.size(); i += 7) {
    device->Write(text.data() + i, static_cast<int32_t>(std::min<size_t>(7, text.size() - i)));
  }
  device->DetachWriteBuffer();
  EXPECT_EQ(device->writes.size(), 11u);
  EXPECT_EQ(device->data, text);
}

// Even with nothing written, detaching must finish the gzip stream. A gzip header takes 10 bytes
// and the trailer 8, so fewer than 18 cannot be a complete member; 1F 8B is the gzip signature.
TEST(TStreamDeviceWriteBuffer, CompressedBufferFinishedEmptyGivesAnEmptyGzipMember) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(1048576, 6);
  device->DetachWriteBuffer();
  ASSERT_GE(device->data.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(device->data[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>(device->data[1]), 0x8B);
  EXPECT_EQ(Gunzip(device->data), "");
}

TEST(TStreamDeviceWriteBuffer, CompressedOutputRoundTripsThroughSmallBlocks) {
  const std::string text = PseudoText(300000);
  // The capacities run from one write per compressed byte to a block larger than the whole text,
  // so output is cut at many different places of the stream.
  for (const int32_t capacity : {1, 7, 4096, 1048576}) {
    TPtr<TRecordingDevice> device = new TRecordingDevice;
    device->AttachWriteBuffer(capacity, 9);
    // The step divides 300000 evenly, so the fixed count of 50000 never reads past the end of the
    // text.
    for (size_t i = 0; i < text.size(); i += 50000) {
      device->Write(text.data() + i, 50000);
    }
    device->DetachWriteBuffer();
    // Written as `i + 1 < size` because `size - 1` would wrap to a huge number if nothing had been
    // written.
    for (size_t i = 0; i + 1 < device->writes.size(); ++i) {
      ASSERT_EQ(device->writes[i], capacity) << "every write but the last is a full block";
    }
    EXPECT_EQ(Gunzip(device->data), text) << "capacity " << capacity;
  }
}

// -1 is zlib's value for its default level, which equals 6, so both outputs must agree byte for
// byte. Level 0 skips gzip altogether: the device receives the bare text, without a header or
// stored blocks.
TEST(TStreamDeviceWriteBuffer, LevelMinusOneCompressesLikeLevelSixAndZeroCopies) {
  const std::string text = PseudoText(200000);
  std::string output[3];
  const int32_t levels[3] = {-1, 6, 0};
  for (int i = 0; i < 3; ++i) {
    TPtr<TRecordingDevice> device = new TRecordingDevice;
    device->AttachWriteBuffer(65536, levels[i]);
    EXPECT_EQ(device->GetWriteBuffer()->IsCompressing(), levels[i] != 0);
    device->Write(text.data(), static_cast<int32_t>(text.size()));
    device->DetachWriteBuffer();
    output[i] = device->data;
  }
  EXPECT_EQ(output[0], output[1]);
  EXPECT_LT(output[0].size(), text.size() / 2);
  EXPECT_EQ(output[2], text);
}

// The accepted levels are -1 to 9, and the capacity must be at least 1 even without compression.
// The arguments have to be checked before the old buffer is let go, or a refused call would leave
// the device without one.
TEST(TStreamDeviceWriteBuffer, CapacityBelowOneAndLevelsOutsideTheRangeAreRefused) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(16, 0);
  TStreamDeviceWriteBuffer* const kept = device->GetWriteBuffer();
  const struct {
    int32_t capacity;
    int32_t level;
  } cases[] = {{0, 0}, {-5, 6}, {0, 6}, {16, 10}, {16, -2}};
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownKey([&] { device->AttachWriteBuffer(c.capacity, c.level); }), "OnTheFlyText")
        << c.capacity << ", " << c.level;
  }
  EXPECT_EQ(device->GetWriteBuffer(), kept) << "a refused buffer keeps the attached one";
}

// "lost" is shorter than the block of 16, so it exists only in the first buffer when the second
// replaces it. Code that wants to keep such bytes must detach or flush before attaching again.
TEST(TStreamDeviceWriteBuffer, AttachingAnotherBufferDropsWhatTheFirstHeld) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(16, 0);
  device->Write("lost", 4);
  device->AttachWriteBuffer(16, 0);
  device->Write("kept", 4);
  device->DetachWriteBuffer();
  EXPECT_EQ(device->data, "kept");
}

// A flush sends the partial block of 3 bytes and empties the buffer but leaves it attached. The
// later detach then has nothing to add, so "abc" arrives once.
TEST(TStreamDeviceWriteBuffer, FlushBufferedWritesWhatIsHeld) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->AttachWriteBuffer(16, 0);
  device->Write("abc", 3);
  device->GetWriteBuffer()->FlushBuffered();
  EXPECT_EQ(device->data, "abc");
  EXPECT_EQ(device->GetWriteBuffer()->GetUsed(), 0u);
  device->DetachWriteBuffer();
  EXPECT_EQ(device->data, "abc");
}

TEST(AStreamDevice, ReadTransformAppliedTwiceAtTheSamePositionRestoresTheBytes) {
  // The length 14 is spelled out because the text begins with a zero byte, at which a plain C
  // string would end.
  const std::string stored = std::string("\x00\x01plain text\xFF\x7F", 14) + PseudoText(600);
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->data = stored;
  device->SetReadKey(TByteString::SFromText("key", 3));
  device->position = 5;
  std::string block(200, '\0');
  int32_t actual = 0;
  ASSERT_TRUE(device->Read(block.data(), 200, &actual));
  ASSERT_EQ(actual, 200);
  EXPECT_NE(block, stored.substr(5, 200));
  for (int32_t i = 0; i < 200; ++i) {
    if (stored[5 + i] == 0) {
      EXPECT_EQ(block[i], 0) << "zero bytes are never changed";
    }
  }
  // The transform depends on the position of each byte, so undoing it needs the same start, 5,
  // that the read began at.
  AStreamDevice::SApplyReadTransform(TByteString::SFromText("key", 3),
                                     reinterpret_cast<uint8_t*>(block.data()), 200, 5);
  EXPECT_EQ(block, stored.substr(5, 200));
}

TEST(AStreamDevice, ReadTransformGivesKnownBytes) {
  // The key "key" is four bytes with its terminator; the key byte of a position is
  // key[(XOR of the position's four bytes) mod 4], and 0 or a byte equal to it stays.
  const TByteString key = TByteString::SFromText("key", 3);
  // In the first row, "H" (48) at position 0 meets "k" (6B) and gives 23, while "e" at position 1
  // equals its key byte and stays 65. The second row crosses the 32-bit limit: 7FFFFFFE has the
  // byte XOR 81, so index 1, and the two positions after it, 7FFFFFFF and 80000000, both give 80
  // and index 0. Position arithmetic must therefore carry on past the largest signed value.
  const struct {
    std::string stored;
    int32_t position;
    std::string read;
  } cases[] = {
      {"Hello, key!", 0, "\x23\x65\x15\x6c\x04\x49\x59\x6b\x0e\x1c\x58"},
      {"Hello, key!", 0x7FFFFFFE, "\x2d\x0e\x07\x09\x16\x2c\x4b\x0e\x1c\x79\x4a"},
      {std::string("\0yk\xFF", 4), 0x01020304, std::string("\0\x1c\x12\xFF", 4)},
  };
  for (const auto& c : cases) {
    std::string block = c.stored;
    AStreamDevice::SApplyReadTransform(key, reinterpret_cast<uint8_t*>(block.data()),
                                       static_cast<int32_t>(block.size()), c.position);
    EXPECT_EQ(block, c.read) << c.position;
  }
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->data = cases[0].stored;
  device->SetReadKey(key);
  std::string block(cases[0].stored.size(), '\0');
  ASSERT_TRUE(device->Read(block.data(), static_cast<int32_t>(block.size()), nullptr));
  EXPECT_EQ(block, cases[0].read);
}

// Only 6 of the 10 requested bytes exist. The transform has to be bounded by the count read and
// not by the count asked for, or the caller's last four bytes would change.
TEST(AStreamDevice, ReadTransformTouchesOnlyTheBytesActuallyRead) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->data = "abcdef";
  device->SetReadKey(TByteString::SFromText("secret", 6));
  std::string block(10, 'z');
  int32_t actual = 0;
  ASSERT_TRUE(device->Read(block.data(), 10, &actual));
  EXPECT_EQ(actual, 6);
  EXPECT_EQ(block.substr(6), "zzzz");
}

TEST(AStreamDevice, KeyOfLengthZeroTransformsNothing) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->data = "abcdef";
  device->SetReadKey(TByteString::SFromBlock("", 0));
  char block[6];
  ASSERT_TRUE(device->Read(block, 6, nullptr));
  EXPECT_EQ(std::string(block, 6), "abcdef");
}

// The saver notes the position when it is constructed, 3 here, so it must be created before
// anything moves the device. A null device is allowed and makes Restore do nothing.
TEST(TStreamPositionSaver, RestoresThePositionAndDoesNothingWithoutDevice) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  device->position = 3;
  TStreamPositionSaver saver(device.Get());
  device->position = 9;
  saver.Restore();
  EXPECT_EQ(device->position, 3);
  TStreamPositionSaver none(nullptr);
  none.Restore();
}

TEST(TStreamPositionSaver, FailureIsRethrownAloneAndSwallowedDuringAnotherException) {
  TPtr<TRecordingDevice> device = new TRecordingDevice;
  // Setting the field directly goes round the check in SetPosition, so the saver notes -1 and its
  // later Restore is bound to throw.
  device->position = -1;
  TStreamPositionSaver saver(device.Get());
  EXPECT_EQ(ThrownKey([&] { saver.Restore(); }), "OnTheFlyText");
  try {
    TException::SThrow(TLocalizedText("first"));
  } catch (const TException&) {
    // Within the handler "first" is still being handled, so Restore keeps its own failure to
    // itself and the original error is not replaced. The empty key means that no TException came
    // out.
    EXPECT_EQ(ThrownKey([&] { saver.Restore(); }), "");
  }
}

} // namespace
} // namespace kestrix
