// UUIDs from the platform's random source.
#include "core/uuid.h"

#include "platform/random.h"

namespace kestrix {

TString CreateUuidString() {
  return TString::FromAnsiStdString(platform::NewUuidText());
}

} // namespace kestrix
