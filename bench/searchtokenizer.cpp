// Indexing 100,000 file names into a full-text table with prefix indexes of 2, 4 and 6 characters,
// split by the library's tokenizer against the same table split by SQLite's "simple" tokenizer.
// Ours emits the pieces of camel-case and letter/digit names besides the whole words, so it writes
// more tokens; the goal is to stay within 1.5 times the time of "simple".
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/statement.h"
#include "library/searchtokenizer.h"

namespace kestrix {
namespace {

constexpr int KNames = 100000;

// File names as a sample library holds them: camel case, numbers, separators and extensions.
const std::vector<TString>& Names() {
  static const std::vector<TString> names = [] {
    const char* const words[] = {"Kick", "Snare", "HiHat", "Bass",  "Pad", "Lead",  "Vox", "Perc",
                                 "Clap", "Tom",   "Ride",  "Crash", "Sub", "Pluck", "Arp", "Chord"};
    const char* const styles[] = {"House", "Techno", "DnB", "HipHop", "Ambient", "Dub"};
    const char* const extensions[] = {".wav", ".aif", ".kvs", ".kdv", ".flac"};
    std::mt19937 random(7);
    std::vector<TString> list;
    for (int i = 0; i < KNames; ++i) {
      std::string name = std::string(styles[random() % 6]) + words[random() % 16] +
                         std::to_string(random() % 200) + "_" + words[random() % 16] + " " +
                         std::to_string(80 + random() % 100) + "bpm" + extensions[random() % 5];
      list.push_back(TString(name.c_str()));
    }
    return list;
  }();
  return names;
}

void IndexNames(benchmark::State& state, const char* tokenizer) {
  TPtr<IDatabase> db = SNewDatabase();
  db->SetInMemory();
  db->Open();
  db->RegisterTokenizer(TString("KestrixTokenizer"), &SSearchTokenizerModule());
  const std::string create = std::string("CREATE VIRTUAL TABLE search USING fts4 (sys, tags, "
                                         "tokenize=") +
                             tokenizer + ", prefix=\"2,4,6\")";
  const std::vector<TString>& names = Names();
  const TString noTags;
  for (auto _ : state) {
    db->Execute(create.c_str());
    db->BeginTransaction(true);
    {
      TScopedDbStatement insert(db->Prepare("INSERT INTO search (sys, tags) VALUES (:sys, :tags)"));
      for (const TString& name : names) {
        insert->BindText(":sys", name).BindText(":tags", noTags);
        insert->Execute();
      }
    }
    db->Commit();
    state.PauseTiming();
    db->Execute("DROP TABLE search");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * KNames);
}

void BM_IndexNamesKestrixTokenizer(benchmark::State& state) {
  IndexNames(state, "KestrixTokenizer");
}
void BM_IndexNamesSimpleTokenizer(benchmark::State& state) {
  IndexNames(state, "simple");
}

BENCHMARK(BM_IndexNamesKestrixTokenizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexNamesSimpleTokenizer)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kestrix
