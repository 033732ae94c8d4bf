/*
 * Checks the three digests that SCreate offers by number: MD5 as 0, SHA-1 as 1 and a keyed XTEA
 * digest as 2. The first two are compared with well-known vectors, the third with a Python model
 * that runs as a child process. HexOf computes a digest in one go and serves as the reference for
 * those fed in pieces or read more than once.
 */
#include "core/digest.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

std::string Hex(TDigestAlgorithm& algorithm) {
  TString text;
  algorithm.HexDigest(text);
  return text.ToUtf8StdString();
}

std::string HexOf(int32_t kind, const std::string& data) {
  const TPtr<TDigestAlgorithm> algorithm = TDigestAlgorithm::SCreate(kind);
  // Update takes a 32-bit length; the largest input here is a million bytes.
  algorithm->Update(data.data(), static_cast<int32_t>(data.size()));
  return Hex(*algorithm);
}

TEST(TDigestAlgorithm, PublishedVectorsOfMd5AndSha1) {
  // The 56-byte SHA-1 message leaves no room for the 8-byte length in its 64-byte block, so the
  // padding runs into a second one. The million bytes exercise many blocks in one Update.
  const struct {
    int32_t kind;
    std::string data;
    const char* hex;
  } cases[] = {
      {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {0, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {0, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {0,
       "1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters are shown on failure, which keeps the million-byte case
    // readable.
    EXPECT_EQ(HexOf(c.kind, c.data), c.hex) << c.kind << " " << c.data.substr(0, 20);
  }
  // The same digest as for the three bytes in the table, so the text is not hashed as 16-bit
  // units.
  EXPECT_EQ(MD5HexText(TString("abc")).ToUtf8StdString(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5HexText(TString::FromUtf8("\xC3\xA9\xE2\x82\xAC")).ToUtf8StdString(),
            "d75285edbed0b771f00bbaefc623c709");
}

TEST(TDigestAlgorithm, FinalLeavesTheStateSoFeedingGoesOn) {
  for (const int32_t kind : {0, 1, 2}) {
    const TPtr<TDigestAlgorithm> algorithm = TDigestAlgorithm::SCreate(kind);
    algorithm->Update("hello ", 6);
    TByteString first;
    TByteString second;
    algorithm->Final(first);
    // Final pads and finishes without using up the state, so a second call gives the same bytes.
    algorithm->Final(second);
    EXPECT_EQ(first.ByteLength(), algorithm->DigestSize());
    // Eight bytes are the full length of the XTEA digest, the shortest of the three, so this
    // comparison stays in bounds for each kind.
    EXPECT_EQ(std::string(first.Data(), 8), std::string(second.Data(), 8));
    algorithm->Update("world", 5);
    // Had Final left its padding in the state, the result would differ from hashing "hello world"
    // at once.
    EXPECT_EQ(Hex(*algorithm), HexOf(kind, "hello world")) << kind;
    EXPECT_EQ(Hex(*algorithm).size(), 2u * static_cast<size_t>(algorithm->DigestSize()));
  }
  // Numbers outside 0 to 2 give a null pointer, which a caller has to check before use.
  EXPECT_EQ(TDigestAlgorithm::SCreate(3), nullptr);
  EXPECT_EQ(TDigestAlgorithm::SCreate(-1), nullptr);
}

// The keyed digest against a small python3 model of XTEA with the same key, whatever the split.
TEST(TXTEADigestAlgorithm, AgreesWithAPythonModelAndIgnoresTheSplit) {
  // Each full 8-byte block is encrypted on its own and combined by XOR. The rest, padded with
  // zeros, is encrypted last, even when it is empty, so 16 bytes take three encryptions.
  const char* model =
      "import sys\n"
      "K = [0x4B657374, 0x72697844, 0x69676573, 0x74210001]\n"
      "M = 0xFFFFFFFF\n"
      "def enc(y, z):\n"
      "    s = 0\n"
      "    for _ in range(8):\n"
      "        y = (y + ((((z << 4) ^ (z >> 5)) + z) ^ (s + K[s & 3]))) & M\n"
      "        s = (s + 0x9E3779B9) & M\n"
      "        z = (z + ((((y << 4) ^ (y >> 5)) + y) ^ (s + K[(s >> 11) & 3]))) & M\n"
      "    return (y << 32) | z\n"
      "def digest(data):\n"
      "    acc = 0\n"
      "    full = len(data) // 8 * 8\n"
      "    for i in range(0, full, 8):\n"
      "        acc ^= enc(int.from_bytes(data[i:i+4], 'little'), int.from_bytes(data[i+4:i+8], "
      "'little'))\n"
      "    last = data[full:] + bytes(8 - len(data) + full)\n"
      "    v = enc(int.from_bytes(last[:4], 'little'), int.from_bytes(last[4:], 'little')) ^ acc\n"
      "    return v.to_bytes(8, 'little').hex()\n"
      "for arg in sys.argv[1:]:\n"
      "    print(digest(bytes.fromhex(arg)), flush=True)\n";
  std::vector<std::string> inputs;
  // Covers no data, a part of a block, exact blocks, one byte over, and 100 bytes, which are 12
  // blocks and 4 bytes.
  for (const size_t size : {0, 3, 8, 9, 16, 100}) {
    std::string data;
    for (size_t i = 0; i < size; ++i) {
      data += static_cast<char>(i * 37 + 11);
    }
    inputs.push_back(data);
  }
  std::vector<std::string> command = {"/usr/bin/python3.11", "-c", model};
  // Passed as hex because a command argument cannot contain a zero byte.
  for (const std::string& data : inputs) {
    std::string hex;
    // Unsigned, since a negative char shifted right would index before the digit table.
    for (const unsigned char byte : data) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    command.push_back(hex);
  }
  test::ChildProcess python;
  ASSERT_TRUE(python.Start(command));
  for (const std::string& data : inputs) {
    const std::string expected = python.ReadLine();
    EXPECT_EQ(HexOf(2, data), expected) << data.size();
    const TPtr<TDigestAlgorithm> split = TDigestAlgorithm::SCreate(2);
    // Steps of 3 do not divide 8, so the third piece straddles a block boundary and Update has to
    // carry bytes over. For 100 bytes the last piece is a single byte.
    for (size_t at = 0; at < data.size(); at += 3) {
      split->Update(data.data() + at, static_cast<int32_t>(std::min<size_t>(3, data.size() - at)));
    }
    EXPECT_EQ(Hex(*split), expected) << data.size();
  }
  EXPECT_EQ(python.Wait(), 0);
  EXPECT_NE(HexOf(2, std::string(8, 'x')), HexOf(2, std::string(9, 'x')));
}

} // namespace
} // namespace kestrix
