// Writing 256 MiB through a file device with the 1 MiB write buffer at gzip levels 0, 6 and 9,
// against the gzip tool compressing the same data at level 6 (`gzip -c -6`), the program a user
// would pick to compress a file.
//
// The data is text of the kind the typed streams write: words, numbers and line ends, fed to the
// device in writes of 4 KiB. The device's figures include its safe save (the temporary sibling
// flushed to disk and renamed), which the gzip tool does not do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/scratch.h"
#include "core/ptr.h"
#include "environment/file.h"

namespace kestrix {
namespace {

constexpr size_t KDataSize = size_t{256} << 20;
constexpr int32_t KBufferSize = 1048576;
constexpr int32_t KWriteSize = 4096;

// A temporary folder for the run, removed at exit.
class TBenchFolder {
public:
  TBenchFolder() : mPath(bench::MakeScratchFolder("gzip")) {}
  ~TBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& Path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
  std::string mPath;
};

TBenchFolder& Folder() {
  static TBenchFolder folder;
  return folder;
}

// Text of words from a vocabulary of 4096 made-up words, numbers, separators and line ends:
// compressible about as well as the documents the framework writes.
const std::string& Data() {
  static const std::string data = [] {
    uint32_t state = 20240601;
    const auto next = [&state] {
      state = state * 1664525 + 1013904223;
      return state >> 8;
    };
    std::string vocabulary[4096];
    for (std::string& word : vocabulary) {
      const uint32_t length = 3 + next() % 8;
      for (uint32_t i = 0; i < length; ++i) {
        word += static_cast<char>('a' + next() % 26);
      }
    }
    std::string text;
    text.reserve(KDataSize + 64);
    while (text.size() < KDataSize) {
      const uint32_t r = next();
      text += vocabulary[r % 4096];
      switch (r >> 12 & 15) {
      case 0:
        text += " = " + std::to_string(next() % 1000000) + ";\r\n";
        break;
      case 1:
        text += ".\r\n";
        break;
      case 2:
        text += ", ";
        break;
      default:
        text += ' ';
      }
    }
    text.resize(KDataSize);
    std::FILE* file = std::fopen((Folder() / "input").c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
      std::abort();
    }
    return text;
  }();
  return data;
}

void BM_WriteBufferLevel(benchmark::State& state) {
  const std::string& data = Data();
  const int32_t level = static_cast<int32_t>(state.range(0));
  int64_t written = 0;
  for (auto _ : state) {
    TPtr<AFile> file = AFile::SCreate();
    file->SetFileDesc(TFileDesc(TDirectory(TString::FromUtf8StdString(Folder().Path() + "/")),
                                TString("device.gz")));
    file->Open(AStreamDevice::KWrite);
    file->AttachWriteBuffer(KBufferSize, level);
    for (size_t i = 0; i < data.size(); i += KWriteSize) {
      file->Write(data.data() + i, KWriteSize);
    }
    file->DetachWriteBuffer();
    written = file->GetSize();
    file->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["output_MiB"] = static_cast<double>(written) / 1048576.0;
}
BENCHMARK(BM_WriteBufferLevel)
    ->Arg(0)
    ->Arg(6)
    ->Arg(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_GzipToolLevel6(benchmark::State& state) {
  const std::string& data = Data();
  const std::string command =
      "gzip -c -6 < '" + Folder() / "input" + "' > '" + Folder() / "tool.gz" + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("gzip failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  std::FILE* file = std::fopen((Folder() / "tool.gz").c_str(), "rb");
  if (file != nullptr) {
    std::fseek(file, 0, SEEK_END);
    state.counters["output_MiB"] = static_cast<double>(std::ftell(file)) / 1048576.0;
    std::fclose(file);
  }
}
BENCHMARK(BM_GzipToolLevel6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
} // namespace kestrix
