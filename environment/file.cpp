// The file device. Invariants while open:
// - The descriptor's own offset is never moved (reads and writes are positional), so a duplicate
//   handed to zlib by the gzip device starts at 0.
// - The buffer is either a read cache (`mLastOpRead`) or pending bytes to be written at
//   `mBufferStart`, and then `mPosition == mBufferStart + mBufferLength`.
// - In mode 1 every byte goes to the save's temporary; the target changes only when `Close`
//   commits a complete, flushed temporary, and never after a failed write.
#include "environment/file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/object.h"
#include "platform/errors.h"
#include "platform/filedevice.h"

namespace kestrix {

TLocalizedText AFile::sErrorCheckSum("AFile", "sErrorCheckSum", "");
TLocalizedText AFile::sErrorClose("AFile", "sErrorClose", "");
TLocalizedText AFile::sErrorCompression("AFile", "sErrorCompression", "");
TLocalizedText AFile::sErrorEOF("AFile", "sErrorEOF", "");
TLocalizedText AFile::sErrorFileIsReadOnly("AFile", "sErrorFileIsReadOnly", "");
TLocalizedText AFile::sErrorFilePathTooLong("AFile", "sErrorFilePathTooLong", "");
TLocalizedText AFile::sErrorFileTooLarge("AFile", "sErrorFileTooLarge", "");
TLocalizedText AFile::sErrorRead("AFile", "sErrorRead", "");
TLocalizedText AFile::sErrorSeek("AFile", "sErrorSeek", "");
TLocalizedText AFile::sErrorSharingViolation("AFile", "sErrorSharingViolation", "");
TLocalizedText AFile::sErrorWrite("AFile", "sErrorWrite", "");

namespace {

AFile::TNotifyHook gNotifyHook = nullptr;
AFile::TQueryHook gQueryHook = nullptr;

} // namespace

// --- Factories and free helpers -----------------------------------------------------------------

AFile* AFile::SCreate() {
  return new LFile;
}

void AFile::SSetNotifyHook(TNotifyHook hook) {
  gNotifyHook = hook;
}

void AFile::SSetQueryHook(TQueryHook hook) {
  gQueryHook = hook;
}

TPtr<AFile> SNewFileDevicePtr() {
  return TPtr<AFile>(AFile::SCreate());
}

// Works because LFile drops its pending bytes even when writing them fails: after a failed write
// the buffer is empty, so SetPosition has nothing to write out again and goes on to move the
// position. The order matters, since Truncate cuts at the current position.
void CutFileBackTo(AFile& file, int64_t end) {
  if (end < 0 || !file.IsWritable()) {
    return;
  }
  try {
    file.SetPosition(end);
    file.Truncate();
  } catch (const TException&) {
  }
}

bool AppendWholeLine(AStreamDevice& device, std::string_view bytes, std::string_view lineEnd) {
  // Stays -1 if GetSize throws, and LFile::GetSize also answers -1 on failure. SetPosition then
  // refuses the value, and CutFileBackTo leaves the file alone, so an unknown size never cuts
  // anything.
  int64_t end = -1;
  try {
    end = device.GetSize();
    device.SetPosition(end);
    device.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    device.Write(lineEnd.data(), static_cast<int32_t>(lineEnd.size()));
    // Write may only copy into the device's buffer. Without the flush, a lack of room would show
    // up after this function had already answered true.
    device.Flush();
    return true;
  } catch (const TException&) {
    // Only an AFile offers Truncate; on another kind of device the failure is just reported.
    if (auto* const file = dynamic_cast<AFile*>(&device)) {
      CutFileBackTo(*file, end);
    }
    return false;
  }
}

bool IsGzipCompressed(const TFileDesc& file) {
  platform::File stream;
  if (stream.Open(file.ToOsPath(), platform::OpenMode::Read) != 0) {
    return false;
  }
  uint8_t magic[2] = {};
  size_t done = 0;
  // A file of fewer than two bytes gives `done` below 2 and counts as not compressed.
  return stream.Read(magic, 2, done) == 0 && done == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

TString EnsureTypeExtension(const TString& name, int32_t type) {
  const TString first = SFileTypeExtension(type);
  if (first.IsEmpty()) {
    return name;
  }
  const TString second = SFileTypeSecondExtension(type);
  const TString lower = name.ToLower();
  // Both sides are lowered for the comparison only; the name keeps its own case. The extension is
  // added, not exchanged: were the type's extensions ".abc" and ".abcd", "X.ABCD" would stay as it
  // is and "X.txt" would become "X.txt.abc".
  if (lower.EndsWith(first.ToLower()) || (!second.IsEmpty() && lower.EndsWith(second.ToLower()))) {
    return name;
  }
  return name + first;
}

// --- LFile: opening and closing -----------------------------------------------------------------

LFile::~LFile() {
  // Makes Close abandon a save in progress and report no failure. Close still writes out pending
  // bytes, so a file open in mode 2 gets its last buffered data.
  mDestroying = true;
  try {
    Close();
  } catch (const TException&) {
  }
}

void LFile::Open(int32_t mode) {
  // Opening an open device would orphan its file (and a sibling being written): refused.
  if (mFile.IsOpen()) {
    TException::SThrow(sErrorCantOpen, GetFullPath());
  }
  const std::string path = mDesc.ToOsPath();
  // Remains in place for a mode the switch doesn't know, which then fails like any other open.
  int error = EINVAL;
  switch (mode) {
  case KRead:
    error = path.empty() ? ENOENT : mFile.Open(path, platform::OpenMode::Read);
    mReadable = error == 0;
    mLastOpRead = true;
    break;
  case KWrite: {
    platform::FileStatus status;
    // The bytes go to a temporary rather than into the target, so the target's read-only mode is
    // checked separately, before the save begins. A missing target, or one whose status can't be
    // read, passes on to Begin.
    if (!path.empty() && platform::GetFileStatus(path, status) == 0 && status.exists &&
        !status.isDanglingLink && platform::IsReadOnlyMode(status.mode)) {
      TException::SThrow(sErrorFileIsReadOnly, GetFullPath());
    }
    error = path.empty() ? ENOENT : mSave.Begin(path, mFile);
    mTempName = TextFromOsPath(mSave.TemporaryName());
    mWritable = error == 0;
    mLastOpRead = false;
    break;
  }
  case KReadWrite:
    // Starts no save, so mSave stays inactive and Close has nothing to commit: what is written
    // lands in the target directly.
    error = path.empty() ? ENOENT : mFile.Open(path, platform::OpenMode::ReadWrite);
    mReadable = mWritable = error == 0;
    mLastOpRead = true;
    break;
  default:
    break;
  }
  if (error != 0) {
    mReadable = mWritable = false;
    mTempName = TString();
    TException::SThrow(sErrorCantOpen, GetFullPath());
  }
  mWriteFailed = false;
  mPosition = 0;
  mBufferStart = 0;
  mBufferLength = 0;
  // Copied once per open, so a later SetBufferSize can't put the recorded capacity out of step
  // with the memory allocated here. With capacity 0 the buffer is null and is never touched,
  // because each transfer then goes straight to the file.
  mBufferCapacity = mBufferSize;
  mBuffer = mBufferCapacity > 0 ? static_cast<char*>(AllocateMemory(mBufferCapacity)) : nullptr;
}

// Discards whatever is still in the buffer; a caller that wants pending bytes kept must run
// WritePending first, as Close does.
int LFile::CloseDescriptor() {
  const int error = mFile.Close();
  FreeMemory(mBuffer);
  mBuffer = nullptr;
  mBufferCapacity = 0;
  mBufferLength = 0;
  mReadable = mWritable = false;
  mTempName = TString();
  return error;
}

bool LFile::CommitTempSibling() {
  const std::string target = mSave.TargetPath();
  ALogBase& log = ALogBase::SCurrentLog();
  // Data that did not reach the disk must not replace the target.
  if (const int error = mFile.Sync()) {
    TLogBase::LogF(log, "Commit", "FlushFileBuffers of \"%s\" failed with error code %u",
                   target.c_str(), platform::Win32ErrorFromErrno(error));
    return false;
  }
  const int error = mSave.Commit(mFile);
  if (error == 0) {
    return true;
  }
  TLogBase::LogF(log, "ReplaceFile", "Failed to replace \n  \"%s\". (error code %u)",
                 target.c_str(), platform::Win32ErrorFromErrno(error));
  return false;
}

// A save that is not committed (a failed write, flush, sync or replace, or the device's
// destruction) removes its temporary, so that abandoned saves never fill the disk nor leave the
// data beside the target.
void LFile::Close() {
  if (!mFile.IsOpen()) {
    return;
  }
  const bool saving = mSave.IsActive();
  // WritePending stands first so that it runs even after an earlier failure. The flag then catches
  // a write that failed before this call, whose bytes are missing although nothing is pending now.
  bool ok = WritePending() == 0 && !mWriteFailed;
  bool committed = false;
  if (ok && !mDestroying && saving) {
    committed = CommitTempSibling();
    ok = committed;
  }
  if (saving && !committed) {
    mSave.Abandon(mFile);
  }
  // CloseDescriptor is the left operand so that it runs whatever `ok` holds; swapped, a failed
  // save would keep its descriptor and buffer.
  ok = CloseDescriptor() == 0 && ok;
  // Thrown last, when everything is released, so a caller that catches it holds a closed device
  // that can be opened again.
  if (!ok && !mDestroying) {
    TException::SThrow(sErrorClose, GetFullPath());
  }
}

void LFile::CloseWithoutCommit() {
  if (!mFile.IsOpen()) {
    return;
  }
  if (mSave.IsActive()) {
    mSave.Abandon(mFile);
  }
  // Bytes still in the buffer are dropped here, not written out.
  CloseDescriptor();
}

// --- LFile: transfers ---------------------------------------------------------------------------

void LFile::SwitchDirection() {
  // A read cache can be dropped without loss, while pending bytes must reach the file. If that
  // write fails, the exception leaves the direction as it was. The position doesn't change either
  // way.
  if (mLastOpRead) {
    mBufferLength = 0;
  } else if (WritePending() != 0) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
  mLastOpRead = !mLastOpRead;
}

int LFile::WritePending() {
  // With a read cache in the buffer there is nothing to write; without this test, cached bytes
  // would be written back to the file.
  if (mLastOpRead || mBufferLength == 0) {
    return 0;
  }
  const int error = mFile.WriteAt(mBufferStart, mBuffer, static_cast<size_t>(mBufferLength));
  // Emptied even when the write failed, so the same bytes are not tried again. The loss is
  // remembered in mWriteFailed until the next Open, which makes Close throw even if later writes
  // succeed.
  mBufferLength = 0;
  if (error != 0) {
    mWriteFailed = true;
  }
  return error;
}

// Each pass copies from the cache, reads directly into `out`, or refills the cache at the
// position. With a capacity of 4096 and a long file, reading 100 bytes at 0 caches 0 to 4095 and
// copies 100. Reading 5000 more copies the 3996 left, refills at 4096 and copies 1004, ending at
// position 5100.
int LFile::ReadBuffered(char* out, size_t count, size_t& done, bool& atEnd) {
  done = 0;
  atEnd = false;
  while (done < count) {
    const size_t remaining = count - done;
    const int64_t cacheEnd = mBufferStart + mBufferLength;
    // SetPosition keeps the read cache, so the position may lie before or after it; a seek that
    // stays inside costs no disk read.
    if (mBufferLength > 0 && mPosition >= mBufferStart && mPosition < cacheEnd) {
      const size_t n = std::min(remaining, static_cast<size_t>(cacheEnd - mPosition));
      std::memcpy(out + done, mBuffer + (mPosition - mBufferStart), n);
      done += n;
      mPosition += static_cast<int64_t>(n);
      continue;
    }
    // A request at least as large as the buffer skips the extra copy. A short count without an
    // error is taken as the end of the file.
    if (mBufferCapacity == 0 || remaining >= static_cast<size_t>(mBufferCapacity)) {
      size_t got = 0;
      const int error = mFile.ReadAt(mPosition, out + done, remaining, got);
      done += got;
      mPosition += static_cast<int64_t>(got);
      atEnd = error == 0 && got < remaining;
      return error;
    }
    size_t got = 0;
    const int error = mFile.ReadAt(mPosition, mBuffer, static_cast<size_t>(mBufferCapacity), got);
    mBufferStart = mPosition;
    // A failed read may have overwritten part of the buffer, so it must not be served as cache.
    mBufferLength = error == 0 ? static_cast<int32_t>(got) : 0;
    if (error != 0) {
      return error;
    }
    // Only an empty refill means the end; a short one is copied out first. Reading 20 bytes of a
    // 10-byte file copies 10, then refills at 10, gets nothing and stops with `done` at 10.
    if (got == 0) {
      atEnd = true;
      return 0;
    }
  }
  return 0;
}

// With `actual`, a short read at the end is a success and only an error gives false. Without it,
// the caller gets all `count` bytes or an exception. In both cases the position has moved past the
// bytes that were read, even when this throws.
bool LFile::ReadRaw(void* buffer, int32_t count, int32_t* actual) {
  if (count < 0 || !mReadable) {
    if (actual != nullptr) {
      *actual = 0;
      return false;
    }
    TException::SThrow(sErrorRead, GetFullPath());
  }
  // In mode 2, pending bytes have to reach the file first, or the read would return the old
  // contents.
  if (!mLastOpRead) {
    SwitchDirection();
  }
  size_t done = 0;
  bool atEnd = false;
  const int error =
      ReadBuffered(static_cast<char*>(buffer), static_cast<size_t>(count), done, atEnd);
  if (actual != nullptr) {
    *actual = static_cast<int32_t>(done);
    return error == 0;
  }
  if (done == static_cast<size_t>(count)) {
    return true;
  }
  if (error != 0 || !atEnd) {
    TException::SThrow(sErrorRead, GetFullPath());
  }
  // Reading past the end is expected by many callers: not logged as an error.
  TExceptionModeScope quiet(KExceptionLogNothing);
  TException::SThrow(sErrorEOF, GetFullPath());
}

void LFile::WriteRaw(const void* data, int32_t count) {
  if (count < 0 || !mWritable) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
  if (count == 0) {
    return;
  }
  // The position is never negative, so this cannot overflow; a file cannot end past INT64_MAX.
  if (count > INT64_MAX - mPosition) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
  // Must come before the buffer is used, or cached bytes would be taken for pending ones and
  // written out.
  if (mLastOpRead) {
    SwitchDirection();
  }
  const auto* bytes = static_cast<const char*>(data);
  // Pending bytes form one unbroken run that must fit the buffer. With 4000 pending of 4096, a
  // write of 200 would need 4200, so the 4000 go out and the 200 start a new run. The sum is taken
  // in 64 bits because `count` may be near the 32-bit limit.
  if (mBufferLength > 0 && (mPosition != mBufferStart + mBufferLength ||
                            mBufferLength + int64_t{count} > mBufferCapacity)) {
    if (WritePending() != 0) {
      TException::SThrow(sErrorWrite, GetFullPath());
    }
  }
  // Nothing is pending here: any pending bytes plus a count this large exceed the capacity and
  // were written above, so the file receives the data in order. On failure the position stays put.
  if (count >= mBufferCapacity) {
    if (mFile.WriteAt(mPosition, bytes, static_cast<size_t>(count)) != 0) {
      mWriteFailed = true;
      TException::SThrow(sErrorWrite, GetFullPath());
    }
    mPosition += count;
    return;
  }
  if (mBufferLength == 0) {
    mBufferStart = mPosition;
  }
  std::memcpy(mBuffer + mBufferLength, bytes, static_cast<size_t>(count));
  mBufferLength += count;
  mPosition += count;
}

void LFile::Flush() {
  // Hands the bytes to the file but doesn't sync them to disk; for a save, that happens in
  // CommitTempSibling.
  if (WritePending() != 0) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
}

void LFile::SetPosition(int64_t position) {
  if (position < 0 || !mFile.IsOpen()) {
    TException::SThrow(sErrorSeek, GetFullPath());
  }
  // Done before the move, because pending bytes have to end at the position.
  if (WritePending() != 0) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
  mPosition = position;
}

int64_t LFile::GetSize() {
  // Pending bytes are written first so that the size includes them. A failure here gives -1
  // instead of an exception, but Close still reports it. In mode 1 this is the size of the
  // temporary.
  if (!mFile.IsOpen() || WritePending() != 0) {
    return -1;
  }
  int64_t size = -1;
  return mFile.GetSize(size) == 0 ? size : -1;
}

bool LFile::GetLocation(TDirectory& folder, TString* name) {
  folder = GetDirectory();
  if (name != nullptr) {
    *name = GetName();
  }
  return true;
}

const char* LFile::GetLineEnd(const char*& text, int32_t& length) {
  text = "\r\n";
  length = 2;
  return text;
}

// --- LFile: file operations ---------------------------------------------------------------------

void LFile::SetFileType(int32_t type) {
  mFileType = type;
  EnsureTypeSuffix();
}

bool LFile::EnsureTypeSuffix() {
  const TString name = mDesc.GetName();
  const TString named = EnsureTypeExtension(name, mFileType);
  if (named == name) {
    return false;
  }
  // Changes the descriptor only; no file on disk is renamed.
  mDesc.SetName(named);
  return true;
}

bool LFile::Exists() {
  platform::FileStatus status;
  const std::string path = mDesc.ToOsPath();
  return !path.empty() && platform::GetFileStatus(path, status) == 0 && status.exists &&
         !status.isFolder;
}

int64_t LFile::GetModificationTime(bool quiet, bool flushFirst) {
  const std::string path = mDesc.ToOsPath();
  platform::FileStatus status;
  bool ok = !path.empty() && platform::GetFileStatus(path, status) == 0 && status.exists &&
            !status.isFolder && !status.isDanglingLink;
  if (ok && flushFirst) {
    // Syncs through a descriptor of its own, so the device needn't be open; bytes still in this
    // device's buffer are not included. The status is read again afterwards, so the time returned
    // is the one after the sync.
    platform::File file;
    ok = file.Open(path, platform::OpenMode::Read) == 0 && file.Sync() == 0 &&
         file.GetStatus(status) == 0;
  }
  if (ok) {
    return status.modificationTime;
  }
  if (quiet) {
    return 0;
  }
  TException::SThrow(sErrorCantOpen, GetFullPath());
}

void LFile::SetModificationTime(int32_t seconds) {
  const std::string path = mDesc.ToOsPath();
  if (path.empty())
    return;
  if (const int error = platform::SetModificationTime(path, seconds); error != 0) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "File",
                   "SetModificationTime failed for '%s' with errno %d", path.c_str(), error);
  }
}

