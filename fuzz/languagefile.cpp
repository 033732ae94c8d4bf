// Random bytes read as a language file, into the texts and into the key lines, and the texts then
// looked up and written again. Damaged input must end in a framework exception, never in a crash,
// a hang or a large allocation.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "core/ptr.h"
#include "documents/languagefile.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

namespace {

kestrix::TPtr<kestrix::AStreamDevice> Input(const uint8_t* data, size_t size) {
  using namespace kestrix;
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data, static_cast<int64_t>(size));
  memory->Open(AStreamDevice::KRead);
  return TPtr<AStreamDevice>(memory.Get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  TExceptionModeScope quiet(KExceptionLogNothing);
  TPtr<LLanguageFileLineData> lines = LLanguageFileLineData::SNew();
  try {
    ALanguageFileData::SRead(*lines, Input(data, size).Get(), nullptr);
  } catch (const TException&) {
  }
  TPtr<ALanguageFileData> texts = ALanguageFileData::SNew();
  try {
    TString header;
    ALanguageFileData::SRead(*texts, Input(data, size).Get(), &header);
  } catch (const TException&) {
  }
  for (const AClassTextData* item : texts->GetClasses()) {
    for (const auto& [key, text] : item->GetTextPairs()) {
      TString found;
      static_cast<void>(texts->Lookup(item->GetName(), key, found));
      static_cast<void>(lines->GetLine(item->GetName(), key));
    }
  }
  TPtr<ARawMemory> output(ARawMemory::SCreate());
  output->Open(AStreamDevice::KReadWrite);
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(output.Get());
  stream->SetEncoding(false, 0);
  try {
    texts->Write(*stream);
  } catch (const TException&) {
  }
  return 0;
}
