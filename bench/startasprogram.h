// Starts a benchmark process as a program's entry does, once: the platform layer's start-up applies
// the heap's settings, so what is measured allocates as it would in the program.
#pragma once

#include "core/platformstartup.h"

namespace kestrix::bench {

inline void StartAsProgram() {
  static const bool started = (InitPlatformLayer(), true);
  (void)started;
}

} // namespace kestrix::bench
