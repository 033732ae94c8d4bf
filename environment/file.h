// The file device: the stream device of a named file on disk, with safe saving.
//
// `AAbstractFileDevice` holds what anything backed by a named file offers (its descriptor, file
// type, existence, modification time); the gzip device (environment/gzipfile.h) is one too.
// `AFile` adds what a plain file offers (size by status, truncation, a byte lock, ...) and
// `LFile` implements it over platform::File with a buffer of its own.
//
// Safe saving: a file opened for writing (mode 1) is written to a temporary beside the target
// (platform/safesave.h): private to the save from its first byte (the target's permission bits),
// unnamed where the file system allows it, else named "KestrixTmp-..." and removed by the next
// save of the target once its writer is gone. `Close` flushes it to disk and puts it in the
// target's place in one step. Until then the target is untouched: a device destroyed without
// `Close`, a write that failed or a process that died leaves the old file as it was. A save that
// is not committed removes its temporary, also when it could not replace the target. Saving a
// symbolic link saves the file it points to and keeps the link. Mode 2 reads and writes the target
// itself.
//
//   TPtr<AFile> file = AFile::SCreate();
//   file->SetFileDesc(TFileDesc(folder, TString(u"Options.txt")));
//   file->Open(AStreamDevice::KWrite);
//   file->Write(text, size);
//   file->Close();   // replaces Options.txt, or throws "sErrorClose" and leaves it alone
//
// Failures are `TException`s of the text records of group "AFile" below, $1 = the full path.
// Thread-safety: a device is used by one thread at a time. `Lock` guards one byte between
// processes (an open-file-description lock). The two hooks are set before use.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/localizedtext.h"
#include "core/ptr.h"
#include "environment/directory.h"
#include "environment/streamdevice.h"
#include "platform/files.h"
#include "platform/safesave.h"

namespace kestrix {

// The operations of anything backed by a named file.
class AAbstractFileDevice : public AStreamDevice {
public:
  // A new device for `desc`: the gzip device when the file starts with the gzip magic 1F 8B, else
  // a file device. The caller takes a counted reference. Defined with the gzip device
  // (environment/gzipfile.cpp), which stands on this file's devices.
  static AAbstractFileDevice* SCreateFor(const TFileDesc& desc);

  bool HasSize() override { return true; }

  // The target file (folder and name).
  virtual void SetFileDesc(const TFileDesc& desc) = 0;
  // Stores the file type (a row of the file-type table) and gives the name the type's extension
  // unless it already ends, in any case, in one of the type's extensions.
  virtual void SetFileType(int32_t type) = 0;
  // The stored file type.
  virtual int32_t GetFileType() = 0;
  // The target's folder.
  virtual TDirectory GetDirectory() = 0;
  // The target's name.
  virtual TString GetName() = 0;
  // The target's full path text.
  virtual TString GetFullPath() = 0;
  // Whether the target exists and is not a folder.
  virtual bool Exists() = 0;
  // The target's modification time in seconds since 1970 UTC, after flushing the file to disk
  // when `flushFirst`. Failure answers 0 when `quiet`, else throws "sErrorCantOpen".
  virtual int64_t GetModificationTime(bool quiet, bool flushFirst) = 0;
  // Sets the target's modification time; failures are not reported.
  virtual void SetModificationTime(int32_t seconds) = 0;
  // Closes without committing: a file open for writing leaves the target as it was and its
  // temporary sibling is removed. Never throws.
  virtual void CloseWithoutCommit() = 0;
};

// The file device interface.
class AFile : public AAbstractFileDevice {
public:
  // The texts of group "AFile" (empty default texts; the language files give them).
  static constexpr TLocalizedText& sErrorCantOpen = AFileTexts::sErrorCantOpen;
  static TLocalizedText sErrorCheckSum;
  static TLocalizedText sErrorClose;
  static TLocalizedText sErrorCompression;
  static TLocalizedText sErrorEOF;
  static TLocalizedText sErrorFileIsReadOnly;
  static TLocalizedText sErrorFilePathTooLong;
  static TLocalizedText sErrorFileTooLarge;
  static TLocalizedText sErrorRead;
  static TLocalizedText sErrorSeek;
  // Raised by no operation of this program; the language files carry it.
  static TLocalizedText sErrorSharingViolation;
  static TLocalizedText sErrorWrite;

