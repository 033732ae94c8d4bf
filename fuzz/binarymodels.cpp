// Random bytes read as the binary form: a models section, then one stored value of every model's
// class skipped by the models, then values of every base type. Damaged input must end in a
// framework exception, never in a crash, unbounded recursion or a large allocation.
#include <cstddef>
#include <cstdint>

#include "core/array.h"
#include "core/exception.h"
#include "core/ptr.h"
#include "documents/binstream.h"
#include "documents/compound.h"
#include "documents/model.h"
#include "documents/storedmodels.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  if (size < 1) {
    return 0;
  }
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data + 1, static_cast<int64_t>(size - 1));
  memory->Open(AStreamDevice::KRead);
  TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(memory.Get());
  stream->SetByteOrderFlag(data[0] & 1);
  stream->SetFormatVersion(1 + ((data[0] >> 1) & 3));
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TCompoundModelMap models;
    ReadModels(*stream, models);
    for (const auto& entry : models) {
      ACompound::SkipValueOfClass(*stream, entry.second->GetClass(), models);
    }
    for (int32_t id = 16; id <= 80; ++id) {
      const TClassId type = TClassId::SBaseType(id);
      if (type.GetName().IsEmpty()) {
        continue;
      }
      alignas(16) unsigned char scratch[64] = {};
      switch (id) {
      case KTypeString: {
        TString text;
        stream->ReadValue(&text, type);
        break;
      }
      case KTypeClassId: {
        TClassId value;
        stream->ReadValue(&value, type);
        break;
      }
      default:
        if (id >= KTypeArray8) {
          TArray<uint8_t> values;
          stream->ReadValue(&values, type);
        } else {
          stream->ReadValue(scratch, type);
        }
        break;
      }
    }
  } catch (const TException&) {
  }
  return 0;
}
