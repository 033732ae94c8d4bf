// The process's transport hooks.
#include "engine/processing/transporthooks.h"

namespace kestrix {

OTransportHooks& OTransportHooks::SGet() {
  static auto* const hooks = new OTransportHooks;
  return *hooks;
}

} // namespace kestrix
