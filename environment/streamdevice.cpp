// The stream device base: the entry points `Read` and `Write`, the position-keyed read transform,
// the byte-order marks, the write buffer with gzip compression and the position saver.
//
// Invariants of the write buffer: 0 <= used <= capacity and capacity >= 1, so every pass of the
// write loops either copies bytes or writes a full block; a compressing buffer's stream was set
// up by deflateInit2 before the first write.
#include "environment/streamdevice.h"

#include <algorithm>
#include <cstring>

#include "core/crc.h"
#include "core/exception.h"
#include "core/memory.h"

namespace kestrix {

namespace {

// zlib's window bits for a deflate stream with the gzip wrapper and zlib's default header.
constexpr int KGzipWindowBits = 15 + 16;
// The highest memory level zlib accepts: the compressor uses more working memory in return for
// speed and a better ratio.
constexpr int KMemoryLevel = 9;

[[noreturn]] void ThrowBufferError(const char* text) {
  TException::SThrow(TLocalizedText(text));
}

} // namespace

// --- TStreamDeviceWriteBuffer ------------------------------------------------------------------

TStreamDeviceWriteBuffer::TStreamDeviceWriteBuffer(AStreamDevice* device, int32_t capacity,
                                                   int32_t level)
    : mDevice(device) {
  // A block of 0 bytes could never make progress, and zlib refuses other levels.
  if (capacity < 1) {
    // Both checks run before anything is acquired. The destructor does not run for a constructor
    // that throws, so nothing may be held at this point.
    ThrowBufferError("The write buffer needs a capacity of at least one byte.");
  }
  if (level < -1 || level > 9) {
    ThrowBufferError("The compression level of a write buffer must lie in -1..9.");
  }
  // Level 0 means that the bytes pass through as they are, without even a gzip wrapper.
  mCompress = level != 0;
  if (mCompress) {
    // Level -1, zlib's request for its default, is spelled out as 6.
    const int result = deflateInit2(&mStream, level == -1 ? 6 : level, Z_DEFLATED, KGzipWindowBits,
                                    KMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result == Z_MEM_ERROR) {
      AbortOutOfMemory();
    }
    if (result != Z_OK) {
      ThrowBufferError("The compressor of a write buffer could not be set up.");
    }
  }
  mCapacity = static_cast<uint32_t>(capacity);
  mBuffer = static_cast<char*>(AllocateMemory(mCapacity));
}

// Nothing is written here: bytes still buffered are dropped unless Finish ran before. deflateEnd
// pairs with the deflateInit2 of the constructor and so runs only when compressing.
TStreamDeviceWriteBuffer::~TStreamDeviceWriteBuffer() {
  FreeMemory(mBuffer);
  if (mCompress) {
    deflateEnd(&mStream);
  }
}

// Called only when the buffer is exactly full, so the whole capacity is written; emptying it
// afterwards restores the room that the write loops count on.
void TStreamDeviceWriteBuffer::WriteFullBlock() {
  mDevice->WriteRaw(mBuffer, static_cast<int32_t>(mCapacity));
  mUsed = 0;
}

// Runs one compression pass into the free tail of the buffer. There is at least one free byte on
// entry, because a buffer that fills up is written out at once. Callers set the input fields first
// and repeat the call until their own end condition holds.
int TStreamDeviceWriteBuffer::Deflate(int flush) {
  mStream.next_out = reinterpret_cast<Bytef*>(mBuffer + mUsed);
  mStream.avail_out = mCapacity - mUsed;
  const int result = deflate(&mStream, flush);
  // The fill level follows from the room zlib left. With a capacity of 4096 and 4000 bytes used,
  // zlib gets 96; if 30 remain, the level is 4066, and if none remain, the block is written.
  mUsed = mCapacity - mStream.avail_out;
  // Z_STREAM_ERROR: the stream is broken or was finished before.
  if (result == Z_STREAM_ERROR) {
    ThrowBufferError("The compressed stream of a write buffer failed.");
  }
  if (mUsed == mCapacity) {
    WriteFullBlock();
  }
  return result;
}

void TStreamDeviceWriteBuffer::WriteThrough(const void* data, int32_t count) {
  if (count <= 0) {
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  if (!mCompress) {
    while (count > 0) {
      // At least 1, since the buffer is never full here. With a capacity of 8, 6 bytes used and 5
      // to write, the first pass copies 2 and writes the block, and the second copies 3.
      const uint32_t n = std::min(static_cast<uint32_t>(count), mCapacity - mUsed);
      std::memcpy(mBuffer + mUsed, bytes, n);
      mUsed += n;
      if (mUsed == mCapacity) {
        WriteFullBlock();
      }
      bytes += n;
      count -= static_cast<int32_t>(n);
    }
    return;
  }
  // zlib may declare its input pointer without const, though deflate does not change the input.
  // The loop below uses up all the input before returning, so the caller's memory is not needed
  // afterwards.
  mStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
  mStream.avail_in = static_cast<uInt>(count);
  // A pass can stop early because the output block filled up. Having taken all the input does not
  // mean that it has reached the device: zlib may hold data back until Finish.
  while (mStream.avail_in > 0) {
    Deflate(Z_NO_FLUSH);
  }
}

void TStreamDeviceWriteBuffer::Finish() {
  if (mCompress) {
    mStream.next_in = nullptr;
    mStream.avail_in = 0;
    // One pass can only fill the room left in the block, so finishing repeats until zlib reports
    // the end of the stream. Even with no data written, this emits a complete, empty gzip stream.
    while (Deflate(Z_FINISH) != Z_STREAM_END) {
    }
  }
  FlushBuffered();
}

void TStreamDeviceWriteBuffer::FlushBuffered() {
  if (mUsed == 0) {
    return;
  }
  const int32_t n = static_cast<int32_t>(mUsed);
  // Cleared before the write, so that a throwing WriteRaw does not leave the same bytes to be
  // flushed a second time.
  mUsed = 0;
  mDevice->WriteRaw(mBuffer, n);
}

// --- AStreamDevice ------------------------------------------------------------------------------

AStreamDevice::~AStreamDevice() {
  // Finish is not called here, where the derived part of the device is already destroyed. Bytes
  // still buffered reach the device only if DetachWriteBuffer ran before.
  mWriteBuffer.Release();
}

// The base has no location to offer, so it leaves the arguments untouched and answers false.
bool AStreamDevice::GetLocation(TDirectory&, TString*) {
  return false;
}

TFileDesc AStreamDevice::GetFileDesc() {
  return TFileDesc();
}

TString AStreamDevice::GetDisplayPath() {
  return TString("???");
}

bool AStreamDevice::Read(void* buffer, int32_t count, int32_t* actual) {
  if (!ReadRaw(buffer, count, actual)) {
    return false;
  }
  if (mReadKey.ByteLength() == 0) {
    return true;
  }
  // Without `actual`, a successful read has delivered the full count.
  const int32_t n = actual != nullptr ? *actual : count;
  if (n <= 0) {
    return true;
  }
  // The position is asked after the read, so the start lies n bytes back: 100 bytes that end at
  // 356 began at 256. Unsigned arithmetic keeps a wraparound well defined.
  const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(Tell()) - uint32_t(n));
  SApplyReadTransform(mReadKey, static_cast<uint8_t*>(buffer), n, position);
  return true;
}

int32_t AStreamDevice::ReadUpTo(void* buffer, int32_t count) {
  int32_t actual = 0;
  // On false, `actual` tells how many bytes arrived. The second read asks for the rest without an
  // `actual`, so a shortfall is no longer reported through a count.
  if (Read(buffer, count, &actual)) {
    return actual;
  }
  // The device reports why, or reads the rest after all.
  Read(static_cast<uint8_t*>(buffer) + actual, count - actual, nullptr);
  return count;
}

void AStreamDevice::WriteUtf8Bom() {
  static constexpr uint8_t KMark[3] = {0xEF, 0xBB, 0xBF};
  Write(KMark, 3);
}

void AStreamDevice::WriteUtf16Bom(int32_t byteOrder) {
  // 1 selects big-endian (FE FF); every other value selects little-endian (FF FE).
  const uint8_t mark[2] = {byteOrder == 1 ? uint8_t{0xFE} : uint8_t{0xFF},
                           byteOrder == 1 ? uint8_t{0xFF} : uint8_t{0xFE}};
  Write(mark, 2);
}

void AStreamDevice::AttachWriteBuffer(int32_t capacity, int32_t level) {
  // The new buffer is built first, so a refused capacity or level throws while the device still
  // has its former buffer.
  TPtr<TStreamDeviceWriteBuffer> buffer = new TStreamDeviceWriteBuffer(this, capacity, level);
  const TAssertMuteScope mute;
  mWriteBuffer = std::move(buffer);
}

void AStreamDevice::DetachWriteBuffer() {
  // The buffer is taken off the device before it is finished, so it is detached even if Finish
  // throws.
  TPtr<TStreamDeviceWriteBuffer> buffer = std::move(mWriteBuffer);
  if (buffer) {
    buffer->Finish();
  }
}

bool AStreamDevice::HasUtf8Bom(const void* bytes) {
  // The caller must supply at least three readable bytes; the two UTF-16 tests need two.
  const auto* b = static_cast<const uint8_t*>(bytes);
  return b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

bool AStreamDevice::HasUtf16BeBom(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  return b[0] == 0xFE && b[1] == 0xFF;
}

bool AStreamDevice::HasUtf16LeBom(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The UTF-32 little-endian mark FF FE 00 00 begins with the same two bytes and matches as well.
  return b[0] == 0xFF && b[1] == 0xFE;
}

// Each byte depends only on the key and its stream position, so a range can be read in pieces of
// any size, from any start, with the same result. Applying the transform twice at the same
// position restores the bytes.
void AStreamDevice::SApplyReadTransform(const TByteString& key, uint8_t* bytes, int32_t count,
                                        int32_t position) {
  const int32_t keyLength = key.ByteLength();
  if (keyLength <= 0) {
    return;
  }
  const auto* keyBytes = reinterpret_cast<const uint8_t*>(key.Data());
  uint32_t p = static_cast<uint32_t>(position);
  for (int32_t i = 0; i < count; ++i, ++p) {
    // Folds the four bytes of the position into one: position 258 (0x0102) gives 2 ^ 1 = 3, which
    // picks index 1 of a two-byte key.
    const uint8_t x = static_cast<uint8_t>(p ^ (p >> 8) ^ (p >> 16) ^ (p >> 24));
    const uint8_t k = keyBytes[x % keyLength];
    // Zero stays zero, and a byte equal to the key byte is kept because XOR would turn it into
    // zero. With key byte 0x20, 0x41 becomes 0x61 while 0x20 and 0 stay, and these exceptions make
    // the step its own inverse.
    if (bytes[i] != 0 && bytes[i] != k) {
      bytes[i] ^= k;
    }
  }
}

// --- TStreamPositionSaver -----------------------------------------------------------------------

TStreamPositionSaver::TStreamPositionSaver(AStreamDevice* device) : mDevice(device) {
  // A null device is allowed: no position is saved, and Restore does nothing.
  if (device != nullptr) {
    mSavedPosition = device->GetPosition();
  }
}

void TStreamPositionSaver::Restore() {
  if (mDevice == nullptr) {
    return;
  }
  // Asked before the call: the exception SetPosition throws would count itself.
  const bool otherInFlight = TException::SInFlight();
  try {
    mDevice->SetPosition(mSavedPosition);
  } catch (const TException&) {
    // If another exception was already in flight, a failed restore is swallowed so that it does
    // not displace the first error; otherwise the caller gets it. Exceptions other than TException
    // pass through in both cases.
    if (!otherInFlight) {
      throw;
    }
  }
}

} // namespace kestrix
