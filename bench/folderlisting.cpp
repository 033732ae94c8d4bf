// Listing a tree of 100,000 entries (100 folders of 1,000 files, names with numbers in them),
// each entry with its size and modification time:
// - the recursive folder listing (sorted per folder, typed, kept as a list of entries);
// - std::filesystem::recursive_directory_iterator with a stat of each entry, the peer a C++
//   user would pick;
// - find -printf '%f %s %T@\n' to /dev/null, which lists without sorting (a process start
//   included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/scratch.h"
#include "environment/directory.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string MakeTree() {
  const std::string path = kestrix::bench::MakeScratchFolder("listing");
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = path + "/Folder " + std::to_string(f);
    std::filesystem::create_directory(folder);
    for (int i = 0; i < kFilesPerFolder; ++i)
      std::ofstream(folder + "/Take " + std::to_string(i) + (i % 2 ? ".wav" : ".txt")) << i;
  }
  return path;
}

void RemoveTree();

// The tree, made on first use in the temporary folder and removed at exit. The removal is
// registered after the path is constructed, so it runs before the path's destructor.
const std::string& Tree() {
  static const std::string root = MakeTree();
  static const bool removedAtExit = std::atexit(RemoveTree) == 0;
  (void)removedAtExit;
  return root;
}

void RemoveTree() {
  std::error_code ignored;
  std::filesystem::remove_all(Tree(), ignored);
}

void BM_ListEntries(benchmark::State& state) {
  const kestrix::TDirectory folder(kestrix::TextFromOsPath(Tree()));
  for (auto _ : state) {
    kestrix::TBaseTypeList<kestrix::TAttrFileDesc> list;
    kestrix::TDirectory::ListEntries(folder, list, kestrix::KAllFileTypes, 0, false, false, true,
                                     kestrix::SAcceptAllEntries());
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_ListEntries)->Unit(benchmark::kMillisecond);

void BM_RecursiveDirectoryIterator(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    int64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      struct stat status {};
      stat(entry.path().c_str(), &status);
      total += status.st_size + status.st_mtime;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_RecursiveDirectoryIterator)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  const std::string command = "find '" + Tree() + "' -printf '%f %s %T@\\n' > /dev/null";
  for (auto _ : state)
    benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

} // namespace
