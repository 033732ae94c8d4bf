// Reading the process environment for settings that change what the framework reads or writes
// (the options file named by KIVODEBUGOPTIONS, where the debug output goes).
//
//   if (std::optional<std::string> path = platform::GetSecureEnvironment("KIVODEBUGOPTIONS"))
//     ReadFrom(*path);
//
// Values are read with secure_getenv: a set-user-id or set-group-id process sees none of them, so
// the environment of whoever started such a process cannot redirect its files.
// Thread-safety: any thread; like every environment read, not safe against a concurrent setenv.
#pragma once

#include <optional>
#include <string>

namespace kestrix::platform {

// The variable's value; nothing when it is not set (or the process runs with raised rights). An
// empty value is a value.
std::optional<std::string> GetSecureEnvironment(const char* name);

} // namespace kestrix::platform
