// Error numbers for texts that carry Windows error numbers.
//
// The framework's error texts ("failed with error $1: ($2)", "CreateDir ... failed with error
// code: $3") and its callers' tests on specific codes (file not found, already exists, disk full,
// sharing violation) use the Win32 numbering. Platform calls report errno values; this is the one
// map from those to Win32 numbers, and the one source of the message text for an errno value.
//
//   const int error = platform::MakeFolder(path);
//   log.Line(Win32ErrorFromErrno(error), ErrorText(error));  // 183, "File exists"
//
// Pure functions of their argument: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix::platform {

// Win32 numbers that callers test for by name.
inline constexpr uint32_t kWin32Success = 0;
inline constexpr uint32_t kWin32FileNotFound = 2;
inline constexpr uint32_t kWin32PathNotFound = 3;
inline constexpr uint32_t kWin32AccessDenied = 5;
inline constexpr uint32_t kWin32SharingViolation = 32;
inline constexpr uint32_t kWin32LockViolation = 33;
inline constexpr uint32_t kWin32DiskFull = 112;
inline constexpr uint32_t kWin32AlreadyExists = 183;
// Bit 29 marks numbers that are not Win32's own: an errno value without a Win32 counterpart is
// reported as this bit plus the errno value, so that the original number can still be read.
inline constexpr uint32_t kWin32CustomerBit = 0x20000000;

// The Win32 error number for an errno value (0 gives 0).
uint32_t Win32ErrorFromErrno(int errnoValue);
// The system's English message text for an errno value, without a final line end.
std::string ErrorText(int errnoValue);

} // namespace kestrix::platform
