// Descriptor primitives the file devices need beyond platform/files.h: a second descriptor of an
// open file (the gzip device hands one to zlib, which closes it when its stream ends), closing a
// bare descriptor, and the read-only test on a file's mode bits.
//
//   int duplicate = -1;
//   if (platform::DuplicateDescriptor(file.Descriptor(), duplicate) == 0)
//     stream = gzdopen(duplicate, "rb");   // the stream now owns `duplicate`
//
// A duplicate shares the open file description: its position, its status flags and its
// open-file-description locks. Thread-safety: any thread; the functions share no state.
#pragma once

#include <cstdint>

namespace kestrix::platform {

// Makes `duplicate` a new descriptor (close-on-exec) of the same open file as `descriptor`;
// 0 or an errno value (EBADF for a descriptor that is not open).
[[nodiscard]] int DuplicateDescriptor(int descriptor, int& duplicate);
// Closes a descriptor; 0 or the errno of close.
[[nodiscard]] int CloseDescriptor(int descriptor);
// Whether a file with these mode bits (FileStatus::mode) counts as read-only: its owner may not
// write it.
bool IsReadOnlyMode(uint32_t mode);

} // namespace kestrix::platform
