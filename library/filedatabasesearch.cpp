// TFileDatabase: the search rows of the full-text table, their cleanups, the rescan decision and
// the cleanup at shutdown.
//
// A search row is only ever inserted: writing a file's row inserts a new one and moves the file's
// `aggr_id` to it, so superseded rows wait for a cleanup. `aggr_id` is bound as 64 bits, since
// rowids only grow and a 32-bit binding past 2^31 would point files at other rows.
#include <set>

#include "core/clock.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"
#include "database/statement.h"
#include "environment/appenv.h"
#include "library/filedatabase.h"
#include "library/filedatabasesql.h"
#include "library/metadata.h"
#include "library/metadatareader.h"

namespace kestrix {
namespace {

using TKeySet = std::set<TString>;

// Keys whose values go into the column `sys` beside the name and type.
const TKeySet& SystemKeys() {
  static const TKeySet keys = {TString("type"), TString("type-alias"), TString("device-type")};
  return keys;
}

// Keys whose values make up the column `tags`.
const TKeySet& TagKeys() {
  static const TKeySet keys = {
      TString("author"),     TString("title"),          TString("album"),
      TString("artist"),     TString("description"),    TString("location"),
      TString("year"),       TString("vendor"),         TString("genre"),
      TString("annotation"), TString("source-package"), TString("source-vendor")};
  return keys;
}

// Appends a blank and the text of every value of the record under a key of the set, in the
// record's order; the key's stored type decides whether a value reads as number or text.
void AppendSearchValues(TString& text, const TMetadataRec* record, const TKeySet& keys,
                        TFileDbMetadata& metadata) {
  if (record == nullptr)
    return;
  for (TMetadataMapIterator pair(record->GetEntries()); !pair.IsAtEnd(); pair.Next()) {
    const TString key = pair.GetKey();
    const TMetadataKeyInfo* info = metadata.FindOrInsertKey(key);
    if (keys.count(key) == 0)
      continue;
    TString value;
    if (info->type == KMetadataKeyInt || info->type == KMetadataKeyFileId)
      value.AppendInt(pair.GetValue()->ReadAsNumber());
    else if (info->type == KMetadataKeyString || info->type == KMetadataKeyUid)
      value = pair.GetValue()->ReadAsText();
    if (value.IsEmpty())
      continue;
    text.AppendChar(u' ');
    text += value;
  }
}

TString SearchSysText(const TString& name, int32_t fileType, const TMetadataRec* record,
                      TFileDbMetadata& metadata) {
  TString text = name;
  if (fileType != KNoFileType) {
    text.AppendChar(u' ');
    text += TString(SFileTypeShortName(fileType));
  }
  AppendSearchValues(text, record, SystemKeys(), metadata);
  return text;
}

TString SearchTagsText(const TMetadataRec* record, TFileDbMetadata& metadata) {
  TString text;
  AppendSearchValues(text, record, TagKeys(), metadata);
  return text;
}

} // namespace

int64_t TFileDatabase::WriteSearchRow(const TString& name, int32_t fileType,
                                      const TMetadataRec* record) {
  const TString tags = SearchTagsText(record, mMetadata);
  const TString sys = SearchSysText(name, fileType, record, mMetadata);
  TScopedDbStatement insert(FindStatement(KSqlInsertSearchAggregationStmt));
  insert->BindText(":sys", sys).BindText(":tags", tags);
  insert->Execute();
  return GetDatabase()->GetLastInsertRowId();
}

void TFileDatabase::InsertSearchRow(int32_t id, const TString& name, int32_t fileType,
                                    const TMetadataRec* record) {
  TDbTransactionScope scope(this);
  const int64_t aggregationId = WriteSearchRow(name, fileType, record);
  TScopedDbStatement update(FindStatement(KSqlSetAggrIdOnFileStmt));
  update->BindInt64(":aggrid", aggregationId)
      .BindInt(":mdversion", KSearchRowMdVersion)
      .BindInt(":fileid", id);
  update->Execute();
  scope.Commit();
}

void TFileDatabase::UpdateSearchRow(int32_t id, const TString& name, int32_t fileType,
                                    const TMetadataRec* record) {
  TDbTransactionScope scope(this);
  InsertSearchRow(id, name, fileType, record);
  scope.Commit();
}

void TFileDatabase::CleanupUnusedSearchRows() {
  TScopedDbStatement cleanup(FindStatement(KSqlCleanupUnusedSearchAggregationStmt));
  cleanup->Execute();
}

void TFileDatabase::CleanupSearchRows() {
  RunTimedCleanup(KSqlDeleteUnreferencedSearchAggregationValuesStmt,
                  "Cleanup search aggregation: %lld ms");
}

void TFileDatabase::CleanupMetadataValues() {
  // The cleanup removes values: none of the kept ids may be handed out again.
  mValueIds.clear();
  RunTimedCleanup(KDeleteUnreferencedMetadataValuesStmt, "Cleanup metadata: %lld ms");
}

int32_t TFileDatabase::CountSearchMatches(const TString& searchText, int32_t limit) {
  TScopedDbStatement query(Statement(KCountSearchMatchesQuery));
  query->BindText(":searchstring", searchText).BindInt(":limit", limit);
  int32_t count = 0;
  if (query->Step())
    query->GetInt(0, count);
  return count;
}

void TFileDatabase::RunTimedCleanup(TStatementText sql, const char* timingFormat) {
  if (!IsOpen())
    return;
  TDbTransactionScope scope(this);
  const int64_t start = GetTimeNowMs();
  try {
    TScopedDbStatement cleanup(FindStatement(sql));
    cleanup->Execute();
  } catch (const TException& exception) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Cleanup of database failed: %s",
                   exception.GetMessage().ToUtf8StdString().c_str());
  }
  scope.Commit();
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", timingFormat,
                 static_cast<long long>(GetTimeNowMs() - start));
}

bool TFileDatabase::IsRescanNeeded() {
  // A database made anew in place of a stored one knows none of the library's files.
  if (mRescanNeeded || WasRecreated())
    return true;
  if (mRescanEvaluated)
    return false;
  mRescanEvaluated = true;
  // A run that found its preferences in place checks only when a developer asks for it.
  const TPtr<NAppEnv::TBaseAppEnv> environment = NAppEnv::SGetAppEnv();
  const bool hadPreferences = environment && environment->HadPreferences();
  if (hadPreferences && !TOptionRegistry::SGetOption("_CheckForRescanOnStart"))
    return mRescanNeeded;
  mRescanNeeded = CheckScannerVersions();
  return mRescanNeeded;
}

bool TFileDatabase::CheckScannerVersions() {
  TScopedDbStatement query(FindStatement(KSqlFileTypeScannerVersionsQuery));
  while (query->Step()) {
    query->RequireColumns(2);
    int32_t code = 0;
    int32_t stored = 0;
    query->GetInt(0, code);
    query->GetInt(1, stored);
    const int32_t current = GetMetadataReaderVersion(SFileTypeIndex(code));
    if (current != 0 && current != stored)
      return true;
  }
  return false;
}

void TFileDatabase::CleanupOnShutdown() {
  if (GetCreateFlag())
    return;
  CleanupMetadataValues();
  CleanupSearchRows();
  Analyze();
}

} // namespace kestrix
