// The sub-stream device. Reads are clipped to the range: a position outside it (the source moved
// by someone else) reads nothing rather than a negative count.
#include "environment/substream.h"

#include <algorithm>
#include <cstdint>

#include "core/exception.h"
#include "environment/file.h"

namespace kestrix {

ASubStreamDevice::~ASubStreamDevice() {
  mSource.Release();
}

void ASubStreamDevice::SetSource(AStreamDevice* source, int64_t offset, int64_t length) {
  // The range must end at a representable position: positions are offset + p with p <= length.
  if (offset < 0 || length < 0 || length > INT64_MAX - offset) {
    TException::SThrow(AFile::sErrorSeek,
                       source != nullptr ? source->GetDisplayPath() : TString("???"));
  }
  const TAssertMuteScope mute;
  mSource = source;
  mOffset = offset;
  mLength = length;
}

int64_t ASubStreamDevice::GetPosition() {
  return mSource->GetPosition() - mOffset;
}

void ASubStreamDevice::SetPosition(int64_t position) {
  if (position < 0 || position > mLength) {
    TException::SThrow(AFile::sErrorSeek, mSource->GetDisplayPath());
  }
  mSource->SetPosition(mOffset + position);
}

void ASubStreamDevice::Open(int32_t mode) {
  mSource->Open(mode);
  SetPosition(0);
}

const char* ASubStreamDevice::GetLineEnd(const char*& text, int32_t& length) {
  return mSource->GetLineEnd(text, length);
}

bool ASubStreamDevice::ReadRaw(void* buffer, int32_t count, int32_t* actual) {
  if (count < 0) {
    TException::SThrow(AFile::sErrorRead);
  }
  const int64_t position = GetPosition();
  const int64_t available = position < 0 ? 0 : std::max<int64_t>(mLength - position, 0);
  int32_t n = count;
  if (n > available) {
    if (actual == nullptr) {
      TException::SThrow(AFile::sErrorRead);
    }
    n = static_cast<int32_t>(available);
  }
  return mSource->Read(buffer, n, actual);
}

} // namespace kestrix
