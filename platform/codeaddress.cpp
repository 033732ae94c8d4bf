// The executable's code range from the symbols the GNU linker defines for every executable.
#include "platform/codeaddress.h"

#include <cstdint>

extern "C" {
extern const char __executable_start[];
extern const char etext[];
}

namespace kestrix::platform {

bool IsExecutableCodeAddress(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  return value >= reinterpret_cast<uintptr_t>(__executable_start) &&
         value < reinterpret_cast<uintptr_t>(etext);
}

} // namespace kestrix::platform
