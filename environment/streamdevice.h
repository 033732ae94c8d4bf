// `AStreamDevice`: the framework's byte stream, and what every device shares.
//
// A stream device is opened for reading (mode 0), writing (1) or both (2), positioned, read and
// written in blocks and closed. Every file the framework reads or writes goes through one; the
// concrete devices are the file device (environment/file.h), the memory and sub-stream devices
// (environment/memorydevice.h, environment/substream.h) and the gzip device
// (environment/gzipfile.h). Users read with `Read` and write with `Write`, never with the raw
// operations: `Read` applies the optional position-keyed transform and `Write` goes through an
// attached write buffer.
//
//   TPtr<AFile> file = AFile::SCreate();
//   file->SetFileDesc(desc);
//   file->Open(AStreamDevice::KWrite);
//   file->AttachWriteBuffer(1048576, -1);   // gzip-compressed, level 6
//   file->Write(data, size);
//   file->DetachWriteBuffer();              // finishes the gzip member
//   file->Close();                          // commits the file
//
// The write buffer (`TStreamDeviceWriteBuffer`) turns many small writes into few writes of its
// capacity and can gzip-compress on the way: the device then receives a complete gzip member once
// the buffer is detached. A buffer is finished once and then dropped; replacing or releasing a
// buffer without detaching it loses what it held.
//
// Ownership and lifetime: devices are `TForgetable` objects held by counted references (`TPtr`);
// a device owns its write buffer. Thread-safety: a device and its write buffer are used by one
// thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "core/encoding.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

class AStreamDevice;

// The write buffer a device can carry: a block of `capacity` bytes that is written to the device
// whole, optionally gzip-compressed on the way. Owned by its device; not copyable.
class TStreamDeviceWriteBuffer : public TForgetable {
public:
  // A buffer of `capacity` bytes (at least 1) for the device; `level` -1 compresses at level 6,
  // 0 does not compress, 1..9 compress at that level. Other capacities or levels, or a compressor
  // that cannot be set up, throw `TException`; out of memory ends the process.
  TStreamDeviceWriteBuffer(AStreamDevice* device, int32_t capacity, int32_t level);
  TStreamDeviceWriteBuffer(const TStreamDeviceWriteBuffer&) = delete;
  TStreamDeviceWriteBuffer& operator=(const TStreamDeviceWriteBuffer&) = delete;
  // Gives the block back; writes nothing.
  ~TStreamDeviceWriteBuffer() override;

  // Takes `count` bytes: the device sees only writes of exactly `capacity` bytes here.
  void Write(const void* data, int32_t count) {
    // Most writes are a few bytes that leave room in the block.
    if (!mCompress && count > 0 && static_cast<uint32_t>(count) < mCapacity - mUsed) {
      std::memcpy(mBuffer + mUsed, data, static_cast<size_t>(count));
      mUsed += static_cast<uint32_t>(count);
      return;
    }
    WriteThrough(data, count);
  }
  // Ends the compressed stream (when compressing) and writes what the block still holds.
  void Finish();
  // Writes what the block holds, leaving the compressor alone.
  void FlushBuffered();

  // The block size.
  uint32_t GetCapacity() const { return mCapacity; }
  // The bytes held and not yet written.
  uint32_t GetUsed() const { return mUsed; }
  // Whether the buffer compresses.
  bool IsCompressing() const { return mCompress; }
  // While compressing: the bytes taken in and the compressed bytes made so far (once finished,
  // the whole gzip member's size).
  int64_t GetBytesTaken() const { return static_cast<int64_t>(mStream.total_in); }
  int64_t GetBytesMade() const { return static_cast<int64_t>(mStream.total_out); }

private:
  // Write's general case: compressing, or filling the block and writing it to the device.
  void WriteThrough(const void* data, int32_t count);
  // Writes the full block to the device and empties it.
  void WriteFullBlock();
  // Runs deflate once with `flush` into the free part of the block; returns its result.
  int Deflate(int flush);

  char* mBuffer = nullptr;
  uint32_t mCapacity = 0;
  uint32_t mUsed = 0;
  bool mCompress = false;
  z_stream mStream{};
  AStreamDevice* mDevice = nullptr;
};

