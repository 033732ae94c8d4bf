// MD5 and SHA-1 of a 256 MiB file through `DigestFile` (a file device read in pieces of 8 KiB),
// against md5sum and sha1sum on the same file, the tools a user would pick. The file is written
// once and read once before the runs, so every run reads it from the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "core/ptr.h"
#include "environment/digestfile.h"

namespace kestrix {
namespace {

constexpr size_t KDataSize = size_t{256} << 20;

// A temporary folder for the run with the data file in it, removed at exit.
class TBenchFile {
public:
  TBenchFile() {
    mFolder = bench::MakeScratchFolder("digest");
    std::vector<char> block(1 << 20);
    uint32_t state = 99;
    std::FILE* file = std::fopen(Path().c_str(), "wb");
    for (size_t written = 0; file != nullptr && written < KDataSize; written += block.size()) {
      for (char& byte : block) {
        state = state * 1664525 + 1013904223;
        byte = static_cast<char>(state >> 24);
      }
      std::fwrite(block.data(), 1, block.size(), file);
    }
    if (file == nullptr || std::fclose(file) != 0 ||
        std::system(("cat '" + Path() + "' > /dev/null").c_str()) != 0) {
      std::abort();
    }
  }
  ~TBenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }
  std::string Path() const { return mFolder + "/data"; }
  std::string Folder() const { return mFolder + "/"; }

private:
  std::string mFolder;
};

const TBenchFile& File() {
  static const TBenchFile file;
  return file;
}

void BM_DigestFile(benchmark::State& state) {
  const TFileRange range{
      TFileDesc(TDirectory(TString::FromUtf8StdString(File().Folder())), TString("data")), 0, -1};
  for (auto _ : state) {
    const TPtr<TDigestAlgorithm> algorithm =
        TDigestAlgorithm::SCreate(static_cast<int32_t>(state.range(0)));
    TByteString digest;
    if (!DigestFile(digest, range, *algorithm)) {
      state.SkipWithError("digest failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * KDataSize));
}
BENCHMARK(BM_DigestFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tool(benchmark::State& state) {
  const char* tool = state.range(0) == 0 ? "md5sum" : "sha1sum";
  const std::string command = std::string(tool) + " '" + File().Path() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tool failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * KDataSize));
}
BENCHMARK(BM_Tool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kestrix
