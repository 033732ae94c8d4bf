// The engine exception's throw helper.
#include "engine/exception.h"

namespace kestrix {

void OThrowEngineError(const char* text) {
  throw LOException(text);
}

} // namespace kestrix
