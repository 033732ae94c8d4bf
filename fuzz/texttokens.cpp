// Random bytes read as a text document: tokens, values of every base type, skips to the next
// ";" and whole member lines, in an order the input chooses. Damaged input must end in a
// framework exception, never in a crash, a hang or a large allocation.
#include <cstddef>
#include <cstdint>

#include "core/array.h"
#include "core/exception.h"
#include "core/ptr.h"
#include "documents/textstream.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  if (size < 1) {
    return 0;
  }
  const uint8_t mode = data[0];
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data + 1, static_cast<int64_t>(size - 1));
  memory->Open(AStreamDevice::KRead);
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(memory.Get());
  stream->SetEncoding((mode & 1) != 0, (mode >> 1) & 1);
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    for (int32_t step = 0; step < 10000; ++step) {
      switch ((mode >> 2) + step % 7) {
      case 0:
        stream->TakeToken();
        break;
      case 1:
        stream->SkipToSemicolon();
        break;
      case 2: {
        TClassId type;
        TString name;
        stream->ReadMemberHead(type, name);
        break;
      }
      case 3: {
        TArray<int32_t> values;
        stream->ReadCountedInt32Array(values);
        break;
      }
      case 4: {
        TString text;
        stream->ReadString(text);
        TRect32 rect;
        stream->ReadRect(rect);
        break;
      }
      case 5: {
        TArray<uint8_t> bytes;
        stream->ReadCountedUInt8Array(bytes);
        double number = 0;
        stream->ReadDouble(number);
        break;
      }
      default:
        stream->IsNextToken(TString("}"));
        break;
      }
    }
  } catch (const TException&) {
  }
  return 0;
}
