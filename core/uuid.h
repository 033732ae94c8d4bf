// New random UUIDs as text, for identifiers that must not repeat across machines (the usage
// reports' anonymous id).
//
//   const TString id = CreateUuidString();   // "1b4e28ba-2fa1-4d2e-a6b1-0c5e6e4f8a3d"
//
// A UUID is version 4 (122 random bits from the kernel's generator, RFC 4122 variant), written as
// 36 lower-case characters in the groups 8-4-4-4-12.
// Thread-safety: any thread; nothing is kept between calls.
#pragma once

#include "core/string.h"

namespace kestrix {

// The text of a new version-4 UUID; the empty string when no random bytes can be had.
TString CreateUuidString();

} // namespace kestrix
