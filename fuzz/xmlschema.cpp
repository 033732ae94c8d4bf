// Random bytes read as a schema file. Damaged input must end in the corrupt-document exception,
// never in a crash or an escaping exception of another kind.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "core/ptr.h"
#include "documents/schema.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data, static_cast<int64_t>(size));
  memory->Open(AStreamDevice::KRead);
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TPtr<ASchema> schema = ASchema::SReadFile(memory.Get());
    for (const TPtr<ACompoundModel>& model : schema->GetClasses()) {
      schema->FindClass(model->GetClass().GetName());
    }
  } catch (const TException&) {
  }
  return 0;
}
