/*
 * Checks how errno values become Win32 error numbers and message texts. Values with a counterpart
 * are mapped one by one, and several may share a number, as EACCES and EPERM do.
 */
#include "platform/errors.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "tests/support/locale.h"

using namespace kestrix::platform;

TEST(Errors, ErrnoValuesMapToTheWin32NumbersCallersTestFor) {
  const struct {
    int errnoValue;
    uint32_t win32;
  } cases[] = {
      {0, kWin32Success},
      {ENOENT, kWin32FileNotFound},
      {ENOTDIR, kWin32PathNotFound},
      {EACCES, kWin32AccessDenied},
      {EPERM, kWin32AccessDenied},
      {EEXIST, kWin32AlreadyExists},
      {ENOSPC, kWin32DiskFull},
      {ETXTBSY, kWin32SharingViolation},
      {EAGAIN, kWin32LockViolation},
      {ENOTEMPTY, 145},
      {EXDEV, 17},
      {ENAMETOOLONG, 206},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(Win32ErrorFromErrno(entry.errnoValue), entry.win32) << entry.errnoValue;
}

TEST(Errors, AnErrnoValueWithoutACounterpartKeepsItsNumber) {
  // The errno number is kept beneath the customer bit, which keeps it apart from the system's own
  // Win32 codes.
  EXPECT_EQ(Win32ErrorFromErrno(EHOSTUNREACH), kWin32CustomerBit | EHOSTUNREACH);
}

TEST(Errors, TextsAreTheSystemsEnglishMessages) {
  // The locale stays in force until the test ends, and the messages must be English all the same.
  const kestrix::test::DecimalCommaLocale locale;
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrorText(EEXIST), "File exists");
}
