// The memory device. Every copy is checked against the block: the position is never negative
// (`SetPosition` refuses it), and a copy happens only when all its bytes lie inside the block, so
// no read or write touches memory outside it whatever the caller asks for.
#include "environment/memorydevice.h"

#include <algorithm>
#include <cstring>

#include "core/exception.h"
#include "environment/file.h"

namespace kestrix {

// Moves bytes between callers and a block of memory at a stream position. The base keeps the mode
// and position and leaves the transfer to CopyOut and CopyIn, which check the range against the
// block. Open, Close, seeks, transfers and block changes all end in MoveTo, which sets mPosition
// and the read window together. GetPosition adds the bytes already taken from the window to
// mPosition, so it must be read before the window or the block is replaced.
TLocalizedText AMemoryBase::sErrorRead("AMemoryBase", "sErrorRead", "");

namespace {

[[noreturn]] void ThrowPastEnd(bool reading) {
  TException::SThrow(
      TLocalizedText(reading ? "Reading past end-of-data" : "Writing past end-of-data"));
}

} // namespace

// --- AMemoryBase --------------------------------------------------------------------------------

bool AMemoryBase::IsReadable() {
  return mOpen && (mMode == KRead || mMode == KReadWrite);
}

bool AMemoryBase::IsWritable() {
  return mOpen && (mMode == KWrite || mMode == KReadWrite);
}

bool AMemoryBase::CanSeek() {
  return IsReadable() || IsWritable();
}

void AMemoryBase::SetPosition(int64_t position) {
  if (position < 0) {
    TException::SThrow(AFile::sErrorSeek, GetDisplayPath());
  }
  MoveTo(position);
}

void AMemoryBase::Open(int32_t mode) {
  mMode = mode;
  mOpen = true;
  MoveTo(0);
}

void AMemoryBase::Close() {
  mOpen = false;
  // GetPosition still counts through the old window here; MoveTo then drops that window because
  // mOpen is already false, and the position survives the close.
  MoveTo(GetPosition());
}

void AMemoryBase::MoveTo(int64_t position) {
  mPosition = position;
  int64_t size = 0;
  const char* const block = IsReadable() ? GetWindowBlock(size) : nullptr;
  if (block == nullptr || position >= size) {
    mWindowStart = nullptr;
    SetReadWindow(nullptr, nullptr);
    return;
  }
  mWindowStart = reinterpret_cast<const uint8_t*>(block) + position;
  SetReadWindow(mWindowStart, reinterpret_cast<const uint8_t*>(block) + size);
}

const char* AMemoryBase::GetLineEnd(const char*& text, int32_t& length) {
  text = "\n";
  length = 1;
  return text;
}

bool AMemoryBase::ReadRaw(void* buffer, int32_t count, int32_t* actual) {
  if (count < 0) {
    TException::SThrow(sErrorRead);
  }
  const int64_t position = GetPosition();
  // The position may lie past the end and a cleared block has size -1, so the difference is
  // clamped to 0. With size 10 and position 8, a request for 5 bytes copies 2 and reports 2.
  const int64_t available = std::max<int64_t>(GetSize() - position, 0);
  int32_t n = count;
  if (n > available) {
    if (actual == nullptr) {
      TException::SThrow(sErrorRead);
    }
    n = static_cast<int32_t>(available);
  }
  if (n > 0) {
    CopyOut(n, buffer);
    MoveTo(position + n);
  }
  if (actual != nullptr) {
    *actual = n;
  }
  return true;
}

void AMemoryBase::WriteRaw(const void* data, int32_t count) {
  if (count < 0) {
    ThrowPastEnd(false);
  }
  if (count == 0) {
    return;
  }
  // CopyIn throws before it copies, so a refused write leaves the position where it was.
  CopyIn(count, data);
  MoveTo(GetPosition() + count);
}

// --- ARawMemory, LRawMemory ---------------------------------------------------------------------

ARawMemory* ARawMemory::SCreate() {
  return new LRawMemory;
}

void LRawMemory::SetReadOnlyBlock(const void* data, int64_t size) {
  SetBlock(const_cast<void*>(data), size, true);
}

void LRawMemory::SetWritableBlock(void* data, int64_t size) {
  SetBlock(data, size, false);
}

void LRawMemory::ClearBlock() {
  SetBlock(nullptr, -1, true);
}

void LRawMemory::SetBlock(void* data, int64_t size, bool readOnly) {
  // Taken before mData changes, because the position is measured in the old window; MoveTo then
  // opens a window on the new block at the same offset.
  const int64_t position = GetPosition();
  mData = static_cast<char*>(data);
  mSize = size;
  mReadOnly = readOnly;
  MoveTo(position);
}

const char* LRawMemory::GetWindowBlock(int64_t& size) {
  size = mSize;
  return mSize > 0 ? mData : nullptr;
}

bool LRawMemory::RangeInsideBlock(int32_t count) {
  const int64_t position = GetPosition();
  if (count < 0 || position < 0 || mSize < 0) {
    return false;
  }
  if (count == 0) {
    return true;
  }
  // Subtracting from mSize avoids the overflow that position + count could cause. With size 10 and
  // position 8, 2 bytes fit and 3 do not.
  return mData != nullptr && position <= mSize && count <= mSize - position;
}

void LRawMemory::CopyOut(int32_t count, void* destination) {
  if (!RangeInsideBlock(count)) {
    ThrowPastEnd(true);
  }
  if (count > 0) {
    std::memmove(destination, mData + GetPosition(), static_cast<size_t>(count));
  }
}

void LRawMemory::CopyIn(int32_t count, const void* source) {
  if (!RangeInsideBlock(count)) {
    ThrowPastEnd(false);
  }
  if (count == 0) {
    return;
  }
  // Tested after the range and the zero count, so an oversized write reports the end of data even
  // on a read-only block, and an empty one does not throw here.
  if (mReadOnly) {
    TException::SThrow(TLocalizedText("Writing to read-only data"));
  }
  std::memmove(mData + GetPosition(), source, static_cast<size_t>(count));
}

} // namespace kestrix