  // The 16-byte value `QueryHook` passes on.
  struct TQueryValue {
    uint64_t low;
    uint64_t high;
  };
  using TNotifyHook = void (*)(AFile* device, const TLocalizedText& text, const TDirectory& folder,
                               uint32_t value, const TString& name, void* extra);
  using TQueryHook = int32_t (*)(AFile* device, const TLocalizedText& text, const TString& name,
                                 const TDirectory& folder, TQueryValue value);

  // A new, closed `LFile` with an empty descriptor; the caller takes a counted reference.
  static AFile* SCreate();
  // Installs the process-wide hooks (null removes one).
  static void SSetNotifyHook(TNotifyHook hook);
  static void SSetQueryHook(TQueryHook hook);

  // The target's size by its status; throws "sErrorCantOpen" when it cannot be read.
  virtual int64_t GetSizeByStat() = 0;
  // Ends the file at the position; throws "sErrorWrite".
  virtual void Truncate() = 0;
  // The buffer size of the next `Open`: `bytes` when positive, else 0 (unbuffered).
  virtual void SetBufferSize(int32_t bytes) = 0;
  // Passes the arguments and the device to the notify hook; nothing without one.
  virtual void NotifyHook(const TLocalizedText& text, const TDirectory& folder, uint32_t value,
                          const TString& name, void* extra) = 0;
  // Passes the arguments and the device to the query hook; 0 without one.
  virtual int32_t QueryHook(const TLocalizedText& text, const TString& name,
                            const TDirectory& folder, TQueryValue value) = 0;
  // Locks the byte at the position against other opens of the file, without waiting; false when
  // another holds it. Exclusive when open for writing, else shared (it then excludes writers).
  virtual bool Lock() = 0;
  // Gives the lock of the byte at the position back.
  virtual void ReleaseLock() = 0;
  // Gives the name the stored type's extension (as `SetFileType`); true when the name changed.
  virtual bool EnsureTypeSuffix() = 0;
  // Whether the target can be opened for appending (a missing file is created empty).
  virtual bool CanAppend() = 0;
  // The descriptor of the open file; -1 when closed.
  virtual int32_t GetFileNo() = 0;
};

// `AFile::SCreate` as a counted reference.
TPtr<AFile> SNewFileDevicePtr();

// After a write that failed part-way (no room, the file-size limit): ends the file, open for
// writing, at `end` again, so that no part of what was written stays in it. A negative `end` or a
// file not open for writing is left alone; failures are dropped (the write's error is what counts).
void CutFileBackTo(AFile& file, int64_t end);

// Appends one line (its bytes, then `lineEnd`) at the end of the open device and writes it out;
// true when the whole line reached the device. A line that cannot be written whole (no room, the
// file-size limit) leaves no part of it in a file, which is cut back to where the line began, so
// that the next line starts a line of its own. The device's TException is dropped.
bool AppendWholeLine(AStreamDevice& device, std::string_view bytes, std::string_view lineEnd);

// Whether the file starts with the gzip magic 1F 8B; false when it cannot be read.
bool IsGzipCompressed(const TFileDesc& file);

// The name with the extension of file type `type` appended unless it ends, in any case, in the
// type's first or second extension (type 0 has none and keeps every name).
TString EnsureTypeExtension(const TString& name, int32_t type);

// The file device over platform::File. Reads and writes go through a buffer of `bufferSize` bytes
// (4096 unless `SetBufferSize` says otherwise; 0 = unbuffered) at a position the device keeps
// itself, so the descriptor's own offset is never moved.
class LFile : public AFile {
public:
  LFile() = default;
  // Closes without committing a file open for writing; swallows any exception.
  ~LFile() override;

