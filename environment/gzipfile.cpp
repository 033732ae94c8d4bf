// The gzip device. Reading inflates the bytes of the inner file device member by member with
// zlib's stream functions, so that every end of the input is checked: inflate verifies each
// member's trailer, and what follows a member must be another member or zero bytes to the end.
// Writing goes through zlib's gz functions on a duplicate of the inner device's descriptor (the
// inner device never moves the descriptor's offset, so the stream starts at the file's start);
// the inner device holds the temporary sibling and commits it only after gzclose reported that
// the whole stream, trailer included, reached the file.
#include "environment/gzipfile.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/exception.h"
#include "platform/filedevice.h"

namespace kestrix {

// The file-device factory by content lives with the gzip device: the one unit that knows both
// devices.
AAbstractFileDevice* AAbstractFileDevice::SCreateFor(const TFileDesc& desc) {
  AAbstractFileDevice* const device = IsGzipCompressed(desc)
                                          ? static_cast<AAbstractFileDevice*>(AZipFile::SCreate())
                                          : static_cast<AAbstractFileDevice*>(AFile::SCreate());
  device->SetFileDesc(desc);
  return device;
}

namespace {

// zlib's input buffer (its output buffer is twice as large): the file is read and written in
// blocks of this size rather than zlib's default 8 KiB.
constexpr unsigned KStreamBufferSize = 32 * 1024;

// inflate's window bits for a gzip wrapper only: 15 bits of window, plus 16.
constexpr int KGzipWindowBits = 15 + 16;

bool StartsWithMagic(const Bytef* bytes, uInt available) {
  return available >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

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
  EndReading();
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
  if (mode == KRead) {
    OpenForReading();
    return;
  }
  std::string zlibMode = "wb";
  if (mWriteLevel >= 0) {
    zlibMode += static_cast<char>('0' + mWriteLevel);
  }
  int duplicate = -1;
  if (platform::DuplicateDescriptor(mInner->GetFileNo(), duplicate) == 0) {
    mStream = gzdopen(duplicate, zlibMode.c_str());
    if (mStream == nullptr) {
      // The open already failed and is reported below; a close error adds nothing to it.
      static_cast<void>(platform::CloseDescriptor(duplicate));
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
  mWriting = true;
  mWriteFailed = false;
}

void LZipFile::OpenForReading() {
  if (inflateInit2(&mInflater, KGzipWindowBits) != Z_OK) {
    mInner->CloseWithoutCommit();
    TException::SThrow(AFile::sErrorCantOpen, GetFullPath());
  }
  mInflaterReady = true;
  mReading = true;
  mWriting = false;
  mInput.assign(KStreamBufferSize, 0);
  RestartReading();
}

void LZipFile::RestartReading() {
  mInflater.next_in = mInput.data();
  mInflater.avail_in = 0;
  mInputEnded = false;
  mReadPosition = 0;
  mReadState = EReadState::Start;
}

void LZipFile::EndReading() {
  if (mInflaterReady) {
    inflateEnd(&mInflater);
    mInflaterReady = false;
  }
  mReading = false;
  mReadState = EReadState::End;
  mInput.clear();
  mInput.shrink_to_fit();
}

bool LZipFile::FillInput(uInt want) {
  while (mInflater.avail_in < want && !mInputEnded) {
    if (mInflater.next_in != mInput.data()) {
      std::memmove(mInput.data(), mInflater.next_in, mInflater.avail_in);
      mInflater.next_in = mInput.data();
    }
    int32_t got = 0;
    const auto room = static_cast<int32_t>(mInput.size() - mInflater.avail_in);
    if (!mInner->Read(mInput.data() + mInflater.avail_in, room, &got)) {
      return false;
    }
    mInflater.avail_in += static_cast<uInt>(got);
    mInputEnded = got == 0;
  }
  return true;
}

bool LZipFile::StartMember() {
  if (inflateReset(&mInflater) != Z_OK) {
    return false;
  }
  mReadState = EReadState::Member;
  return true;
}

// After a member: another member, zero bytes up to the end, or damage.
bool LZipFile::SkipBetweenMembers() {
  if (!FillInput(2)) {
    return false;
  }
  if (mInflater.avail_in == 0) {
    mReadState = EReadState::End;
    return true;
  }
  if (StartsWithMagic(mInflater.next_in, mInflater.avail_in)) {
    return StartMember();
  }
  mReadState = EReadState::Padding;
  return SkipPadding();
}

// Zero bytes after the last member, up to the end of the file.
bool LZipFile::SkipPadding() {
  if (!FillInput(1)) {
    return false;
  }
  if (mInflater.avail_in == 0) {
    mReadState = EReadState::End;
    return true;
  }
  while (mInflater.avail_in > 0) {
    if (*mInflater.next_in != 0) {
      return false;
    }
    ++mInflater.next_in;
    --mInflater.avail_in;
  }
  return true;
}

bool LZipFile::ReadStep(char* out, int32_t room, int32_t& made) {
  made = 0;
  switch (mReadState) {
  case EReadState::Start:
    if (!FillInput(2)) {
      return false;
    }
    if (StartsWithMagic(mInflater.next_in, mInflater.avail_in)) {
      return StartMember();
    }
    mReadState = EReadState::Plain;
    return true;
  case EReadState::Plain: {
    if (!FillInput(1)) {
      return false;
    }
    const auto n = std::min(static_cast<uInt>(room), mInflater.avail_in);
    std::memcpy(out, mInflater.next_in, n);
    mInflater.next_in += n;
    mInflater.avail_in -= n;
    made = static_cast<int32_t>(n);
    if (n == 0) {
      mReadState = EReadState::End;
    }
    return true;
  }
  case EReadState::Member: {
    if (!FillInput(1)) {
      return false;
    }
    if (mInflater.avail_in == 0) {
      return false;
    }
    mInflater.next_out = reinterpret_cast<Bytef*>(out);
    mInflater.avail_out = static_cast<uInt>(room);
    const int result = inflate(&mInflater, Z_NO_FLUSH);
    made = room - static_cast<int32_t>(mInflater.avail_out);
    if (result == Z_STREAM_END) {
      mReadState = EReadState::BetweenMembers;
      return true;
    }
    return result == Z_OK || (result == Z_BUF_ERROR && mInflater.avail_in == 0);
  }
  case EReadState::BetweenMembers:
    return SkipBetweenMembers();
  case EReadState::Padding:
    return SkipPadding();
  case EReadState::End:
  case EReadState::Damaged:
    return true;
  }
  return false;
}

int32_t LZipFile::ReadDecompressed(char* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count && mReadState != EReadState::End) {
    if (mReadState == EReadState::Damaged) {
      return -1;
    }
    int32_t made = 0;
    if (!ReadStep(buffer + done, count - done, made)) {
      mReadState = EReadState::Damaged;
      return -1;
    }
    done += made;
  }
  mReadPosition += done;
  return done;
}

void LZipFile::Close() {
  if (mReading) {
    EndReading();
    mInner->Close();
    return;
  }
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
  EndReading();
  mInner->CloseWithoutCommit();
}

int64_t LZipFile::GetPosition() {
  if (mReading) {
    return mReadPosition;
  }
  return mStream == nullptr ? -1 : static_cast<int64_t>(gztell(mStream));
}

// Reading moves forwards by decompressing and skipping; backwards it starts again from the
// file's start. A position past the end leaves reading at the end.
void LZipFile::SetPosition(int64_t position) {
  if (position < 0 || (!mReading && mStream == nullptr)) {
    TException::SThrow(AFile::sErrorSeek, GetFullPath());
  }
  if (!mReading) {
    if (gzseek(mStream, static_cast<z_off_t>(position), SEEK_SET) < 0) {
      TException::SThrow(AFile::sErrorSeek, GetFullPath());
    }
    return;
  }
  if (position < mReadPosition) {
    mInner->SetPosition(0);
    RestartReading();
  }
  std::vector<char> scratch(KStreamBufferSize);
  while (mReadPosition < position) {
    const auto want = static_cast<int32_t>(
        std::min<int64_t>(position - mReadPosition, static_cast<int64_t>(scratch.size())));
    const int32_t n = ReadDecompressed(scratch.data(), want);
    if (n < 0) {
      TException::SThrow(AFile::sErrorSeek, GetFullPath());
    }
    if (n == 0) {
      return;
    }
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
  const int32_t n =
      mReading && count >= 0 ? ReadDecompressed(static_cast<char*>(buffer), count) : -1;
  if (actual != nullptr) {
    *actual = n > 0 ? n : 0;
    return n >= 0;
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
