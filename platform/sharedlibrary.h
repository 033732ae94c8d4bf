// Shared libraries loaded on demand: a library that only some paths of the program need is
// loaded the first time one of them runs, so that the program starts without it.
//
//   void* const library = platform::OpenSharedLibrary("libdw.so.1");
//   decltype(&dwfl_begin) begin = nullptr;
//   if (library && platform::BindFunction(library, "dwfl_begin", begin)) begin(&callbacks);
//
// A library is never closed: its functions stay valid until the process ends. Thread-safety: any
// thread (the system's loader takes its own lock).
#pragma once

namespace kestrix::platform {

// The library of the name (a file name searched as the system searches shared libraries, or a
// path), loaded with every symbol bound now and kept private to the caller; null when it cannot
// be loaded.
void* OpenSharedLibrary(const char* name);
// The address of the named symbol of a library of OpenSharedLibrary; null when it has none.
void* FindSharedLibrarySymbol(void* library, const char* name);

// Sets `function` to the library's function of the name; false (and null) when it has none.
template <typename TFunction>
bool BindFunction(void* library, const char* name, TFunction& function) {
  function = reinterpret_cast<TFunction>(FindSharedLibrarySymbol(library, name));
  return function != nullptr;
}

} // namespace kestrix::platform
