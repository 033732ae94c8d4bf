// The gzip device: reads and writes a gzip-compressed file through zlib's gz functions, with a
// file device underneath for everything that concerns the file itself.
//
// Reading (mode 0) decompresses every member of the file in turn; a file that does not start with
// the gzip magic reads as it is. Damage is a read failure, never a short success: data cut short,
// a trailer whose CRC-32 or length does not match, or anything after a member other than another
// whole member (zero bytes up to the end are skipped, as gzip does). Writing (mode 1) compresses
// into the file device's temporary sibling, which replaces the target when `Close` has written the
// gzip trailer, so the safe-save rules of environment/file.h hold here too. Positions are in the
// uncompressed data; `GetSize` is the compressed size on disk and decompresses nothing. Mode 2 is
// refused.
//
//   TPtr<AZipFile> zip = AZipFile::SCreate();
//   zip->SetFileDesc(TFileDesc(folder, TString(u"Song.kvs")));
//   zip->Open(AStreamDevice::KWrite);
//   zip->Write(bytes, size);
//   zip->Close();   // trailer written, target replaced
//
// Failures are `TException`s of group "AFile" ("sErrorCantOpen", "sErrorRead", "sErrorWrite",
// "sErrorSeek") with the full path. Ownership: the device owns its inner file device. A device
// destroyed without `Close` leaves the target as it was. Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "core/ptr.h"
#include "environment/file.h"

namespace kestrix {

// The gzip device interface.
class AZipFile : public AAbstractFileDevice {
public:
  // A new, closed `LZipFile`; the caller takes a counted reference.
  static AZipFile* SCreate();

  // The compression level of the next `Open` for writing: 0..9, or -1 for zlib's default.
  // Other values throw `TException`.
  virtual void SetWriteLevel(int32_t level) = 0;
};

// The gzip device over zlib's gz functions and an `LFile`.
class LZipFile : public AZipFile {
public:
  LZipFile();
  // Ends an open stream; a file being written is not committed.
  ~LZipFile() override;

  bool IsReadable() override { return mInner->IsReadable(); }
  bool IsWritable() override { return mInner->IsWritable(); }
  // The position in the uncompressed data; -1 without a stream.
  int64_t GetPosition() override;
  // Moves in the uncompressed data (forwards only while writing); throws "sErrorSeek".
  void SetPosition(int64_t position) override;
  bool CanSeek() override { return IsReadable(); }
  // The compressed size on disk while reading, else 0.
  int64_t GetSize() override;
  // Opens the inner device and the stream: 0 reads, 1 writes; throws "sErrorCantOpen".
  void Open(int32_t mode) override;
  // Ends the stream and closes the inner device (committing a written file). A stream that
  // cannot be ended throws "sErrorWrite" and leaves the target as it was.
  void Close() override;
  bool GetLocation(TDirectory& folder, TString* name) override;
  TFileDesc GetFileDesc() override { return mInner->GetFileDesc(); }
  TString GetDisplayPath() override { return mInner->GetDisplayPath(); }
  const char* GetLineEnd(const char*& text, int32_t& length) override;
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override;
  void WriteRaw(const void* data, int32_t count) override;

  void SetFileDesc(const TFileDesc& desc) override { mInner->SetFileDesc(desc); }
  void SetFileType(int32_t type) override { mInner->SetFileType(type); }
  int32_t GetFileType() override { return mInner->GetFileType(); }
  TDirectory GetDirectory() override { return mInner->GetDirectory(); }
  TString GetName() override { return mInner->GetName(); }
  TString GetFullPath() override { return mInner->GetFullPath(); }
  bool Exists() override { return mInner->Exists(); }
  int64_t GetModificationTime(bool quiet, bool flushFirst) override {
    return mInner->GetModificationTime(quiet, flushFirst);
  }
  void SetModificationTime(int32_t seconds) override { mInner->SetModificationTime(seconds); }
  void CloseWithoutCommit() override;
  void SetWriteLevel(int32_t level) override;

private:
  // Where reading stands.
  enum class EReadState { Start, Plain, Member, BetweenMembers, Padding, End, Damaged };

  void OpenForReading();
  void EndReading();
  void RestartReading();
  // Decompresses up to `count` bytes; the number made, or -1 for a damaged or unreadable file.
  int32_t ReadDecompressed(char* buffer, int32_t count);
  // One step of reading: makes bytes at `out` or moves the state on; false on damage.
  bool ReadStep(char* out, int32_t room, int32_t& made);
  // Makes at least `want` input bytes available unless the file ends first; false on a read error.
  bool FillInput(uInt want);
  bool StartMember();
  bool SkipBetweenMembers();
  bool SkipPadding();

  gzFile mStream = nullptr;
  z_stream mInflater{};
  bool mInflaterReady = false;
  bool mReading = false;
  EReadState mReadState = EReadState::End;
  std::vector<Bytef> mInput;
  // True once the inner device has nothing more to give.
  bool mInputEnded = false;
  int64_t mReadPosition = 0;
  bool mWriting = false;
  // A write failed since Open: zlib may have dropped data and still close cleanly.
  bool mWriteFailed = false;
  int32_t mWriteLevel = -1;
  TPtr<AFile> mInner;
};

} // namespace kestrix
