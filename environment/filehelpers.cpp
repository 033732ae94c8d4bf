// The file helpers, and the whole-text, whole-list and CRC operations of the stream device that
// they are built on.
//
// Every helper that writes does so through a file device opened in mode 1, so the target is
// replaced only by a complete, flushed file; on any failure the device is dropped uncommitted.
#include "environment/filehelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/crc.h"
#include "core/exception.h"
#include "core/ptr.h"
#include "environment/file.h"
#include "environment/filetype.h"
#include "environment/gzipfile.h"

namespace kestrix {

namespace {

// Moves whole files between disk and memory, compares two files and packs or unpacks them. The
// read and write helpers pass an action to RunWithDevice, mostly by way of SWithFileDevice; text
// reads then go from ReadDeviceBytes through STextFromFileBytes to, for lists, SSplitTextLines.
// The compression helpers open a source and a target themselves and end in CopyAndCommit. In each
// write path the target's Close is the commit, so it must come last and only after all bytes were
// written.
constexpr int32_t KCompareChunk = 4096;
constexpr int32_t KCompressionChunk = 16384;
constexpr int32_t KCrcChunk = 1048576;

// Other separators, such as U+0085, vertical tab and form feed, are not line ends here and stay
// inside the line.
bool IsLineEnd(char16_t unit) {
  return unit == u'\r' || unit == u'\n' || unit == u'\u2028' || unit == u'\u2029';
}

// Opens a file device on `file` with `type` set before opening, runs the action and closes the
// device. A throw drops the device, whose destructor closes it without committing.
void RunWithDevice(const TFileDesc& file, int32_t mode, int32_t type,
                   const std::function<void(AStreamDevice&)>& action) {
  const TPtr<AFile> device = SNewFileDevicePtr();
  device->SetFileDesc(file);
  device->SetFileType(type);
  device->Open(mode);
  action(*device);
  // Reached only when the action returned normally; in a write mode this call puts the new
  // contents in place.
  device->Close();
}

// Hands the open device to the caller instead of running an action on it, because
// SFilesHaveSameContent needs two devices open at once.
TPtr<AFile> OpenForReading(const TFileDesc& file) {
  TPtr<AFile> device = SNewFileDevicePtr();
  device->SetFileDesc(file);
  device->Open(AStreamDevice::KRead);
  return device;
}

// Copies every byte `source` reads to `target`: a failed or throwing read throws
// "sErrorCompression" with the source's path, a failed write with the target's.
void CopyDevice(AStreamDevice& source, AStreamDevice& target, const TString& sourcePath,
                const TString& targetPath) {
  const std::unique_ptr<char[]> buffer(new char[KCompressionChunk]);
  for (;;) {
    int32_t n = 0;
    bool ok = false;
    // A read can fail by answering false or by throwing; both end in `ok` being false, so a single
    // throw below names the source.
    try {
      ok = source.Read(buffer.get(), KCompressionChunk, &n);
    } catch (const TException&) {
      ok = false;
    }
    if (!ok) {
      TException::SThrow(AFile::sErrorCompression, sourcePath);
    }
    // Only a successful read of 0 bytes is the end; a short block is written and the loop goes on.
    // With full blocks, 40000 bytes arrive as 16384, 16384, 7232 and then 0.
    if (n == 0) {
      return;
    }
    try {
      target.Write(buffer.get(), n);
    } catch (const TException&) {
      TException::SThrow(AFile::sErrorCompression, targetPath);
    }
  }
}

// Opens the device in the mode; a failure throws "sErrorCompression" with the device's path.
void OpenForCompression(AAbstractFileDevice& device, int32_t mode) {
  try {
    device.Open(mode);
  } catch (const TException&) {
    TException::SThrow(AFile::sErrorCompression, device.GetFullPath());
  }
}

// Copies `source` to `target` (both open), then commits `target`; on any failure `target` is
// closed without committing and "sErrorCompression" is thrown.
void CopyAndCommit(AAbstractFileDevice& source, AAbstractFileDevice& target) {
  try {
    CopyDevice(source, target, source.GetFullPath(), target.GetFullPath());
    // The source is closed before the target commits, so an error that shows only at this close
    // still leaves the target uncommitted.
    source.Close();
  } catch (const TException&) {
    target.CloseWithoutCommit();
    throw;
  }
  try {
    target.Close();
  } catch (const TException&) {
    target.CloseWithoutCommit();
    TException::SThrow(AFile::sErrorCompression, target.GetFullPath());
  }
}

} // namespace

// --- The stream device's text and CRC operations ------------------------------------------------

void AStreamDevice::WriteUtf8Text(const TString& text, bool withBom) {
  if (withBom) {
    WriteUtf8Bom();
  }
  const TByteString utf8 = text.ToByteString(KByteStringUtf8);
  // The byte length counts the closing 0, which must not reach the file: "abc" has length 4 and
  // writes 3 bytes, an empty text has length 1 and writes none.
  if (utf8.ByteLength() > 1) {
    Write(utf8.Data(), utf8.ByteLength() - 1);
  }
}

void AStreamDevice::WriteUtf8Lines(const TBaseTypeList<TString>& lines, bool withBom) {
  if (withBom) {
    WriteUtf8Bom();
  }
  for (const TBaseTypeListNode<TString>* line : lines) {
    // The mark belongs only at the start of the file, so each line is written with false, whatever
    // `withBom` says.
    WriteUtf8Text(line->Value(), false);
    Write("\r\n", 2);
  }
}

uint16_t AStreamDevice::ComputeCrc16(int32_t maxBytes) {
  // Counting starts at the current position, with a negative one taken as 0. For size 100 and
  // position 30 there remain 70 bytes: a `maxBytes` of 50 reads 50, one of 200 reads 70. A
  // position past the end leaves 0, and the result is 0.
  const int64_t remaining = std::max<int64_t>(GetSize() - std::max<int64_t>(GetPosition(), 0), 0);
  int64_t count = maxBytes == KNoSize || remaining < maxBytes ? remaining : maxBytes;
  int32_t crc = 0;
  if (count <= 0) {
    return 0;
  }
  // The buffer is never larger than the count, so small files need little memory. A count of
  // 2500000 is read as 1048576, 1048576 and 402848 bytes, with `crc` carried from block to block.
  const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(count, KCrcChunk));
  const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(chunk)]);
  while (count > 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, chunk));
    int32_t got = 0;
    // A short read is an error too, since a CRC over fewer bytes could not be told from a proper
    // result.
    if (!Read(buffer.get(), n, &got) || got < n) {
      TException::SThrow(AFile::sErrorCheckSum, GetFileDesc().GetFullPath());
    }
    UpdateCrc16(buffer.get(), static_cast<size_t>(n), &crc);
    count -= n;
  }
  return static_cast<uint16_t>(crc);
}

