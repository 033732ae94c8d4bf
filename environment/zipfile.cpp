// The gzip device. zlib reads and writes a duplicate of the inner file device's descriptor; the
// inner device never moves the descriptor's offset, so the stream starts at the file's start.
// When writing, the inner device holds the temporary sibling and commits it only after gzclose
// reported that the whole stream, trailer included, reached the file.
#include "environment/zipfile.h"

#include <string>

#include "platform/filedevice.h"
#include "core/exception.h"

namespace kestrix {

namespace {

// zlib's input buffer (its output buffer is twice as large): the file is read and written in
// blocks of this size rather than zlib's default 8 KiB.
constexpr unsigned KStreamBufferSize = 32 * 1024;

} // namespace

AZipFile* AZipFile::SCreate() {
  return new LZipFile;
}

LZipFile::LZipFile() : mInner(AFile::SCreate()) {}

LZipFile::~LZipFile() {
  if (mStream != nullptr) {
    gzclose(mStream);
    mStream = nullptr;
  }
  // The inner device's destructor closes it without committing.
  mInner.ForgetAndRelease();
}

void LZipFile::SetWriteLevel(int32_t level) {
  if (level < -1 || level > 9) {
    TException::SThrow(TLocalizedText("The compression level must lie in -1..9."));
  }
  mWriteLevel = level;
}

void LZipFile::Open(int32_t mode) {
  if (mode != KRead && mode != KWrite) {
    TException::SThrow(AFile::sErrorCantOpen, GetFullPath());
  }
  mInner->Open(mode);
  std::string zlibMode = mode == KRead ? "rb" : "wb";
  if (mode == KWrite && mWriteLevel >= 0) {
    zlibMode += static_cast<char>('0' + mWriteLevel);
  }
  int duplicate = -1;
  if (platform::DuplicateDescriptor(mInner->GetFileNo(), duplicate) == 0) {
    mStream = gzdopen(duplicate, zlibMode.c_str());
    if (mStream == nullptr) {
      platform::CloseDescriptor(duplicate);
    }
  }
  if (mStream == nullptr || gzbuffer(mStream, KStreamBufferSize) != 0) {
    if (mStream != nullptr) {
      gzclose(mStream);
      mStream = nullptr;
    }
    mInner->CloseWithoutCommit();
    TException::SThrow(AFile::sErrorCantOpen, GetFullPath());
  }
  mWriting = mode == KWrite;
  mWriteFailed = false;
}

void LZipFile::Close() {
  if (mStream == nullptr) {
    return;
  }
  const int result = gzclose(mStream);
  mStream = nullptr;
  if (mWriting && (result != Z_OK || mWriteFailed)) {
    mInner->CloseWithoutCommit();
    TException::SThrow(AFile::sErrorWrite, GetFullPath());
  }
  mInner->Close();
}

void LZipFile::CloseWithoutCommit() {
  if (mStream != nullptr) {
    gzclose(mStream);
    mStream = nullptr;
  }
  mInner->CloseWithoutCommit();
}

int64_t LZipFile::GetPosition() {
  return mStream == nullptr ? -1 : static_cast<int64_t>(gztell(mStream));
}

void LZipFile::SetPosition(int64_t position) {
  if (mStream == nullptr || position < 0 ||
      gzseek(mStream, static_cast<z_off_t>(position), SEEK_SET) < 0) {
    TException::SThrow(AFile::sErrorSeek, GetFullPath());
  }
}

int64_t LZipFile::GetSize() {
  return IsReadable() ? mInner->GetSize() : 0;
}

bool LZipFile::GetLocation(TDirectory& folder, TString* name) {
  return mInner->GetLocation(folder, name);
}

const char* LZipFile::GetLineEnd(const char*& text, int32_t& length) {
  return mInner->GetLineEnd(text, length);
}

bool LZipFile::ReadRaw(void* buffer, int32_t count, int32_t* actual) {
  const int n = mStream != nullptr && !mWriting && count >= 0
                    ? gzread(mStream, buffer, static_cast<unsigned>(count))
                    : -1;
  if (actual != nullptr) {
    *actual = n > 0 ? n : 0;
    if (n < 0) {
      return false;
    }
    int error = Z_OK;
    gzerror(mStream, &error);
    return error == Z_OK || error == Z_STREAM_END;
  }
  if (n != count) {
    TException::SThrow(AFile::sErrorRead, GetFullPath());
  }
  return true;
}

void LZipFile::WriteRaw(const void* data, int32_t count) {
  if (count == 0) {
    return;
  }
  if (mStream == nullptr || !mWriting || count < 0) {
    TException::SThrow(AFile::sErrorWrite, GetFullPath());
  }
  if (gzwrite(mStream, data, static_cast<unsigned>(count)) != count) {
    mWriteFailed = true;
    TException::SThrow(AFile::sErrorWrite, GetFullPath());
  }
}

} // namespace kestrix
