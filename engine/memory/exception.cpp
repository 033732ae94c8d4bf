// The engine exception's throw helper.
#include "engine/memory/exception.h"

namespace kestrix {

void OThrowEngineError(const char* text) {
  throw LOException(text);
}

} // namespace kestrix
