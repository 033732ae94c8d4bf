// Shared libraries through the system's dynamic loader.
#include "platform/sharedlibrary.h"

#include <dlfcn.h>

namespace kestrix::platform {

void* OpenSharedLibrary(const char* name) {
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* FindSharedLibrarySymbol(void* library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

} // namespace kestrix::platform
