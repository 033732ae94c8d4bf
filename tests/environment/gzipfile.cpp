// The gzip device against the gzip tool: what it writes passes `gzip -t` and `zcat` gives the
// data back; what `gzip` writes reads back through it. Also transparent reading, positions,
// corrupt input, refused modes and abandoned writes.
#include "environment/gzipfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "environment/file.h"
#include "environment/filehelpers.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using namespace test::streamnames;

std::string SampleData(size_t size) {
  std::string data;
  uint32_t state = 7;
  while (data.size() < size) {
    state = state * 1664525 + 1013904223;
    data += "line " + std::to_string(state % 1000) + " of the sample\r\n";
    data += static_cast<char>(state >> 24);
  }
  data.resize(size);
  return data;
}

// Runs the tool without a shell; what it printed goes to the output file when one is given.
int Tool(const std::vector<std::string>& arguments, const std::string& outputFile = "") {
  std::string output;
  const int status = test::RunProgram(arguments, &output);
  // An output file that cannot be written gives -1, so callers that expect status 0 fail here and
  // do not go on to compare stale contents.
  if (!outputFile.empty() && !WriteFile(outputFile, output))
    return -1;
  return status;
}

// The device is returned unopened, and the file need not exist yet.
TPtr<AZipFile> ZipDevice(const TempFolder& folder, const std::string& name) {
  TPtr<AZipFile> zip = AZipFile::SCreate();
  zip->SetFileDesc(FileIn(folder, name));
  return zip;
}

std::string ReadThrough(AStreamDevice& device) {
  std::string data;
  char chunk[5000];
  int32_t actual = 0;
  while (device.Read(chunk, sizeof chunk, &actual) && actual > 0) {
    data.append(chunk, static_cast<size_t>(actual));
  }
  // The loop also stops when a read fails, which would look like the end. One more read tells them
  // apart: at the true end it still succeeds, with zero bytes.
  EXPECT_TRUE(device.Read(chunk, sizeof chunk, &actual)) << "the end is no error";
  return data;
}