  // --- Stream operations ---
  bool IsReadable() override { return mReadable; }
  bool IsWritable() override { return mWritable; }
  int64_t GetPosition() override { return mPosition; }
  // Moves the position (past the end too); a negative one throws "sErrorSeek".
  void SetPosition(int64_t position) override;
  bool CanSeek() override { return true; }
  // The size on disk, what was written included; -1 when closed or unreadable.
  int64_t GetSize() override;
  // 0 reads the target, 1 writes a temporary sibling, 2 reads and writes the target (created
  // empty when missing). Throws "sErrorFileIsReadOnly" or "sErrorCantOpen".
  void Open(int32_t mode) override;
  // Closes; after writing in mode 1 commits the sibling onto the target. Throws "sErrorClose"
  // when anything failed, the target then left as it was.
  void Close() override;
  bool GetLocation(TDirectory& folder, TString* name) override;
  TFileDesc GetFileDesc() override { return mDesc; }
  TString GetDisplayPath() override { return GetFullPath(); }
  // "\r\n", length 2.
  const char* GetLineEnd(const char*& text, int32_t& length) override;
  // Writes out the buffered bytes; throws "sErrorWrite".
  void Flush() override;
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override;
  void WriteRaw(const void* data, int32_t count) override;

  // --- File operations ---
  void SetFileDesc(const TFileDesc& desc) override { mDesc = desc; }
  void SetFileType(int32_t type) override;
  int32_t GetFileType() override { return mFileType; }
  TDirectory GetDirectory() override { return mDesc.GetDirectory(); }
  TString GetName() override { return mDesc.GetName(); }
  TString GetFullPath() override { return mDesc.GetFullPath(); }
  bool Exists() override;
  int64_t GetModificationTime(bool quiet, bool flushFirst) override;
  void SetModificationTime(int32_t seconds) override;
  int64_t GetSizeByStat() override;
  void Truncate() override;
  void SetBufferSize(int32_t bytes) override { mBufferSize = bytes > 0 ? bytes : 0; }
  void NotifyHook(const TLocalizedText& text, const TDirectory& folder, uint32_t value,
                  const TString& name, void* extra) override;
  int32_t QueryHook(const TLocalizedText& text, const TString& name, const TDirectory& folder,
                    TQueryValue value) override;
  bool Lock() override;
  void ReleaseLock() override;
  bool EnsureTypeSuffix() override;
  bool CanAppend() override;
  int32_t GetFileNo() override { return mFile.Descriptor(); }
  void CloseWithoutCommit() override;

  // The name of the temporary while open in mode 1; empty when it has none (an unnamed one, or
  // not open for writing).
  TString GetTempName() const { return mTempName; }

private:
  // Commits the temporary onto the target; false (after logging) when it fails.
  bool CommitTempSibling();
  // Flips the direction of transfer: drops the read cache or writes out pending bytes.
  void SwitchDirection();
  // Writes the pending bytes of the buffer; 0 or an errno value (remembered as a write failure).
  int WritePending();
  // Reads up to `count` bytes at the position through the cache; 0 or an errno value.
  int ReadBuffered(char* out, size_t count, size_t& done, bool& atEnd);
  // Closes the descriptor and frees the buffer; the flags and the temporary name are cleared.
  int CloseDescriptor();

  platform::File mFile;
  // The save in progress in mode 1; mFile is then its temporary.
  platform::SafeSave mSave;
  bool mReadable = false;
  bool mWritable = false;
  bool mLastOpRead = false;
  bool mDestroying = false;
  // A write or flush failed since `Open`: `Close` then never commits.
  bool mWriteFailed = false;
  int32_t mBufferSize = 4096;
  TFileDesc mDesc;
  TString mTempName;
  int32_t mFileType = 0;

  int64_t mPosition = 0;
  // The buffer: read cache of the file's bytes [start, start + length), or, after a write, the
  // pending bytes to be written at start (the position is then start + length).
  char* mBuffer = nullptr;
  int32_t mBufferCapacity = 0;
  int64_t mBufferStart = 0;
  int32_t mBufferLength = 0;
};

} // namespace kestrix
