/*
 * Checks digests taken over file ranges, over open streams and over a device whose read fails. The
 * expected range digests come from dd and md5sum, run on the same file, so they do not depend on
 * the code under test. A recording algorithm shows how a stream is cut into pieces.
 */
#include "environment/digestfile.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "environment/gzipfile.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

std::string HexOf(const TByteString& digest) {
  return TString::FromHexBytes(digest, false, false).ToUtf8StdString();
}

// A linear congruential generator with a fixed start gives the same bytes on every run. The top
// eight bits are used because the low bits of such a generator repeat after short periods.
std::string Noise(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 3;
  for (char& byte : data) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

// Records the size of every piece it is fed.
class TPieceRecorder : public TXTEADigestAlgorithm {
public:
  void Update(const void* bytes, int32_t count) override {
    pieces.push_back(count);
    TXTEADigestAlgorithm::Update(bytes, count);
  }
  std::vector<int32_t> pieces;
};

TEST(DigestFile, RangesAgreeWithDdAndMd5sum) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "data", Noise(100000)));
  // A length of -1 means up to the end of the file, for which dd gets no count. The last two
  // ranges cover the final byte and an empty rest.
  const struct {
    int64_t start;
    int64_t length;
  } ranges[] = {{0, -1}, {0, 5000}, {12345, 20000}, {90000, -1}, {99999, 1}, {100000, -1}};
  for (const auto& range : ranges) {
    const TPtr<TDigestAlgorithm> md5 = TDigestAlgorithm::SCreate(0);
    TByteString digest;
    ASSERT_TRUE(
        DigestFile(digest, TFileRange{FileIn(folder, "data"), range.start, range.length}, *md5));
    const std::string count =
        range.length < 0 ? std::string() : " count=" + std::to_string(range.length);
    const std::string reference =
        test::CommandOutput("dd if=" + folder / "data" + " iflag=skip_bytes,count_bytes skip=" +
                            std::to_string(range.start) + count + " 2>/dev/null | md5sum");
    // md5sum prints 32 lower-case hex digits and then the file name, so the rest of its line is
    // cut off.
    EXPECT_EQ(HexOf(digest), reference.substr(0, 32)) << range.start << " " << range.length;
  }
  const TPtr<TDigestAlgorithm> md5 = TDigestAlgorithm::SCreate(0);
  TByteString digest;
  EXPECT_EQ(ThrownKey([&] { DigestFile(digest, TFileRange{FileIn(folder, "missing")}, *md5); }),
            "sErrorCantOpen");
}

TEST(DigestFile, StreamsAreFedInPiecesAndStopWhereTheDeviceEnds) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "data", Noise(10000)));
  const TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(FileIn(folder, "data"));
  file->Open(AStreamDevice::KRead);
  const TPtr<TPieceRecorder> recorder = new TPieceRecorder;
  EXPECT_EQ(UpdateFromStream(*recorder, *file, 10000), 10000);
  // 10000 bytes arrive as 4096 + 4096 + 1808: full pieces and then the rest.
  EXPECT_EQ(recorder->pieces, (std::vector<int32_t>{4096, 4096, 1808}));
  file->SetPosition(9000);
  // From 9000, 1000 of the 5000 requested bytes are left. The result counts the bytes really fed,
  // and the early end is no error.
  EXPECT_EQ(UpdateFromStream(*recorder, *file, 5000), 1000) << "the device ends early";
  file->Close();
}

TEST(DigestFile, AFailingReadIsReportedAndLeavesTheDigest) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "data", Noise(100000)));
  ASSERT_EQ(test::RunProgram({"/usr/bin/gzip", "-k", folder / "data"}), 0);
  const std::string compressed = ReadFile(folder / "data.gz");
  // Half of the compressed file breaks off inside the data, so unpacking starts normally and fails
  // on the way.
  ASSERT_TRUE(WriteFile(folder / "cut.gz", compressed.substr(0, compressed.size() / 2)));
  const TPtr<AZipFile> zip = AZipFile::SCreate();
  zip->SetFileDesc(FileIn(folder, "cut.gz"));
  zip->Open(AStreamDevice::KRead);
  const TPtr<TDigestAlgorithm> md5 = TDigestAlgorithm::SCreate(0);
  // The digest starts with a known content, so a partial result written before the failure would
  // show.
  TByteString digest = TByteString::SFromBlock("kept", 4);
  EXPECT_FALSE(DigestDevice(digest, *zip, *md5));
  EXPECT_EQ(std::string(digest.Data(), 4), "kept");
}

} // namespace
} // namespace kestrix