TEST(GzipFile, WrittenFilePassesGzipAndReadsBack) {
  TempFolder folder;
  const std::string data = SampleData(500000);
  // The old content shows when the target is replaced: it must still be there after all writes and
  // give way only at Close.
  ASSERT_TRUE(WriteFile(folder / "out.gz", "old"));
  TPtr<AZipFile> zip = ZipDevice(folder, "out.gz");
  zip->Open(AStreamDevice::KWrite);
  EXPECT_TRUE(zip->IsWritable());
  EXPECT_FALSE(zip->CanSeek());
  // The size does not divide evenly: fifty writes of 9999 bytes are followed by one of 50.
  for (size_t i = 0; i < data.size(); i += 9999) {
    const size_t n = std::min<size_t>(9999, data.size() - i);
    zip->Write(data.data() + i, static_cast<int32_t>(n));
  }
  EXPECT_EQ(zip->GetPosition(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(zip->GetSize(), 0) << "no size while writing";
  EXPECT_EQ(ReadFile(folder / "out.gz"), "old");
  zip->Close();
  // No temporary file may remain beside the target after Close.
  EXPECT_EQ(NamesIn(folder), Names{"out.gz"});
  EXPECT_EQ(Tool({"/usr/bin/gzip", "-t", folder / "out.gz"}), 0);
  EXPECT_EQ(Tool({"/usr/bin/zcat", folder / "out.gz"}, folder / "plain"), 0);
  EXPECT_EQ(ReadFile(folder / "plain"), data);

  zip->Open(AStreamDevice::KRead);
  // While reading, the size is that of the compressed file, but positions count uncompressed
  // bytes. The size therefore cannot serve as the bound of a read loop.
  EXPECT_EQ(zip->GetSize(), static_cast<int64_t>(ReadFile(folder / "out.gz").size()));
  EXPECT_EQ(ReadThrough(*zip), data);
  zip->Close();
}

TEST(GzipFile, FileWrittenThroughTheCompressingWriteBufferPassesGzip) {
  TempFolder folder;
  const std::string data = SampleData(3000000);
  // In zlib, -1 selects the default level, 1 is the fastest and 9 the smallest.
  for (const int32_t level : {-1, 1, 9}) {
    TPtr<AFile> file = AFile::SCreate();
    file->SetFileDesc(FileIn(folder, "doc.gz"));
    file->Open(AStreamDevice::KWrite);
    file->AttachWriteBuffer(1048576, level);
    // Every write takes a full 1000 bytes, so the length of the data must stay a multiple of 1000
    // or the last write would read past its end.
    for (size_t i = 0; i < data.size(); i += 1000) {
      file->Write(data.data() + i, 1000);
    }
    // Detached while the file is still open, so that what remains in the buffer can reach it
    // before Close.
    file->DetachWriteBuffer();
    file->Close();
    EXPECT_EQ(Tool({"/usr/bin/gzip", "-t", folder / "doc.gz"}), 0) << level;
    EXPECT_EQ(Tool({"/usr/bin/zcat", folder / "doc.gz"}, folder / "plain"), 0);
    EXPECT_EQ(ReadFile(folder / "plain"), data) << level;
    TPtr<AZipFile> zip = ZipDevice(folder, "doc.gz");
    zip->Open(AStreamDevice::KRead);
    EXPECT_EQ(ReadThrough(*zip), data) << level;
  }
}

TEST(GzipFile, FilesMadeByGzipReadBackAtEveryLevel) {
  TempFolder folder;
  const std::string data = SampleData(300000);
  ASSERT_TRUE(WriteFile(folder / "data", data));
  for (const char* level : {"-1", "-6", "-9"}) {
    // With -c the tool leaves its input in place, and the plain file is needed again after the
    // loop.
    ASSERT_EQ(Tool({"/usr/bin/gzip", "-c", level, folder / "data"}, folder / "data.gz"), 0);
    EXPECT_TRUE(IsGzipCompressed(FileIn(folder, "data.gz")));
    TPtr<AAbstractFileDevice> device = AAbstractFileDevice::SCreateFor(FileIn(folder, "data.gz"));
    ASSERT_NE(dynamic_cast<AZipFile*>(device.Get()), nullptr);
    device->Open(AStreamDevice::KRead);
    EXPECT_EQ(ReadThrough(*device), data) << level;
  }
  EXPECT_FALSE(IsGzipCompressed(FileIn(folder, "data")));
  EXPECT_FALSE(IsGzipCompressed(FileIn(folder, "missing")));
  TPtr<AAbstractFileDevice> plain = AAbstractFileDevice::SCreateFor(FileIn(folder, "data"));
  EXPECT_NE(dynamic_cast<AFile*>(plain.Get()), nullptr);
}

TEST(GzipFile, PlainFileReadsUnchangedWithItsSize) {
  TempFolder folder;
  const std::string data = "not compressed at all\n";
  ASSERT_TRUE(WriteFile(folder / "plain", data));
  TPtr<AZipFile> zip = ZipDevice(folder, "plain");
  zip->Open(AStreamDevice::KRead);
  EXPECT_EQ(zip->GetSize(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadThrough(*zip), data);
}

TEST(GzipFile, PositionsAreInTheUncompressedData) {
  TempFolder folder;
  const std::string data = SampleData(100000);
  ASSERT_TRUE(WriteFile(folder / "data", data));
  ASSERT_EQ(Tool({"/usr/bin/gzip", "-c", folder / "data"}, folder / "data.gz"), 0);
  TPtr<AZipFile> zip = ZipDevice(folder, "data.gz");
  // Before Open the position is -1 and the size 0; opening moves the position to 0.
  EXPECT_EQ(zip->GetPosition(), -1);
  EXPECT_EQ(zip->GetSize(), 0);
  zip->Open(AStreamDevice::KRead);
  EXPECT_TRUE(zip->CanSeek());
  EXPECT_EQ(zip->GetPosition(), 0);
  char chunk[10];
  // The order covers a jump forward, one back to nearly the start, which a compressed stream
  // cannot do by simply reading on, and one that leaves exactly ten bytes. The read after the loop
  // therefore starts at the end.
  for (const int64_t position : {int64_t{70000}, int64_t{5}, int64_t{99990}}) {
    zip->SetPosition(position);
    EXPECT_EQ(zip->GetPosition(), position);
    ASSERT_TRUE(zip->Read(chunk, 10, nullptr));
    EXPECT_EQ(std::string(chunk, 10), data.substr(static_cast<size_t>(position), 10));
  }
  // Without a count pointer a short read cannot be reported, so it throws. With one, as in
  // ReadThrough, the end is a successful read of zero bytes.
  EXPECT_EQ(ThrownKey([&] { zip->Read(chunk, 10, nullptr); }), "sErrorRead");
  EXPECT_EQ(ThrownKey([&] { zip->SetPosition(-1); }), "sErrorSeek");
}

// Reads the device to its end: the bytes, and whether every read reported a sound device.
std::pair<std::string, bool> ReadToEnd(AStreamDevice& device) {
  // Unlike ReadThrough this sets no expectation, so it suits damaged input. Bytes delivered before
  // a failure are returned with false.
  std::string data;
  std::vector<char> chunk(65536);
  int32_t actual = 0;
  for (;;) {
    if (!device.Read(chunk.data(), static_cast<int32_t>(chunk.size()), &actual)) {
      return {data, false};
    }
    if (actual == 0) {
      return {data, true};
    }
    data.append(chunk.data(), static_cast<size_t>(actual));
  }
}

// Compressed forms of `data` made by gzip -1, gzip -9 and python3's gzip module.
std::vector<std::string> CompressedForms(const TempFolder& folder, const std::string& data) {
  EXPECT_TRUE(WriteFile(folder / "data", data));
  const std::string input = folder / "data";
  const char* python = "import gzip, sys; sys.stdout.buffer.write("
                       "gzip.compress(open(sys.argv[1], 'rb').read()))";
  // Callers pick forms by index, so the order matters: 0 is gzip -1, 1 is gzip -9 and 2 is python.
  // The gzip tool also stores the input's name in the header and python's compress does not, which
  // gives headers of different lengths.
  const std::vector<std::string> commands[] = {{"/usr/bin/gzip", "-1", "-c", input},
                                               {"/usr/bin/gzip", "-9", "-c", input},
                                               {"/usr/bin/python3.11", "-c", python, input}};
  std::vector<std::string> forms;
  for (const std::vector<std::string>& command : commands) {
    EXPECT_EQ(Tool(command, folder / "form"), 0) << command[0];
    forms.push_back(ReadFile(folder / "form"));
  }
  return forms;
}

// The input read through the device and through `SGunzipFile`: intact input reads whole, damaged
// input fails both ways, and a failed `SGunzipFile` leaves the folder as it was.
void ExpectGunzip(const TempFolder& folder, const std::string& bytes, const std::string* data,
                  const std::string& label) {
  // A null data pointer means that the input is damaged and both ways must fail; otherwise it
  // points to the expected content.
  ASSERT_TRUE(WriteFile(folder / "in.gz", bytes));
  TPtr<AZipFile> zip = ZipDevice(folder, "in.gz");
  zip->Open(AStreamDevice::KRead);
  const auto [read, sound] = ReadToEnd(*zip);
  zip->Close();
  // Listed just before the call because an earlier intact input may have left "out" in the folder.
  // A failure must neither add a name nor remove that one.
  const std::vector<std::string> before = NamesIn(folder);
  const std::string key =
      ThrownKey([&] { SGunzipFile(FileIn(folder, "in.gz"), FileIn(folder, "out")); });
  if (data != nullptr) {
    EXPECT_TRUE(sound && read == *data) << label;
    EXPECT_EQ(key, "") << label;
    EXPECT_TRUE(ReadFile(folder / "out") == *data) << label;
    return;
  }
  EXPECT_FALSE(sound) << label << ": read " << read.size() << " bytes as a whole file";
  EXPECT_EQ(key, "sErrorCompression") << label;
  EXPECT_EQ(NamesIn(folder), before) << label;
}

TEST(GzipFile, CutOrFlippedInputIsAnErrorAndIntactInputReadsWhole) {
  TempFolder folder;
  const std::string data = SampleData(200000);
  for (const std::string& form : CompressedForms(folder, data)) {
    ExpectGunzip(folder, form, &data, "intact");
    // Zero bytes after the last member count as padding, not as damage.
    ExpectGunzip(folder, form + std::string(7, '\0'), &data, "zero padding");
    // Cut 2 leaves just the magic bytes and 10 just the fixed header. A cut at 1 is missing
    // because a lone first byte reads as plain input.
    std::vector<size_t> cuts = {2, 10};
    // About 37 cuts are spread over the file. The step would be 0, and the loop endless, for a
    // form shorter than 37 bytes, so the sample has to stay large.
    for (size_t cut = 3; cut < form.size(); cut += form.size() / 37) {
      cuts.push_back(cut);
    }
    // A gzip member ends with eight bytes, the checksum and the length. These cuts remove from one
    // of them up to the whole trailer.
    for (size_t back = 1; back <= 8; ++back) {
      cuts.push_back(form.size() - back);
    }
    for (const size_t cut : cuts) {
      ExpectGunzip(folder, form.substr(0, cut), nullptr, "cut at " + std::to_string(cut));
    }
    // One flip lands in the middle of the file; the others hit the first and last byte of the
    // checksum and of the length. Flipping a single bit always changes the byte, so no case can
    // turn out intact.
    for (const size_t at :
         {form.size() / 2, form.size() - 8, form.size() - 5, form.size() - 4, form.size() - 1}) {
      std::string flipped = form;
      flipped[at] ^= 0x10;
      ExpectGunzip(folder, flipped, nullptr, "flipped at " + std::to_string(at));
    }
  }
}

TEST(GzipFile, MembersReadInTurnAndAnythingElseAfterOneIsAnError) {
  TempFolder folder;
  const std::string data = SampleData(12000);
  // The sample is split into 5000 and 7000 bytes, compressed apart. Reading the joined members
  // must give all 12000 bytes in order.
  const std::string first = CompressedForms(folder, data.substr(0, 5000))[0];
  const std::vector<std::string> second = CompressedForms(folder, data.substr(5000));
  for (const std::string& form : second) {
    ExpectGunzip(folder, first + form, &data, "two members");
  }
  std::string badMagic = second[1];
  badMagic[1] ^= 0x01;
  // After a member only another whole member or zero padding may follow. Bytes that would pass as
  // plain input at the start of a file, such as text or a lone first magic byte, are errors here,
  // and so is a member that comes after padding.
  const struct {
    std::string tail;
    const char* label;
  } damaged[] = {
      {badMagic, "second magic flipped"},
      {second[0].substr(0, 1), "second cut after one byte"},
      {"plain text after the member\n", "plain text"},
      {std::string(3, '\0') + second[0], "member after zero padding"},
      {second[2].substr(0, second[2].size() - 3), "second trailer cut"},
  };
  for (const auto& c : damaged) {
    ExpectGunzip(folder, first + c.tail, nullptr, c.label);
  }
}

TEST(GzipFile, HeadersWithReservedFlagsAreRefusedAndPlainInputReadsAsItIs) {
  TempFolder folder;
  std::string reserved = CompressedForms(folder, "data")[0];
  // Byte 3 of a gzip header holds the flags, and 0x20 is the lowest of its three reserved bits.
  // The magic still matches, so the file must be refused and not passed on as plain data.
  reserved[3] |= 0x20;
  ExpectGunzip(folder, reserved, nullptr, "reserved flag");
  // None of these has both magic bytes: a lone first byte, a wrong second byte, ordinary text and
  // an empty file. Each must come back unchanged, also from SGunzipFile.
  for (const std::string& plain : {std::string("\x1f"), std::string("\x1f\x8c rest"),
                                   std::string("just text"), std::string()}) {
    ExpectGunzip(folder, plain, &plain, "plain");
  }
}

TEST(GzipFile, ModeTwoIsRefused) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "x"));
  TPtr<AZipFile> zip = ZipDevice(folder, "f");
  EXPECT_EQ(ThrownKey([&] { zip->Open(AStreamDevice::KReadWrite); }), "sErrorCantOpen");
  // A refused Open leaves the device closed in both directions.
  EXPECT_FALSE(zip->IsReadable());
  EXPECT_FALSE(zip->IsWritable());
  EXPECT_EQ(ThrownKey([&] { ZipDevice(folder, "missing")->Open(AStreamDevice::KRead); }),
            "sErrorCantOpen");
}