// Asks by path, so pending bytes are not counted, and during a mode 1 save the answer is the size
// of the old target.
int64_t LFile::GetSizeByStat() {
  const std::string path = mDesc.ToOsPath();
  platform::FileStatus status;
  if (path.empty() || platform::GetFileStatus(path, status) != 0 || !status.exists ||
      status.isDanglingLink) {
    TException::SThrow(sErrorCantOpen, GetFullPath());
  }
  return status.size;
}

void LFile::Truncate() {
  // Pending bytes go out before the cut; written later, they could lengthen the file again.
  if (!mWritable || WritePending() != 0 || mFile.Truncate(mPosition) != 0) {
    TException::SThrow(sErrorWrite, GetFullPath());
  }
  // What may be left is a read cache, which could hold bytes beyond the new end.
  mBufferLength = 0;
}

void LFile::NotifyHook(const TLocalizedText& text, const TDirectory& folder, uint32_t value,
                       const TString& name, void* extra) {
  if (gNotifyHook != nullptr) {
    gNotifyHook(this, text, folder, value, name, extra);
  }
}

int32_t LFile::QueryHook(const TLocalizedText& text, const TString& name, const TDirectory& folder,
                         TQueryValue value) {
  return gQueryHook != nullptr ? gQueryHook(this, text, name, folder, value) : 0;
}

bool LFile::Lock() {
  // A descriptor open for reading only can hold a shared lock, not an exclusive one.
  return mFile.IsOpen() && mFile.LockRange(mPosition, 1, mWritable) == 0;
}

// Unlocks the byte at the current position, and reads, writes and seeks move that. Set the
// position back to where Lock was called before releasing.
void LFile::ReleaseLock() {
  if (mFile.IsOpen()) {
    mFile.UnlockRange(mPosition, 1);
  }
}

bool LFile::CanAppend() {
  const std::string path = mDesc.ToOsPath();
  platform::File file;
  // Tests by really opening the file, on a descriptor separate from the device's own, which is
  // left untouched.
  return !path.empty() && file.Open(path, platform::OpenMode::Append) == 0 && file.Close() == 0;
}

} // namespace kestrix
