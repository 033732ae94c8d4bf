// File helpers: whole-file reads and writes through a file device in one call, content comparison,
// gzip compression of a file, and the path text of diagnostics.
//
// Text on disk is UTF-8, optionally with the byte-order mark EF BB BF; lines are written with
// CR LF and read at CR LF, CR, LF, U+2028 and U+2029. Writes use the file device's safe save
// (environment/file.h): a failure leaves the old file as it was.
//
//   TBaseTypeList<TString> lines;
//   SReadTextLinesFile(lines, TFileDesc(folder, TString(u"DebugKeys")), true);  // DebugKeys.txt
//   lines.Append(TString(u"new key"));
//   SWriteTextLinesFile(lines, TFileDesc(folder, TString(u"DebugKeys")), true);
//
// Failures are `TException`s: the file device's texts (chiefly "sErrorCantOpen") and the "AFile"
// texts "sErrorFileTooLarge", "sErrorCompression" and "sErrorCheckSum" with the path as $1.
// Thread-safety: every call opens its own devices; any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "core/encoding.h"
#include "core/list.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/streamdevice.h"

namespace kestrix {

// --- Text ----------------------------------------------------------------------------------------

// Reads the whole file as UTF-8 text; a leading mark is skipped (only when more than 2 bytes were
// read); the text ends at a 0 byte.
void SReadTextFile(TString& text, const TFileDesc& file);
// The same, as a result.
TString SReadTextFile(const TFileDesc& file);
// Reads the file's lines (see `SSplitTextLines`); `lines` is emptied first. With `asTextFile` the
// name gets the text type's ".txt" unless it has it.
void SReadTextLinesFile(TBaseTypeList<TString>& lines, const TFileDesc& file, bool asTextFile);
// Writes the text as UTF-8, after the mark and with the text type's ".txt" when `asTextFile`; no
// line end is added.
void SWriteTextFile(const TString& text, const TFileDesc& file, bool asTextFile);
// Writes each line followed by CR LF, after the mark and with ".txt" when `asTextFile`.
void SWriteTextLinesFile(const TBaseTypeList<TString>& lines, const TFileDesc& file,
                         bool asTextFile);

// The text of a text file's bytes: a leading mark skipped when more than 2 bytes are given, the
// rest decoded as UTF-8 up to the first 0.
TString STextFromFileBytes(const char* bytes, int32_t count);
// Appends the lines of the text to `lines`: a line ends at CR LF, CR, LF, U+2028 or U+2029
// (LF CR is two ends); a final line end adds no empty line, an empty text no line.
void SSplitTextLines(const TString& text, TBaseTypeList<TString>& lines);

// --- Bytes ---------------------------------------------------------------------------------------

// Reads the whole device (its `GetSize` bytes) into `bytes`; nothing changes for a size below 1;
// over 2147483647 bytes throws "sErrorFileTooLarge". A failed read leaves `bytes` empty.
void ReadDeviceBytes(TByteString& bytes, AStreamDevice& device);
// Reads the whole file into `bytes` as `ReadDeviceBytes` does.
void SReadFileBytes(TByteString& bytes, const TFileDesc& file);

// --- Whole-file runner ---------------------------------------------------------------------------

// Makes a file device for `file`, sets its type (modes 1 and 2: `type` when `setType`, else 0),
// opens it in `mode`, runs `action` on it and closes it (committing a write). When the action or
// the close throws, the device is dropped without committing: the target keeps its old contents.
void SWithFileDevice(const TFileDesc& file, int32_t mode,
                     const std::function<void(AStreamDevice&)>& action, int32_t type = 0,
                     bool setType = false);

// --- Comparison and checks -----------------------------------------------------------------------

// Whether the two files have the same size and bytes. A read that fails answers false.
bool SFilesHaveSameContent(const TFileDesc& a, const TFileDesc& b);
// Whether a and b differ by at most 1.
bool NearlyEqual(int32_t a, int32_t b);

// --- Compression ---------------------------------------------------------------------------------

// Writes a gzip-compressed copy of `source` (level 0..9) to `target`. Any failure throws
// "sErrorCompression" (with the path of the file at fault) and leaves `target` as it was.
void SGzipFile(const TFileDesc& source, const TFileDesc& target, int32_t level);
// Writes the decompressed contents of `source` to `target` (a file that is not compressed is
// copied as it is). A corrupt or truncated source or any other failure throws
// "sErrorCompression" and leaves `target` as it was.
void SGunzipFile(const TFileDesc& source, const TFileDesc& target);

// --- Diagnostics ---------------------------------------------------------------------------------

// The full path of the file, or "<invalid>" when its folder is invalid or the path cannot be
// made; nothing is logged.
TString PathStringOrInvalid(const TFileDesc& file);

// Tells the desktop that file-type associations changed. On Linux there is no shell cache of
// associations to refresh (desktop environments watch their own files), so it does nothing.
void NotifyShellOfAssociationChange();

} // namespace kestrix
