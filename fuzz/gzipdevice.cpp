// Random bytes as a file read through the gzip device, and as data written through the
// compressing write buffer and read back. Besides the sanitizers' checks, it stops on a broken
// invariant: a file without the gzip magic reads back unchanged, reads never report more bytes
// than asked for, and whatever the write buffer compresses at any level decompresses to the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/ptr.h"
#include "environment/file.h"
#include "environment/gzipfile.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

namespace {

using namespace kestrix;

// No decompressed stream is read beyond this, whatever the input claims.
constexpr size_t KMaxOutput = 64 << 20;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The folder of the two files each run writes; removed when the fuzzer exits.
std::string Folder() {
  return fuzz::Folder() + "/";
}

void WriteFile(const std::string& name, const void* data, size_t size) {
  std::FILE* file = std::fopen((Folder() + name).c_str(), "wb");
  Check(file != nullptr);
  Check(size == 0 || std::fwrite(data, 1, size, file) == size);
  Check(std::fclose(file) == 0);
}

TFileDesc Desc(const char* name) {
  return TFileDesc(TDirectory(TString::FromUtf8StdString(Folder())), TString(name));
}

// Everything the gzip device reads from the file, as long as it stays sound, then a few seeks
// and reads at positions taken from the input.
std::string ReadThrough(const char* name, bool& sound, const uint8_t* seeks = nullptr,
                        size_t seekBytes = 0) {
  TPtr<AZipFile> zip = AZipFile::SCreate();
  zip->SetFileDesc(Desc(name));
  zip->Open(AStreamDevice::KRead);
  std::string out;
  std::vector<char> chunk(7919);
  int32_t actual = 0;
  sound = true;
  while (out.size() < KMaxOutput) {
    sound = zip->Read(chunk.data(), static_cast<int32_t>(chunk.size()), &actual);
    Check(actual >= 0 && static_cast<size_t>(actual) <= chunk.size());
    out.append(chunk.data(), static_cast<size_t>(actual));
    if (!sound || actual == 0) {
      break;
    }
  }
  for (size_t i = 0; i + 1 < seekBytes && i < 8; i += 2) {
    const int64_t position = (int64_t{seeks[i]} << 8 | seeks[i + 1]) - 256;
    try {
      zip->SetPosition(position);
      char byte = 0;
      actual = -1;
      zip->Read(&byte, 1, &actual);
      Check(actual == 0 || actual == 1);
    } catch (const TException&) {
    }
  }
  zip->Close();
  return out;
}

void FuzzReading(const uint8_t* data, size_t size) {
  WriteFile("in.gz", data, size);
  bool sound = false;
  const std::string out = ReadThrough("in.gz", sound, data, size);
  if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) {
    Check(sound && out == std::string(reinterpret_cast<const char*>(data), size));
  }
}

void FuzzWriting(const uint8_t* data, size_t size) {
  const int32_t level = size > 0 ? data[0] % 11 - 1 : 6;
  const int32_t capacity = size > 1 ? 1 + data[1] % 64 : 1;
  std::vector<char> block(size + size / 8 + 4096);
  TPtr<ARawMemory> memory = ARawMemory::SCreate();
  memory->SetWritableBlock(block.data(), static_cast<int64_t>(block.size()));
  memory->Open(AStreamDevice::KWrite);
  memory->AttachWriteBuffer(capacity, level);
  for (size_t i = 0; i < size; i += 100) {
    memory->Write(data + i, static_cast<int32_t>(std::min<size_t>(100, size - i)));
  }
  memory->DetachWriteBuffer();
  WriteFile("round.gz", block.data(), static_cast<size_t>(memory->GetPosition()));
  bool sound = false;
  const std::string out = ReadThrough("round.gz", sound);
  Check(sound && out == std::string(reinterpret_cast<const char*>(data), size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  FuzzReading(data, size);
  FuzzWriting(data, size);
  return 0;
}