TEST(GzipFile, DestroyedWhileWritingLeavesTheTarget) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc.gz", "old"));
  {
    // The scope destroys the device without Close. The eight bytes must be dropped together with
    // any temporary file, and the old target stays.
    TPtr<AZipFile> zip = ZipDevice(folder, "doc.gz");
    zip->Open(AStreamDevice::KWrite);
    zip->Write("new data", 8);
  }
  EXPECT_EQ(ReadFile(folder / "doc.gz"), "old");
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"doc.gz"});
}

TEST(GzipFile, FailedWriteIsNeverCommittedByALaterClose) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "doc.gz", "old"));
  test::ChildProcess child;
  ASSERT_TRUE(child.Start(
      {test::HelperPath("streams_file_writer"), "zipfsize", folder.Path() + "/", "doc.gz"}));
  EXPECT_EQ(child.ReadLine(), "write:sErrorWrite");
  // Close repeats the key of the failed write and does not put a truncated file in place of the
  // target. The exit status 0 shows that the child handled both errors itself.
  EXPECT_EQ(child.ReadLine(), "close:sErrorWrite");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(ReadFile(folder / "doc.gz") == "old") << "the target was replaced";
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"doc.gz"});
}

TEST(GzipFile, WriteLevelChangesTheCompression) {
  TempFolder folder;
  const std::string data = SampleData(200000);
  size_t sizes[2] = {};
  const int32_t levels[2] = {0, 9};
  for (int i = 0; i < 2; ++i) {
    TPtr<AZipFile> zip = ZipDevice(folder, "out.gz");
    // The level is set before Open, while no data has been compressed yet.
    zip->SetWriteLevel(levels[i]);
    zip->Open(AStreamDevice::KWrite);
    zip->Write(data.data(), static_cast<int32_t>(data.size()));
    zip->Close();
    EXPECT_EQ(Tool({"/usr/bin/gzip", "-t", folder / "out.gz"}), 0);
    sizes[i] = ReadFile(folder / "out.gz").size();
  }
  // Level 0 stores the data uncompressed, so header, block and trailer bytes make the file larger
  // than its 200000 bytes of input. Level 9 must get below half of that.
  EXPECT_GT(sizes[0], data.size());
  EXPECT_LT(sizes[1], data.size() / 2);
  // Levels end at 9, so 10 throws as soon as it is set, without an Open.
  EXPECT_EQ(ThrownKey([&] { ZipDevice(folder, "x")->SetWriteLevel(10); }), "OnTheFlyText");
}

TEST(GzipFile, FileOperationsGoToTheInnerDevice) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "f", "x"));
  // The device is never opened in this test: existence, times, type and location work on a closed
  // one.
  TPtr<AZipFile> zip = ZipDevice(folder, "f");
  EXPECT_TRUE(zip->Exists());
  EXPECT_EQ(zip->GetName(), "f");
  EXPECT_EQ(zip->GetFullPath().ToUtf8StdString(), folder / "f");
  zip->SetModificationTime(123456789);
  EXPECT_EQ(zip->GetModificationTime(false, false), 123456789);
  // Setting the type also changes the name, and the device's own description follows to f.txt.
  zip->SetFileType(KTextFileType);
  EXPECT_EQ(zip->GetName(), "f.txt");
  EXPECT_EQ(zip->GetFileDesc(), FileIn(folder, "f.txt"));
  TDirectory where;
  EXPECT_TRUE(zip->GetLocation(where, nullptr));
  EXPECT_EQ(where, test::FolderOf(folder));
}

} // namespace
} // namespace kestrix