// The abstract byte stream. See the file comment.
class AStreamDevice : public TListable {
public:
  // The open modes.
  enum EMode : int32_t {
    KRead = 0,
    KWrite = 1,
    KReadWrite = 2,
  };
  // What `GetSize` answers for a device without a size: minus 2 to the 31st, held in 64 bits.
  static constexpr int64_t KNoSize = -2147483648LL;

  AStreamDevice() = default;
  AStreamDevice(const AStreamDevice&) = delete;
  AStreamDevice& operator=(const AStreamDevice&) = delete;
  // Releases the write buffer without finishing it, and the read key.
  ~AStreamDevice() override;

  // --- Virtual operations ----------------------------------------------------------------------

  // Whether the device is open for reading.
  virtual bool IsReadable() = 0;
  // Whether the device is open for writing.
  virtual bool IsWritable() = 0;
  // The position in the device's own data.
  virtual int64_t GetPosition() = 0;
  // Moves the position; throws `TException` when the device cannot go there.
  virtual void SetPosition(int64_t position) = 0;
  // Whether the position can be set.
  virtual bool CanSeek() = 0;
  // The position in the outermost storage (the read transform keys on it).
  virtual int64_t Tell() { return GetPosition(); }
  // Whether `GetSize` answers a real size.
  virtual bool HasSize() { return false; }
  // The size in bytes, or `KNoSize`.
  virtual int64_t GetSize() { return KNoSize; }
  // Opens the device in a mode (`EMode`); throws `TException` when it cannot.
  virtual void Open(int32_t mode) = 0;
  // Closes the device; throws `TException` when that fails (the device is closed all the same).
  virtual void Close() = 0;
  // The folder and, when `name` is given, the file name of a file-backed device; false (outputs
  // untouched) for devices without a location.
  virtual bool GetLocation(TDirectory& folder, TString* name);
  // The file of a file-backed device; an empty descriptor for others.
  virtual TFileDesc GetFileDesc();
  // The text error messages name the device by ("???" when it has none).
  virtual TString GetDisplayPath();
  // The device's line-end text and its length in bytes; returns the text.
  virtual const char* GetLineEnd(const char*& text, int32_t& length) = 0;
  // Writes out what the device itself buffers.
  virtual void Flush() {}
  // Reads up to `count` bytes. With `actual`, a short read is no error: the number read goes
  // there and the result tells whether the device is sound. Without it, anything but exactly
  // `count` bytes throws `TException`.
  virtual bool ReadRaw(void* buffer, int32_t count, int32_t* actual) = 0;
  // Writes exactly `count` bytes or throws `TException`.
  virtual void WriteRaw(const void* data, int32_t count) = 0;

  // --- The entry points every user calls -------------------------------------------------------

  // `ReadRaw`, then the read transform over the bytes read when a key is set.
  bool Read(void* buffer, int32_t count, int32_t* actual);
  // Reads up to `count` bytes and answers how many: fewer only where the data ends. A device
  // that fails to read throws its own `TException`, as `Read` without `actual` does, so that a
  // read error is never taken for short data.
  int32_t ReadUpTo(void* buffer, int32_t count);
  // Reads exactly `count` bytes (more than 0) straight from the read window when it holds them
  // all and no read key is set: the device counts them as read, without a virtual call. False,
  // with nothing read, otherwise: the caller then takes `Read`.
  bool ReadFromWindow(void* buffer, int32_t count) {
    if (count <= 0 || count > mWindowEnd - mWindowNext || mReadKey.ByteLength() != 0) {
      return false;
    }
    std::memcpy(buffer, mWindowNext, static_cast<size_t>(count));
    mWindowNext += count;
    return true;
  }
  // The next `count` bytes (more than 0) in the read window when it holds them all and no read
  // key is set, else null. Nothing counts as read until `SkipWindowBytes`.
  const uint8_t* PeekWindow(int64_t count) const {
    if (count <= 0 || count > mWindowEnd - mWindowNext || mReadKey.ByteLength() != 0) {
      return nullptr;
    }
    return mWindowNext;
  }
  // Counts `count` bytes that `PeekWindow` offered as read.
  void SkipWindowBytes(int64_t count) { mWindowNext += count; }
  // The bytes left in the read window, which runs to the end of the device's data: the size
  // minus the position while it is not empty; 0 when the device offers no window.
  int64_t GetReadWindowSize() const { return mWindowEnd - mWindowNext; }
  // Through the write buffer when one is attached, else `WriteRaw`.
  void Write(const void* data, int32_t count) {
    if (mWriteBuffer) {
      mWriteBuffer->Write(data, count);
      return;
    }
    WriteRaw(data, count);
  }

