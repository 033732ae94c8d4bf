// Folder values and the file-type table, one million operations per iteration:
// - type lookups by file name through the precomputed extension map, against a scan of the table
//   in row order (what the lookup does by definition) and against a std::unordered_map from
//   extension to row, the peer a C++ user would pick;
// - canonicalisations of folder texts (half already canonical, half with "..", "." and doubled
//   separators), against std::filesystem::path::lexically_normal on the same texts as UTF-8.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "environment/directory.h"
#include "environment/filetype.h"

namespace {

using kestrix::TDirectory;
using kestrix::TString;

// One iteration of a million operations makes the reported milliseconds read directly as
// nanoseconds per operation: 5 ms is 5 ns each. It is a multiple of 16 and of 8, so each name is
// used 62,500 times and each folder 125,000 times per iteration.
constexpr int kOperations = 1000000;

// Must keep exactly 16 entries, because the loops pick one with i & 15; a longer list would leave
// entries unused and a shorter one would be read past its end.
const char16_t* const kNames[] = {
    u"Kick 01.wav",     u"Loop.AIF",       u"Song Final.kvs", u"Preset.kdv",
    u"notes.txt",       u"README",         u"cover.JPG",      u"Bass.flac",
    u"Pad.aupreset",    u"archive.tar.gz", u"a.b.c.d.mp3",    u"Strings.nki",
    u"clip.unknownext", u"Project.kvp",    u"Groove.kgr",     u"video.m4v",
};

// Must keep exactly 8 entries for the i & 7 below. Canonical and non-canonical texts alternate, so
// changing the mix shifts what both folder benchmarks measure.
const char16_t* const kFolders[] = {
    u"/home/ann/Music/Kestrix/User Library/Samples/",
    u"/home/ann/Music/Kestrix/User Library/Samples/../Presets/./Audio Effects//",
    u"/usr/share/kestrix/Resources/Python/",
    u"/mnt/data//projects/2024/../2025/Live Set Project/Samples/Recorded/",
    u"/",
    u"/tmp/a/b/c/../../d/",
    u"/media/ann/USB STICK/Kestrix Packs/Drum Essentials/",
    u"relative/path/../to/folder",
};

// Called before the timed loops, so that building the strings is not counted.
std::vector<TString> Texts(const char16_t* const* begin, const char16_t* const* end) {
  std::vector<TString> texts;
  for (auto it = begin; it != end; ++it)
    texts.emplace_back(*it);
  return texts;
}

void BM_SFileTypeOfName(benchmark::State& state) {
  const std::vector<TString> names = Texts(std::begin(kNames), std::end(kNames));
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i)
      benchmark::DoNotOptimize(kestrix::SFileTypeOfName(names[i & 15]));
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_SFileTypeOfName)->Unit(benchmark::kMillisecond);

// The lowered ASCII extension of a name, or "" when it has none the table could hold.
std::string LoweredExtension(const TString& name) {
  const std::u16string_view view = name.View();
  const size_t dot = view.rfind(u'.');
  // The npos test has to come first: for "README" the subtraction wraps round to 6, which passes
  // the length limit, and substr(npos + 1) would then return the whole name as its extension.
  // "clip.unknownext" has 10 units after the dot and gives "".
  if (dot == std::u16string_view::npos || view.size() - dot - 1 > 8)
    return {};
  std::string extension;
  for (const char16_t unit : view.substr(dot + 1)) {
    if (unit > 127)
      return {};
    extension += static_cast<char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit);
  }
  return extension;
}

void BM_TableScanByName(benchmark::State& state) {
  const std::vector<TString> names = Texts(std::begin(kNames), std::end(kNames));
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      // Extracted inside the timed loop, here and in the map benchmark, since the lookup they are
      // compared with also starts from the whole file name.
      const std::string extension = LoweredExtension(names[i & 15]);
      int32_t found = 0;
      // Row 0 stands for no match, so the scan starts at 1. The break below leaves only the inner
      // loop; found == 0 ends this one at the first matching row.
      for (int32_t row = 1; row < kestrix::KFileTypeRowCount && found == 0 && !extension.empty();
           ++row) {
        for (int32_t index = 0; index < 2; ++index) {
          const char* ext = kestrix::SFileTypeExtensionText(row, index);
          // An empty text marks an unused slot; ext + 1 skips the leading character, as
          // LoweredExtension returns the text after the dot.
          if (ext[0] != 0 && std::strcmp(ext + 1, extension.c_str()) == 0) {
            found = row;
            break;
          }
        }
      }
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_TableScanByName)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapByName(benchmark::State& state) {
  std::unordered_map<std::string, int32_t> rows;
  // Filled from the last row to the first, so that an extension listed in several rows ends up
  // with the lowest one, the row the scan finds first.
  for (int32_t row = kestrix::KFileTypeRowCount - 1; row >= 1; --row) {
    for (int32_t index = 0; index < 2; ++index) {
      const char* ext = kestrix::SFileTypeExtensionText(row, index);
      if (ext[0] != 0)
        rows[ext + 1] = row;
    }
  }
  const std::vector<TString> names = Texts(std::begin(kNames), std::end(kNames));
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      const auto it = rows.find(LoweredExtension(names[i & 15]));
      benchmark::DoNotOptimize(it == rows.end() ? 0 : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_UnorderedMapByName)->Unit(benchmark::kMillisecond);

void BM_TDirectoryCanonical(benchmark::State& state) {
  const std::vector<TString> texts = Texts(std::begin(kFolders), std::end(kFolders));
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      // Constructed anew for every operation, so its construction and destruction are both timed.
      const TDirectory folder(texts[i & 7]);
      benchmark::DoNotOptimize(folder.IsValid());
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_TDirectoryCanonical)->Unit(benchmark::kMillisecond);

void BM_FilesystemLexicallyNormal(benchmark::State& state) {
  // Converted to UTF-8 paths ahead of the loop, which leaves only the normalisation and its
  // result's allocation to be timed.
  std::vector<std::filesystem::path> paths;
  for (const char16_t* text : kFolders)
    paths.emplace_back(TString(text).ToUtf8StdString());
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      const std::filesystem::path normal = paths[i & 7].lexically_normal();
      benchmark::DoNotOptimize(normal.native().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_FilesystemLexicallyNormal)->Unit(benchmark::kMillisecond);

} // namespace
