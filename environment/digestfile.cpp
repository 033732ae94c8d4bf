// Digests of stream devices and files.
#include "environment/digestfile.h"

#include <algorithm>
#include <vector>

#include "core/ptr.h"
#include "environment/file.h"
#include "environment/substream.h"

namespace kestrix {

// Feeds bytes from a stream device into a digest algorithm in bounded pieces. DigestFile opens a
// file, or a window onto part of it, and hands the device to DigestDevice, which reads to the end
// and finishes the digest. UpdateFromStream leaves finishing to its caller, who can therefore feed
// several stretches into one digest.
int64_t UpdateFromStream(TDigestAlgorithm& algorithm, AStreamDevice& device, int64_t count) {
  char piece[4096];
  int64_t fed = 0;
  while (fed < count) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(sizeof piece, count - fed));
    int32_t got = 0;
    if (!device.Read(piece, want, &got) || got <= 0) {
      break;
    }
    algorithm.Update(piece, got);
    fed += got;
  }
  return fed;
}

bool DigestDevice(TByteString& digest, AStreamDevice& device, TDigestAlgorithm& algorithm) {
  std::vector<char> piece(8192);
  for (;;) {
    int32_t got = 0;
    if (!device.Read(piece.data(), static_cast<int32_t>(piece.size()), &got)) {
      return false;
    }
    // A successful read without bytes marks the end; Final runs after it, so a failed read never
    // yields the digest of partial data.
    if (got <= 0) {
      break;
    }
    algorithm.Update(piece.data(), got);
  }
  algorithm.Final(digest);
  return true;
}

bool DigestFile(TByteString& digest, const TFileRange& range, TDigestAlgorithm& algorithm) {
  const TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(range.file);
  TPtr<AStreamDevice> device = file.Get();
  if (range.start > 0 || range.length > 0) {
    // With start 100 and length -1, a 250-byte file gives 150; a start beyond the end gives 0.
    const int64_t length = range.length >= 0
                               ? range.length
                               : std::max<int64_t>(0, file->GetSizeByStat() - range.start);
    const TPtr<ASubStreamDevice> region = new ASubStreamDevice;
    region->SetSource(file.Get(), std::max<int64_t>(0, range.start), length);
    device = region.Get();
  }
  device->Open(AStreamDevice::KRead);
  const bool result = DigestDevice(digest, *device, algorithm);
  device->Close();
  return result;
}

} // namespace kestrix
