// The errno -> Win32 map and the English message text of an errno value. Errno values that have
// several Win32 counterparts map to the one the framework's file operations meet most (EEXIST is
// ERROR_ALREADY_EXISTS, as CreateDirectoryW reports it; EAGAIN is a lock conflict, the only place
// where file operations see it).
#include "platform/errors.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace kestrix::platform {
namespace {

struct ErrnoMapping {
  int errnoValue;
  uint32_t win32;
};

constexpr ErrnoMapping kMappings[] = {
    {EPERM, 5},          // ERROR_ACCESS_DENIED
    {ENOENT, 2},         // ERROR_FILE_NOT_FOUND
    {ESRCH, 87},         // ERROR_INVALID_PARAMETER (no such process)
    {EINTR, 995},        // ERROR_OPERATION_ABORTED
    {EIO, 1117},         // ERROR_IO_DEVICE
    {ENXIO, 21},         // ERROR_NOT_READY
    {E2BIG, 87},         // ERROR_INVALID_PARAMETER
    {ENOEXEC, 193},      // ERROR_BAD_EXE_FORMAT
    {EBADF, 6},          // ERROR_INVALID_HANDLE
    {ECHILD, 128},       // ERROR_WAIT_NO_CHILDREN
    {EAGAIN, 33},        // ERROR_LOCK_VIOLATION
    {ENOMEM, 8},         // ERROR_NOT_ENOUGH_MEMORY
    {EACCES, 5},         // ERROR_ACCESS_DENIED
    {EFAULT, 487},       // ERROR_INVALID_ADDRESS
    {EBUSY, 170},        // ERROR_BUSY
    {EEXIST, 183},       // ERROR_ALREADY_EXISTS
    {EXDEV, 17},         // ERROR_NOT_SAME_DEVICE
    {ENODEV, 15},        // ERROR_INVALID_DRIVE
    {ENOTDIR, 3},        // ERROR_PATH_NOT_FOUND
    {EISDIR, 5},         // ERROR_ACCESS_DENIED (a folder opened as a file)
    {EINVAL, 87},        // ERROR_INVALID_PARAMETER
    {ENFILE, 4},         // ERROR_TOO_MANY_OPEN_FILES
    {EMFILE, 4},         // ERROR_TOO_MANY_OPEN_FILES
    {ETXTBSY, 32},       // ERROR_SHARING_VIOLATION
    {EFBIG, 223},        // ERROR_FILE_TOO_LARGE
    {ENOSPC, 112},       // ERROR_DISK_FULL
    {ESPIPE, 132},       // ERROR_SEEK_ON_DEVICE
    {EROFS, 19},         // ERROR_WRITE_PROTECT
    {EMLINK, 1142},      // ERROR_TOO_MANY_LINKS
    {EPIPE, 109},        // ERROR_BROKEN_PIPE
    {EDEADLK, 1131},     // ERROR_POSSIBLE_DEADLOCK
    {ENAMETOOLONG, 206}, // ERROR_FILENAME_EXCED_RANGE
    {ENOLCK, 36},        // ERROR_SHARING_BUFFER_EXCEEDED
    {ENOSYS, 120},       // ERROR_CALL_NOT_IMPLEMENTED
    {ENOTEMPTY, 145},    // ERROR_DIR_NOT_EMPTY
    {ELOOP, 1921},       // ERROR_CANT_RESOLVE_FILENAME
    {ENODATA, 1168},     // ERROR_NOT_FOUND
    {ETIMEDOUT, 1460},   // ERROR_TIMEOUT
    {EOVERFLOW, 534},    // ERROR_ARITHMETIC_OVERFLOW
    {EOPNOTSUPP, 50},    // ERROR_NOT_SUPPORTED
    {EDQUOT, 1295},      // ERROR_DISK_QUOTA_EXCEEDED
    {EOWNERDEAD, 735},   // ERROR_ABANDONED_WAIT_0
    {ECANCELED, 1223},   // ERROR_CANCELLED
};

// A process-wide "C" locale, so that texts do not follow the user's language.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

} // namespace

uint32_t Win32ErrorFromErrno(int errnoValue) {
  if (errnoValue == 0)
    return kWin32Success;
  for (const ErrnoMapping& mapping : kMappings) {
    if (mapping.errnoValue == errnoValue)
      return mapping.win32;
  }
  return kWin32CustomerBit | static_cast<uint32_t>(errnoValue);
}

std::string ErrorText(int errnoValue) {
  const locale_t locale = CLocale();
  std::string text = locale ? strerror_l(errnoValue, locale) : std::strerror(errnoValue);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

} // namespace kestrix::platform