// --- Text ----------------------------------------------------------------------------------------

TString STextFromFileBytes(const char* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) {
    return TString();
  }
  // The count is tested first because HasUtf8Bom gets only the pointer and the mark is three bytes
  // long.
  if (count > 2 && AStreamDevice::HasUtf8Bom(bytes)) {
    bytes += 3;
    count -= 3;
  }
  return TString::FromUtf8N(bytes, count);
}

void SSplitTextLines(const TString& text, TBaseTypeList<TString>& lines) {
  const int32_t length = std::max(text.Length(), 0);
  const char16_t* const units = text.Data();
  int32_t start = 0;
  // Each round appends one line and steps over its end. For "a", CR, LF, LF, "b" the starts are 0,
  // 3 and 4, which gives "a", an empty line and "b"; the next start, 6, is past the length of 5
  // and stops the loop.
  while (start < length) {
    int32_t end = start;
    while (end < length && !IsLineEnd(units[end])) {
      ++end;
    }
    lines.Append(text.Substring(start, end - start));
    // CR LF counts as one end, so the LF is skipped as well; the bound keeps the look-ahead inside
    // the text when CR is its last unit.
    if (end + 1 < length && units[end] == u'\r' && units[end + 1] == u'\n') {
      ++end;
    }
    start = end + 1;
  }
}

void SReadTextFile(TString& text, const TFileDesc& file) {
  TByteString bytes;
  SReadFileBytes(bytes, file);
  text = STextFromFileBytes(bytes.Data(), bytes.ByteLength());
}

TString SReadTextFile(const TFileDesc& file) {
  TString text;
  SReadTextFile(text, file);
  return text;
}

void SReadTextLinesFile(TBaseTypeList<TString>& lines, const TFileDesc& file, bool asTextFile) {
  TByteString bytes;
  // Goes to RunWithDevice directly, because SWithFileDevice applies a type only in the write modes
  // and would drop the text type here.
  RunWithDevice(file, AStreamDevice::KRead, asTextFile ? KTextFileType : KNoFileType,
                [&bytes](AStreamDevice& device) { ReadDeviceBytes(bytes, device); });
  // Emptied only after the read succeeded, so an exception leaves the caller's list as it was.
  lines.Clear();
  SSplitTextLines(STextFromFileBytes(bytes.Data(), bytes.ByteLength()), lines);
}

void SWriteTextFile(const TString& text, const TFileDesc& file, bool asTextFile) {
  SWithFileDevice(
      file, AStreamDevice::KWrite,
      [&](AStreamDevice& device) { device.WriteUtf8Text(text, asTextFile); },
      asTextFile ? KTextFileType : KNoFileType, true);
}

void SWriteTextLinesFile(const TBaseTypeList<TString>& lines, const TFileDesc& file,
                         bool asTextFile) {
  SWithFileDevice(
      file, AStreamDevice::KWrite,
      [&](AStreamDevice& device) { device.WriteUtf8Lines(lines, asTextFile); },
      asTextFile ? KTextFileType : KNoFileType, true);
}

