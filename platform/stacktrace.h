// The calling thread's stack as code addresses, and readable frames for them.
//
//   void* frames[32];
//   const int count = platform::CaptureStackAddresses(frames, 32, 0);
//   for (const platform::StackFrame& frame : platform::DescribeStack(frames, count))
//     Print(frame.symbol, frame.offset, frame.file, frame.line);
//
// Frames are described from the modules' own files through the DWARF reader (libdw): the function
// from the full symbol table (internal functions included), the source file and line from the
// debugging information when the module has it. C++ names are demangled.
// Thread-safety: any thread. CaptureStackAddresses loads and allocates nothing, so a crash handler
// may call it; describing frames reads files and allocates, so it runs after the capture, outside
// any signal handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::platform {

// One described code address.
struct StackFrame {
  const void* address = nullptr;
  // The demangled name of the function holding the address; empty when unknown.
  std::string symbol;
  // Bytes from the function's start to the address; 0 when the function is unknown.
  uintptr_t offset = 0;
  // The path of the executable or shared library holding the address; empty when unknown.
  std::string module;
  // The source file of the address and its line; empty and 0 without debugging information.
  std::string file;
  int32_t line = 0;
};

// Stores the return addresses of the caller's stack, the caller's own frame first, after passing
// over `skip` frames; at most `capacity` addresses. When fewer than `capacity` are stored a null
// address follows them. Returns the number stored.
int CaptureStackAddresses(void** addresses, int capacity, int skip);
// The frame of one code address (a program-counter value, looked up as it is).
StackFrame DescribeAddress(const void* address);
// The frames of captured return addresses, up to `count` or the first null; each is looked up one
// byte before the address so that a call at the very end of a function names that function and
// the line of the call.
std::vector<StackFrame> DescribeStack(void* const* addresses, int count);
// The readable form of a mangled C++ name; the name itself when it is not one.
std::string DemangleSymbol(const char* name);

} // namespace kestrix::platform
