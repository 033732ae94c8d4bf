// Test programs that stand on the core start with the heap settings the program's start-up
// applies (core/memory.h), so that a test of many large blocks or a large database runs as it
// runs in the program, not at the heap's defaults.
#include "core/memory.h"

namespace kestrix {
namespace {

const bool kApplied = (ApplyMemorySettings(KProgramMemorySettings), true);

} // namespace
} // namespace kestrix