// --- Bytes ---------------------------------------------------------------------------------------

void ReadDeviceBytes(TByteString& bytes, AStreamDevice& device) {
  const int64_t size = device.GetSize();
  // Read takes a 32-bit count, so a larger size must be refused before the cast below.
  if (size > INT32_MAX) {
    TException::SThrow(AFile::sErrorFileTooLarge, device.GetDisplayPath());
  }
  if (size < 1) {
    return;
  }
  const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
  try {
    device.Read(buffer.get(), static_cast<int32_t>(size), nullptr);
  } catch (const TException&) {
    bytes = TByteString();
    throw;
  }
  bytes = TByteString::SFromBlock(buffer.get(), static_cast<int32_t>(size));
}

void SReadFileBytes(TByteString& bytes, const TFileDesc& file) {
  SWithFileDevice(file, AStreamDevice::KRead,
                  [&bytes](AStreamDevice& device) { ReadDeviceBytes(bytes, device); });
}

// --- Whole-file runner ---------------------------------------------------------------------------

void SWithFileDevice(const TFileDesc& file, int32_t mode,
                     const std::function<void(AStreamDevice&)>& action, int32_t type,
                     bool setType) {
  const bool writing = mode == AStreamDevice::KWrite || mode == AStreamDevice::KReadWrite;
  RunWithDevice(file, mode, writing && setType ? type : KNoFileType, action);
}

// --- Comparison and checks -----------------------------------------------------------------------

bool SFilesHaveSameContent(const TFileDesc& a, const TFileDesc& b) {
  // A file that cannot be opened throws out of here, whereas a read that answers false makes the
  // result false.
  const TPtr<AFile> first = OpenForReading(a);
  const TPtr<AFile> second = OpenForReading(b);
  if (first->GetSize() != second->GetSize()) {
    return false;
  }
  char bytesA[KCompareChunk];
  char bytesB[KCompareChunk];
  for (;;) {
    int32_t countA = 0;
    if (!first->Read(bytesA, KCompareChunk, &countA)) {
      return false;
    }
    int32_t countB = 0;
    if (countA < 1) {
      // Equal sizes need not mean equal lengths (files of the proc file system report 0).
      return second->Read(bytesB, KCompareChunk, &countB) && countB == 0;
    }
    // The counts are compared before the bytes, so memcmp looks only at bytes that both reads
    // filled in.
    if (!second->Read(bytesB, KCompareChunk, &countB) || countA != countB ||
        std::memcmp(bytesA, bytesB, static_cast<size_t>(countA)) != 0) {
      return false;
    }
  }
}

bool NearlyEqual(int32_t a, int32_t b) {
  // Widened first because the difference may not fit 32 bits: the smallest and largest int32_t are
  // 4294967295 apart. 5 and 6 count as nearly equal, 5 and 7 do not.
  return std::llabs(int64_t{a} - int64_t{b}) < 2;
}

// --- Compression ---------------------------------------------------------------------------------

void SGzipFile(const TFileDesc& source, const TFileDesc& target, int32_t level) {
  // Checked before any device is opened, so a bad level touches neither file.
  if (level < 0 || level > 9) {
    TException::SThrow(AFile::sErrorCompression, target.GetFullPath());
  }
  const TPtr<AFile> input = SNewFileDevicePtr();
  input->SetFileDesc(source);
  // The source is opened before the target, so a missing source ends the call before the target is
  // involved.
  OpenForCompression(*input, AStreamDevice::KRead);
  const TPtr<AZipFile> output = AZipFile::SCreate();
  output->SetFileDesc(target);
  output->SetWriteLevel(level);
  OpenForCompression(*output, AStreamDevice::KWrite);
  CopyAndCommit(*input, *output);
}

void SGunzipFile(const TFileDesc& source, const TFileDesc& target) {
  // The gzip device is now the reading side and the plain file device the writing one; the copy
  // loop is the same in both directions.
  const TPtr<AZipFile> input = AZipFile::SCreate();
  input->SetFileDesc(source);
  OpenForCompression(*input, AStreamDevice::KRead);
  const TPtr<AFile> output = SNewFileDevicePtr();
  output->SetFileDesc(target);
  OpenForCompression(*output, AStreamDevice::KWrite);
  CopyAndCommit(*input, *output);
}

// --- Diagnostics ---------------------------------------------------------------------------------

TString PathStringOrInvalid(const TFileDesc& file) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    if (file.Folder().IsValid()) {
      return file.GetFullPath();
    }
  } catch (const TException&) {
  }
  // Reached for an invalid folder and after a caught exception alike, so callers can use the
  // result in a message without a handler of their own.
  return TString("<invalid>");
}

void NotifyShellOfAssociationChange() {}

} // namespace kestrix
