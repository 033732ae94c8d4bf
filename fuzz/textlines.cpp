// Random bytes as a text file: read whole through a memory device, decoded (byte-order mark,
// UTF-8) and split into lines, then written back as lines and read again. Besides the sanitizers'
// checks, it stops on a broken invariant: no line holds a line end, there are never more lines
// than units, and lines written with CR LF read back as the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/exception.h"
#include "core/list.h"
#include "core/ptr.h"
#include "environment/filehelpers.h"
#include "environment/memorydevice.h"

namespace {

using namespace kestrix;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool HoldsLineEnd(const TString& line) {
  for (const char16_t unit : line.View()) {
    if (unit == u'\r' || unit == u'\n' || unit == u'\u2028' || unit == u'\u2029') {
      return true;
    }
  }
  return false;
}

std::vector<TString> Lines(const TByteString& bytes) {
  TBaseTypeList<TString> list;
  const TString text = STextFromFileBytes(bytes.Data(), bytes.ByteLength());
  SSplitTextLines(text, list);
  Check(list.Count() <= text.Length());
  std::vector<TString> lines;
  for (const TBaseTypeListNode<TString>* node : list) {
    Check(!HoldsLineEnd(node->Value()));
    lines.push_back(node->Value());
  }
  return lines;
}

TByteString ReadWhole(const void* data, size_t size) {
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetReadOnlyBlock(data, static_cast<int64_t>(size));
  memory->Open(AStreamDevice::KRead);
  TByteString bytes;
  ReadDeviceBytes(bytes, *memory);
  Check(bytes.ByteLength() == static_cast<int32_t>(size));
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  const std::vector<TString> lines = Lines(ReadWhole(data, size));

  TBaseTypeList<TString> list;
  for (const TString& line : lines) {
    list.Append(line);
  }
  std::vector<char> block(size * 3 + lines.size() * 2 + 3 + 16);
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(block.data(), static_cast<int64_t>(block.size()));
  memory->Open(AStreamDevice::KWrite);
  // With the mark, a first line that itself starts with U+FEFF keeps it when read again.
  memory->WriteUtf8Lines(list, true);
  const std::vector<TString> again = Lines(ReadWhole(block.data(), memory->GetPosition()));
  Check(again.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    Check(again[i] == lines[i]);
  }
  return 0;
}
