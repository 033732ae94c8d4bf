// Random text into the schema description's JSON reader. Besides the sanitizers' checks, it
// stops on a broken invariant: a description read from text writes back to text that reads to
// an equal description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "database/schemajson.h"
#include "fuzz/fuzzsupport.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  const TString text =
      TString::FromUtf8N(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  TPtr<NDbSchema::TSchema> schema;
  try {
    schema = NDbSchema::SchemaFromJson(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!schema) {
    return 0;
  }
  const TPtr<NDbSchema::TSchema> again =
      NDbSchema::SchemaFromJson(NDbSchema::SchemaToJson(*schema));
  Check(again && *again == *schema);
  return 0;
}
