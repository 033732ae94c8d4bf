// Opening files whose names come from settings (the options file, trace and leak-report files)
// so that a wrong name can neither block the process nor redirect a write.
//
//   std::string text;
//   if (platform::ReadRegularFile(path, text, 1 << 20) == 0) Parse(text);
//   std::FILE* trace = platform::OpenPrivateStream(path, /*append=*/true);
//
// Every open is non-blocking and accepts regular files only: a FIFO, a device or a folder at the
// path fails with EINVAL (EISDIR for a folder) instead of hanging or reading garbage. Files that
// are created get mode 0600. Results are 0 or an errno value; stream opens return null and set
// errno. Thread-safety: any thread; the functions share no state.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace kestrix::platform {

// Reads the whole regular file into `content`; a file larger than `limit` bytes fails with
// EFBIG. `content` is left empty on failure.
[[nodiscard]] int ReadRegularFile(const std::string& path, std::string& content, size_t limit);

// Why ReadOwnFile refused a regular file it could open.
enum class OwnFileRefusal { None, OtherOwner, WritableByOthers };

// Reads the whole file as ReadRegularFile does, but only when it belongs to the effective user
// and neither its group nor others may write it: settings that change what the program trusts
// are taken from nobody else. The test is made on the opened file, so a link is judged by its
// target. A refused file answers EACCES with the reason in `refusal` (None for every other
// result).
[[nodiscard]] int ReadOwnFile(const std::string& path, std::string& content, size_t limit,
                              OwnFileRefusal& refusal);

// Opens a regular file as a buffered stream with an fopen mode ("r", "w", "a", each optionally
// with "+" and "b"); files are created with mode 0600 and "w" empties the file once it has been
// found to be a regular file. Links are followed.
std::FILE* OpenRegularStream(const std::string& path, const char* mode);

// Opens a regular file for writing through a buffered stream, created with mode 0600 when
// missing. A symbolic link at the path is refused (O_NOFOLLOW, ELOOP). With `append` false an
// existing file is emptied once it has been found to be a regular file; otherwise writes go to
// its end.
std::FILE* OpenPrivateStream(const std::string& path, bool append);

// Appends the bytes to a regular file (created with mode 0600 when missing; links are followed).
// An append that fails part-way (no room, the file-size limit) removes the part it wrote, so that
// the file is left as it was rather than ending in a piece of the bytes. An append that answers 0
// has flushed the file and the folder of `path` to disk: it survives a power cut.
[[nodiscard]] int AppendToRegularFile(const std::string& path, std::string_view bytes);

} // namespace kestrix::platform
