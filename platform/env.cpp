// The environment through secure_getenv.
#include "platform/env.h"

#include <cstdlib>

namespace kestrix::platform {

std::optional<std::string> GetSecureEnvironment(const char* name) {
  const char* value = secure_getenv(name);
  if (!value)
    return std::nullopt;
  return std::string(value);
}

} // namespace kestrix::platform
