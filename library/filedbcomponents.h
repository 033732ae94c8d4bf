// The components of the file database besides its metadata keys: the cleanup sweep, the optimizer
// statistics and the label components that register the browser's queries. Each is a member of
// `TFileDatabase`, constructed with a pointer to it, and added to its component list in the order
// of the members.
//
// Thread-safety: the thread of the owning database. Lifetime: that of the owning database, which
// the components observe through a plain pointer.
#pragma once

#include <cstdint>

#include "library/databasecomponent.h"

namespace kestrix {

class TFileDatabase;

// What every component of the file database holds: its owner (not owned).
class TFileDbComponent : public TNoopDatabaseComponent {
public:
  explicit TFileDbComponent(TFileDatabase* owner) : mOwner(owner) {}
  TFileDatabase* GetOwner() const { return mOwner; }

protected:
  ~TFileDbComponent() = default;

private:
  TFileDatabase* mOwner;
};

// Row counts of the file database for diagnostics, in the order of `LoadStatisticCounts`.
struct TFileDbStatisticCounts {
  int32_t usedFiles = 0;
  int32_t unusedFiles = 0;
  int32_t ancestors = 0;
  int32_t metadata = 0;
  int32_t metadataValues = 0;
  int32_t places = 0;
};

// Removes the rows of files that lie below no place in use: a mark pass sets bit 3 of their
// `flags`, and each sweep deletes a few marked leaves, so a large cleanup runs in short steps and
// may continue a mark made in an earlier run. Logs on "DatabaseGC".
class TFileDbCleanup final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // Files not marked, files marked, then the rows of ancestors, metadata, metadata_values and
  // places; all zero without a row.
  TFileDbStatisticCounts LoadStatisticCounts();
  // Clears every mark, then marks each file below no used place (and not itself one or above
  // one), in one transaction; timed, reported as "gc-db" and logged.
  void MarkUnusedFiles();
  // Deletes up to maxNumber marked files that are nobody's ancestor, in one transaction; returns
  // how many it deleted.
  virtual uint32_t SweepUnusedFiles(uint32_t maxNumber);
};

class TSoundsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TDevicesLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TByFileTypeLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TAllResultsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TMatchFilesDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TM4KLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TDrumsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TPluginsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TFetchUserFolderDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

// Makes sure the optimizer statistics (`sqlite_stat1`, written by ANALYZE) exist and tells
// whether they drifted from the real row counts so far that ANALYZE should run again. Logs on
// "DBStats".
class TOptimizerStatsComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;

  void RegisterStatements() override;
  // The database is about to be made anew: the statistics are not ready.
  void ClearCachedState() override { mStatisticsReady = false; }
  // Runs ANALYZE when `sqlite_stat1` is missing (timed, reported as "regen-db-stats" and
  // logged), then registers the two statements that read it and the row counts.
  void EnsureStatistics();
  bool AreStatisticsReady() const { return mStatisticsReady; }
  // True when, for one of ancestors, files, metadata and metadata_values, the count ANALYZE
  // recorded differs from the current one by more than current * staleFactor. False before
  // `EnsureStatistics`, without reading anything.
  bool AreStatisticsStale(float staleFactor);

private:
  bool mStatisticsReady = false;
};

} // namespace kestrix