  // Writes the UTF-8 byte-order mark EF BB BF.
  void WriteUtf8Bom();
  // Writes the UTF-16 byte-order mark: FE FF for byte order 1 (big-endian), else FF FE.
  void WriteUtf16Bom(int32_t byteOrder);
  // Writes the UTF-8 bytes of the text (without terminator), after the mark when `withBom`.
  void WriteUtf8Text(const TString& text, bool withBom);
  // Writes the mark when `withBom`, then each line's UTF-8 bytes followed by "\r\n".
  void WriteUtf8Lines(const TBaseTypeList<TString>& lines, bool withBom);
  // The CRC-16 (core/crc.h) of the next `maxBytes` bytes from the position, or of the rest
  // of the device when `maxBytes` is `KNoSize` or more than the size. A short read throws
  // "sErrorCheckSum" (group "AFile").
  uint16_t ComputeCrc16(int32_t maxBytes);

  // Attaches a new write buffer of `capacity` bytes with gzip `level` (-1 is 6, 0 none), replacing
  // (and losing) the current one. Bad values throw `TException` and keep the current buffer.
  void AttachWriteBuffer(int32_t capacity, int32_t level);
  // Finishes the attached buffer and drops it. Only while a buffer is attached.
  void DetachWriteBuffer();
  // Drops the attached buffer (if any) without writing what it holds: a save that failed.
  void DropWriteBuffer() { mWriteBuffer = nullptr; }
  // The attached write buffer, or null.
  TStreamDeviceWriteBuffer* GetWriteBuffer() const { return mWriteBuffer.Get(); }

  // Sets the key of the position-keyed read transform (a key of byte length 0 transforms nothing).
  void SetReadKey(const TByteString& key) { mReadKey = key; }

  // Whether the bytes start with the UTF-8 mark EF BB BF (the caller guarantees 3 bytes).
  static bool HasUtf8Bom(const void* bytes);
  // Whether the bytes start with FE FF (the caller guarantees 2 bytes).
  static bool HasUtf16BeBom(const void* bytes);
  // Whether the bytes start with FF FE (the caller guarantees 2 bytes).
  static bool HasUtf16LeBom(const void* bytes);

  // The position-keyed transform of `count` bytes in place, the first at `position` (wrapping as
  // a 32-bit integer): a byte that is not 0 and not its key byte is XORed with the key byte,
  // key[(XOR of the four bytes of its position) mod key length]. Applying it twice restores.
  static void SApplyReadTransform(const TByteString& key, uint8_t* bytes, int32_t count,
                                  int32_t position);

protected:
  // The read window: the bytes from the position to the end of the data, offered by a device
  // that keeps them in memory and whose `ReadRaw` only copies them. Bytes taken from it move the
  // window's start, which such a device counts into its position. Null, null: no window.
  void SetReadWindow(const uint8_t* next, const uint8_t* end) {
    mWindowNext = next;
    mWindowEnd = end;
  }
  const uint8_t* GetReadWindowNext() const { return mWindowNext; }

private:
  const uint8_t* mWindowNext = nullptr;
  const uint8_t* mWindowEnd = nullptr;
  TByteString mReadKey;
  TPtr<TStreamDeviceWriteBuffer> mWriteBuffer;
};

// Remembers a device's position and puts it back on `Restore`. A scope object; not copyable.
class TStreamPositionSaver {
public:
  // Remembers the device's `GetPosition` (nothing for null).
  explicit TStreamPositionSaver(AStreamDevice* device);
  TStreamPositionSaver(const TStreamPositionSaver&) = delete;
  TStreamPositionSaver& operator=(const TStreamPositionSaver&) = delete;

  // Sets the device back to the saved position. A `TException` from it is swallowed while another
  // exception is propagating, else rethrown.
  void Restore();

private:
  AStreamDevice* mDevice;
  int64_t mSavedPosition = 0;
};

} // namespace kestrix
