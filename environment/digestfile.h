// Digests of stream devices and files (the algorithms are in core/digest.h).
//
//   TByteString digest;
//   TPtr<TDigestAlgorithm> md5 = TDigestAlgorithm::SCreate(0);
//   DigestFile(digest, TFileRange{file, 0, -1}, *md5);   // the whole file
//
// Thread-safety: one thread at a time for the algorithm and the device; no shared state.
#pragma once

#include <cstdint>

#include "core/digest.h"
#include "environment/directory.h"
#include "environment/streamdevice.h"

namespace kestrix {

// A file and a byte range of it: `length` < 0 means up to the file's end.
struct TFileRange {
  TFileDesc file;
  int64_t start = 0;
  int64_t length = -1;
};

// Feeds `count` bytes read from the device's position, in pieces of at most 4096 bytes. Stops
// early at a read that gives no bytes or fails; returns the number of bytes fed.
int64_t UpdateFromStream(TDigestAlgorithm& algorithm, AStreamDevice& device, int64_t count);
// Feeds the open device's bytes in pieces of 8192 up to its end, then `Final` into `digest`; true.
// A failing read returns false at once and leaves `digest` as it was.
bool DigestDevice(TByteString& digest, AStreamDevice& device, TDigestAlgorithm& algorithm);
// The digest of the file's range (the whole file for start 0 and a negative length), read through
// a file device; opening errors throw `TException` as the file device does.
bool DigestFile(TByteString& digest, const TFileRange& range, TDigestAlgorithm& algorithm);

} // namespace kestrix
