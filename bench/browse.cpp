// Latency of the content browser's queries on generated libraries of 100,000 and 1,000,000 files:
// the children of a folder (a pack of 1% of the library, and the library place itself) and all
// results of a search, each searching for words of 3 to 6 characters that the file names hold.
// Every query runs through its label component and, as the reference, as the same statement
// stepped through the raw SQLite C API on the same connection (the form driven from the matches or
// the other, chosen by the component's own counts; masks set the same way, rows read into plain
// values). Counters: p50 and p99 of the query in milliseconds, rows per query.
//
// A library: the place "Core Library" (kind 0) holding 30 device folders and 100 packs of 100
// folders, the files spread evenly over those folders; each name is three words of a vocabulary
// of 3,000, a fifth of the files are device presets naming a device. The library is written
// straight into the schema in one transaction and kept in /tmp for later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "bench/startasprogram.h"
#include "core/log.h"
#include "database/sqlitedatabase.h"
#include "library/browsesql.h"
#include "library/filedatabase.h"
#include "library/filedatabasemaskscope.h"
#include "library/labelsql.h"

namespace {

using namespace kestrix;

constexpr int32_t kPacks = 100;
constexpr int32_t kFoldersPerPack = 100;
constexpr int32_t kDevices = 30;
constexpr int32_t kWords = 3000;
constexpr int32_t kSearches = 64;
constexpr int32_t KFewMatches = TFileDatabase::KFewSearchMatches;

// A pronounceable word of three to eight letters.
std::string MakeWord(std::mt19937& random) {
  static const char consonants[] = "bcdfghjklmnprstvwz";
  static const char vowels[] = "aeiou";
  const int32_t length = 3 + static_cast<int32_t>(random() % 6);
  std::string word;
  for (int32_t i = 0; i < length; ++i)
    word += i % 2 == 0 ? consonants[random() % 18] : vowels[random() % 5];
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

struct TLibrary {
  TPtr<TFileDatabase> db;
  int32_t placeId = 1;
  int32_t packId = 0;
  std::vector<std::string> searches;
};

class TInserter {
public:
  TInserter(sqlite3* handle, const char* sql) {
    sqlite3_prepare_v2(handle, sql, -1, &mStatement, nullptr);
  }
  ~TInserter() { sqlite3_finalize(mStatement); }
  TInserter& Int(int32_t index, int64_t value) {
    sqlite3_bind_int64(mStatement, index, value);
    return *this;
  }
  TInserter& Text(int32_t index, const std::string& value) {
    sqlite3_bind_text(mStatement, index, value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  void Run() {
    sqlite3_step(mStatement);
    sqlite3_reset(mStatement);
  }

private:
  sqlite3_stmt* mStatement = nullptr;
};

sqlite3* HandleOf(TFileDatabase& db) {
  return static_cast<TDatabase*>(db.GetDatabase())->Handle();
}

// Writes the library's rows: files, ancestry, places, interned values, metadata references and
// the full-text rows.
class TGenerator {
public:
  explicit TGenerator(TFileDatabase& db)
      : mDb(db), mFiles(HandleOf(db), "INSERT INTO files (file_id, parent_id, file_type, mod_date,"
                                      " file_size, aggr_id, name, place_id, flags) VALUES"
                                      " (?1, ?2, ?3, 0, 1000, ?1, ?4, 1, 3)"),
        mSearch(HandleOf(db),
                "INSERT INTO search_aggregation (rowid, sys, tags) VALUES (?, ?, '')"),
        mAncestors(HandleOf(db), "INSERT INTO ancestors (file_id, ancestor_id) VALUES (?, ?)"),
        mMetadata(HandleOf(db),
                  "INSERT INTO metadata (file_id, key_id, value_id) VALUES (?, ?, ?)"),
        mValues(HandleOf(db), "INSERT INTO metadata_values (id, value) VALUES (?, ?)") {}

  // A row below the chain of ancestors (nearest last), with its metadata; returns its id.
  int32_t Add(const std::vector<int32_t>& ancestors, const std::string& name, int32_t fileType,
              const std::vector<std::pair<const char*, std::string>>& metadata = {}) {
    const int32_t id = ++mLastId;
    mFiles.Int(1, id).Int(2, ancestors.empty() ? 0 : ancestors.back());
    mFiles.Int(3, SFileTypeCode(fileType)).Text(4, name).Run();
    for (const int32_t ancestor : ancestors)
      mAncestors.Int(1, id).Int(2, ancestor).Run();
    std::string sys = name + " " + SFileTypeShortName(fileType);
    for (const auto& [key, value] : metadata) {
      mMetadata.Int(1, id).Int(2, mDb.GetMetadataComponent().GetKeyId(TString(key)));
      mMetadata.Int(3, ValueId(value)).Run();
      if (std::string(key) == "type" || std::string(key) == "device-type")
        sys += " " + value;
    }
    mSearch.Int(1, id).Text(2, sys).Run();
    return id;
  }

private:
  int32_t ValueId(const std::string& value) {
    const auto found = mValueIds.find(value);
    if (found != mValueIds.end())
      return found->second;
    const int32_t id = static_cast<int32_t>(mValueIds.size()) + 1;
    mValues.Int(1, id).Text(2, value).Run();
    mValueIds[value] = id;
    return id;
  }

  TFileDatabase& mDb;
  TInserter mFiles;
  TInserter mSearch;
  TInserter mAncestors;
  TInserter mMetadata;
  TInserter mValues;
  std::map<std::string, int32_t> mValueIds;
  int32_t mLastId = 0;
};

// The transaction of the ingest: through the library (whose connection checkpoints a long log
// when the transaction ends) or, with `direct`, begun and committed on the SQLite handle itself,
// which leaves the whole ingest in the log.
class TIngestTransaction {
public:
  TIngestTransaction(TFileDatabase& db, bool direct) : mDb(db), mDirect(direct) {
    if (mDirect)
      sqlite3_exec(HandleOf(db), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    else
      mScope.emplace(&db);
  }
  void Commit() {
    if (mDirect)
      sqlite3_exec(HandleOf(mDb), "COMMIT", nullptr, nullptr, nullptr);
    else
      mScope->Commit();
  }

private:
  TFileDatabase& mDb;
  bool mDirect;
  std::optional<TDbTransactionScope> mScope;
};

void Generate(TFileDatabase& db, int32_t fileCount, std::mt19937& random,
              const std::vector<std::string>& words, bool direct = false) {
  TIngestTransaction scope(db, direct);
  TGenerator generator(db);
  const int32_t place = generator.Add({}, "Core Library", KFolderFileType);
  db.Execute("INSERT INTO places (file_id, folder_kind, level) VALUES (1, 0, 0)");
  const int32_t devices = generator.Add({place}, "Devices", KFolderFileType);
  std::vector<std::string> deviceNames;
  for (int32_t d = 0; d < kDevices; ++d) {
    deviceNames.push_back(words[static_cast<size_t>(d)]);
    generator.Add({place, devices}, deviceNames.back(), KDeviceFolderFileType,
                  {{"device-type", d % 2 == 0 ? "Instrument" : "Audio Effect"},
                   {"device-folder", "Class" + std::to_string(d)}});
  }
  const int32_t types[] = {1, 1, 1, 1, 1, 2, 2, 28, 17, 18};
  const int32_t perFolder = fileCount / (kPacks * kFoldersPerPack);
  for (int32_t p = 0; p < kPacks; ++p) {
    const int32_t pack =
        generator.Add({place}, "Pack " + words[random() % kWords], KFolderFileType);
    for (int32_t f = 0; f < kFoldersPerPack; ++f) {
      const int32_t folder = generator.Add(
          {place, pack}, f % 10 == 0 ? "Bass" : words[random() % kWords], KFolderFileType);
      for (int32_t n = 0; n < perFolder; ++n) {
        const int32_t type = types[random() % 10];
        std::string name = words[random() % kWords] + " " + words[random() % kWords] + " " +
                           words[random() % kWords] + SFileTypeExtensionText(type);
        std::vector<std::pair<const char*, std::string>> metadata;
        if (type == 17 || type == 18) {
          const int32_t device = static_cast<int32_t>(random() % kDevices);
          metadata = {{"type", deviceNames[static_cast<size_t>(device)]},
                      {"device-type", device % 2 == 0 ? "Instrument" : "Audio Effect"}};
        }
        generator.Add({place, pack, folder}, name, type, metadata);
      }
    }
  }
  db.Execute("INSERT INTO vfolders (vfolder_id, group_id, name) VALUES (1, 1, 'Bass');"
             "INSERT INTO vfolder_patterns (vfolder_id, name) VALUES (1, 'Bass')");
  scope.Commit();
  db.Execute("ANALYZE");
}

// Opens (with the create flag) the library in the folder, generating it when `generate` is set.
std::unique_ptr<TLibrary> OpenLibrary(const std::string& folder, int32_t fileCount, bool generate,
                                      bool direct) {
  bench::StartAsProgram();
  SetInstalledLogSink(&ADevNullLog::SGet());
  auto library = std::make_unique<TLibrary>();
  library->db = new TFileDatabase(true, true);
  library->db->Open(TFileDesc(TDirectory(TString::FromUtf8(folder.c_str())), TString("files.db")));
  std::mt19937 random(7);
  std::vector<std::string> words;
  for (int32_t w = 0; w < kWords; ++w)
    words.push_back(MakeWord(random));
  if (generate)
    Generate(*library->db, fileCount, random, words, direct);
  library->packId = 3 + kDevices;
  for (const std::string& word : words) {
    if (word.size() <= 6 && static_cast<int32_t>(library->searches.size()) < kSearches)
      library->searches.push_back(word);
  }
  return library;
}

// The library of that many files, made on first use (or read from an earlier run's file).
TLibrary& Library(int32_t fileCount) {
  static std::map<int32_t, std::unique_ptr<TLibrary>> libraries;
  std::unique_ptr<TLibrary>& library = libraries[fileCount];
  if (library)
    return *library;
  const std::string folder = "/tmp/kestrix-bench-browse-1-" + std::to_string(fileCount);
  const bool exists = std::filesystem::exists(folder + "/files.db");
  std::filesystem::create_directories(folder);
  library = OpenLibrary(folder, fileCount, !exists, false);
  return *library;
}

// Per-query latencies in milliseconds, reported as p50 and p99.
class TLatencies {
public:
  template <typename Query> void Time(Query&& query) {
    const auto start = std::chrono::steady_clock::now();
    mRows += query();
    mTimes.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  void Report(benchmark::State& state) {
    std::sort(mTimes.begin(), mTimes.end());
    const auto at = [&](double q) { return mTimes[static_cast<size_t>(q * (mTimes.size() - 1))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["rows"] = static_cast<double>(mRows) / static_cast<double>(mTimes.size());
  }

private:
  std::vector<double> mTimes;
  int64_t mRows = 0;
};

// The statement stepped through the C API: binds the integers and the search text by name, reads
// every row's columns into plain values; returns the number of rows.
class TRawQuery {
public:
  TRawQuery(TFileDatabase& db, TStatementText sql) {
    sqlite3_prepare_v2(HandleOf(db), sql.Text(), -1, &mStatement, nullptr);
  }
  ~TRawQuery() { sqlite3_finalize(mStatement); }
  int64_t Run(const std::vector<std::pair<const char*, int32_t>>& numbers,
              const std::vector<std::pair<const char*, std::string>>& texts) {
    for (const auto& [name, value] : numbers)
      sqlite3_bind_int(mStatement, sqlite3_bind_parameter_index(mStatement, name), value);
    for (const auto& [name, value] : texts)
      sqlite3_bind_text(mStatement, sqlite3_bind_parameter_index(mStatement, name), value.c_str(),
                        -1, SQLITE_TRANSIENT);
    int64_t rows = 0;
    struct TRow {
      std::string name;
      int32_t numbers[6];
    };
    std::vector<TRow> result;
    while (sqlite3_step(mStatement) == SQLITE_ROW) {
      TRow row;
      const auto* text = sqlite3_column_text(mStatement, 0);
      row.name = text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
      for (int32_t column = 1; column < sqlite3_column_count(mStatement) && column < 7; ++column)
        row.numbers[column - 1] = sqlite3_column_int(mStatement, column);
      result.push_back(row);
      ++rows;
    }
    sqlite3_reset(mStatement);
    return rows;
  }

private:
  sqlite3_stmt* mStatement = nullptr;
};

// Runs the query once per search word untimed (so every run finds the pages cached), then once
// per iteration with the next word, timed.
template <typename Query>
void RunSearches(benchmark::State& state, const TLibrary& library, Query&& query) {
  for (const std::string& word : library.searches)
    query(word);
  TLatencies latencies;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& word = library.searches[next++ % library.searches.size()];
    latencies.Time([&] { return query(word); });
  }
  latencies.Report(state);
}

// GetChildren with a search: arg 0 the library size, arg 1 the folder (0 a pack, 1 the place),
// arg 2 the reference (1) or the component (0).
void BM_GetChildren(benchmark::State& state) {
  TLibrary& library = Library(static_cast<int32_t>(state.range(0)));
  TFileDatabase& db = *library.db;
  const int32_t folder = state.range(1) == 0 ? library.packId : library.placeId;
  const TDeviceTypeFilter filter;
  if (state.range(2) == 1) {
    TRawQuery walk(db, KAllChildrenSearchQuery);
    TRawQuery fromMatches(db, KAllChildrenSearchFromMatchesQuery);
    RunSearches(state, library, [&](const std::string& word) {
      const bool driven = db.GetMatchFilesComponent().IsSearchDrivenFromMatches(
          folder, TString::FromUtf8(word.c_str()));
      TFileDbMaskScope masks(db, KAllFileTypes & filter.fileTypes);
      db.GetBrowserDefaultMask() = KAllFileTypes;
      return (driven ? fromMatches : walk).Run({{":fileid", folder}}, {{":searchstring", word}});
    });
    return;
  }
  RunSearches(state, library, [&](const std::string& word) {
    return static_cast<int64_t>(
        db.GetMatchFilesComponent()
            .GetChildren(folder, TString::FromUtf8(word.c_str()), filter, KAllFileTypes)
            .size());
  });
}
BENCHMARK(BM_GetChildren)
    ->ArgsProduct({{100000, 1000000}, {0, 1}, {0, 1}})
    ->ArgNames({"files", "place", "raw"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSearches * 2);

// GetChildren of the place with a search in the process that has just ingested a new library
// (made in a folder of its own, removed afterwards): arg 0 the library size, arg 1 whether the
// ingest was committed on the SQLite handle (1), so that its log stays unchecked, or through the
// library (0). Counter: the log's size when the queries start.
void BM_GetChildrenAfterIngest(benchmark::State& state) {
  const std::string folder = bench::MakeScratchFolder("ingest");
  {
    const std::unique_ptr<TLibrary> library =
        OpenLibrary(folder, static_cast<int32_t>(state.range(0)), true, state.range(1) == 1);
    std::error_code error;
    const auto logBytes = std::filesystem::file_size(folder + "/files.db-wal", error);
    state.counters["log_mb"] = error ? 0.0 : static_cast<double>(logBytes) / 1e6;
    const TDeviceTypeFilter filter;
    RunSearches(state, *library, [&](const std::string& word) {
      return static_cast<int64_t>(
          library->db->GetMatchFilesComponent()
              .GetChildren(library->placeId, TString::FromUtf8(word.c_str()), filter, KAllFileTypes)
              .size());
    });
    library->db->Close();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_GetChildrenAfterIngest)
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->ArgNames({"files", "direct"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSearches * 2);

// GetAllResults with a search and no filter: arg 0 the library size, arg 1 the reference (1) or
// the component (0).
void BM_GetAllResults(benchmark::State& state) {
  TLibrary& library = Library(static_cast<int32_t>(state.range(0)));
  TFileDatabase& db = *library.db;
  const TDeviceTypeFilter filter;
  if (state.range(1) == 1) {
    TRawQuery raw(db, NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery);
    RunSearches(state, library, [&](const std::string& word) {
      TFileDbMaskScope masks(db, KAllFileTypes);
      return raw.Run({}, {{":pattern", word}});
    });
    return;
  }
  RunSearches(state, library, [&](const std::string& word) {
    return static_cast<int64_t>(
        db.GetAllResultsComponent()
            .GetAllResults(TString::FromUtf8(word.c_str()), filter, KAllFileTypes)
            .size());
  });
}
BENCHMARK(BM_GetAllResults)
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->ArgNames({"files", "raw"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSearches * 2);

// GetDevices of the instruments with a search (a device listed when it or one of its presets
// matches): arg 0 the library size, arg 1 the reference (1) or the component (0).
void BM_GetDevices(benchmark::State& state) {
  TLibrary& library = Library(static_cast<int32_t>(state.range(0)));
  TFileDatabase& db = *library.db;
  const TString instrument("Instrument");
  if (state.range(1) == 1) {
    TRawQuery walk(db, KKestrixDevicesFilteredQuery);
    TRawQuery fromMatches(db, KKestrixDevicesFilteredFromMatchesQuery);
    TFileDbMetadata& keys = db.GetMetadataComponent();
    const std::vector<std::pair<const char*, int32_t>> numbers = {
        {":devicetypekeyid", keys.GetKeyId(TString("device-type"))},
        {":devfolderid", SFileTypeCode(KDeviceFolderFileType)},
        {":devclasskeyid", keys.GetKeyId(TString("device-folder"))},
        {":kdvfileid", SFileTypeCode(17)},
        {":kdgfileid", SFileTypeCode(18)},
        {":groupid", 1}};
    const std::string excluded = SMaxKindClassName(SMaxKind(instrument)).ToUtf8StdString();
    RunSearches(state, library, [&](const std::string& word) {
      const bool driven =
          db.CountSearchMatches(TString::FromUtf8(word.c_str()), KFewMatches) < KFewMatches;
      TFileDbMaskScope masks(db, KPresetFileTypes);
      return (driven ? fromMatches : walk)
          .Run(numbers, {{":devicetype", "Instrument"},
                         {":excluded_devclass", excluded},
                         {":pattern", word}});
    });
    return;
  }
  RunSearches(state, library, [&](const std::string& word) {
    return static_cast<int64_t>(
        db.GetDevicesComponent()
            .GetDevices(1, instrument, TString::FromUtf8(word.c_str()), TDeviceTypeFilter())
            .size());
  });
}
BENCHMARK(BM_GetDevices)
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->ArgNames({"files", "raw"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSearches * 2);

} // namespace
