// The SQL of the library's file database: the schema script, the upgrade scripts of the older
// versions, the scripts of the per-connection temporary objects and the text of every named
// statement. Each statement is a statement constant (database/statementtext.h), fetched by the
// constant. The texts are kept byte for byte as the database has always run them, runs of blanks
// included.
#pragma once

#include "database/databasecontrol.h"
#include "database/statementtext.h"
#include "library/sqlpieces.h"

namespace kestrix {

// --- Scripts (executed directly, never registered) ----------------------------------------------

// Reads of a file database on disk go through a memory map of up to 1 GiB: a search visits rows
// spread over the whole file, and a mapped page costs no copy into the connection's page cache.
inline constexpr char KFileDbMapSizeSql[] = "PRAGMA mmap_size = 1073741824";

// Creates every table and index of the current version.
inline constexpr char KFileDbSchemaSql[] =
    "CREATE TABLE files (  file_id INTEGER PRIMARY KEY,  parent_id INTEGER,  file_type INTEGER,"
    "  mod_date INTEGER,  file_size INTEGER,  aggr_id INTEGER,  name TEXT,"
    "  md_version INTEGER DEFAULT 0,  scanner_version INTEGER DEFAULT 0,"
    "  use_count INTEGER DEFAULT 0,  place_id INTEGER NOT NULL DEFAULT 0,"
    "  flags INTEGER DEFAULT 3 ); "
    "CREATE INDEX files_name_filetype ON files (name, file_type); "
    "CREATE INDEX files_parent_name_id ON files (parent_id, name); "
    "CREATE INDEX files_aggr_id ON files (aggr_id); "
    "CREATE INDEX files_place_id_file_type_flags ON files (place_id, file_type, flags); "
    "CREATE VIRTUAL TABLE search_aggregation USING fts4 (sys, tags, tokenize=KestrixTokenizer,"
    " prefix=\"2,4,6\"); "
    "CREATE TABLE ancestors (  file_id INTEGER,  ancestor_id INTEGER,"
    "  UNIQUE (file_id, ancestor_id) ON CONFLICT IGNORE ); "
    "CREATE INDEX ancestors_fileancestor_id ON ancestors (file_id, ancestor_id); "
    "CREATE INDEX ancestors_ancestor_id ON ancestors (ancestor_id); "
    "CREATE TABLE metadata (  file_id INTEGER,  key_id INTEGER,  value_id INTEGER ); "
    "CREATE INDEX metadata_file_id ON metadata (file_id); "
    "CREATE INDEX metadata_file_id_key_id ON metadata (file_id, key_id); "
    "CREATE INDEX metadata_key_id ON metadata (key_id); "
    "CREATE INDEX metadata_value_id ON metadata (value_id); "
    "CREATE INDEX idx_metadata_key_id_value_id ON metadata (key_id, value_id); "
    "CREATE TABLE metadata_keys (  id INTEGER PRIMARY KEY,  name VARCHAR(32),  type VARCHAR(32),"
    "  multiple BOOLEAN ); "
    "CREATE INDEX metadata_keys_type ON metadata_keys (type); "
    "CREATE TABLE metadata_values (  id INTEGER PRIMARY KEY,  value TEXT ); "
    "CREATE INDEX metadata_values_value ON metadata_values (value); "
    "CREATE TABLE places (  file_id INTEGER,  folder_kind INTEGER,"
    "  level INTEGER NOT NULL DEFAULT 0,  UNIQUE (file_id) ON CONFLICT IGNORE ); "
    "CREATE INDEX places_file_id ON places (file_id); "
    "CREATE INDEX places_folder_kind ON places (folder_kind); "
    "CREATE INDEX places_level ON places (level); "
    "CREATE TABLE vfolders (  vfolder_id INTEGER PRIMARY KEY,  group_id INTEGER,  name TEXT ); "
    "CREATE TABLE vfolder_patterns (  vfolder_id INTEGER,  name TEXT ); "
    "CREATE INDEX idx_vfolder_patterns_name ON vfolder_patterns (name); ";

// The upgrade steps, one per target version (the step to 24 runs two scripts).
inline constexpr char KUpgradeFileDbTo20Sql[] =
    "CREATE INDEX files_parent_name_id ON files (parent_id, name); ";
// SQLite adds a column with a constant default without rewriting the table, so the rows already
// there read as 3, the same default as in the schema script. The index of the step to 24 includes
// this column, so this step has to come first.
inline constexpr char KUpgradeFileDbTo21Sql[] =
    "ALTER TABLE files   ADD COLUMN flags INTEGER DEFAULT 3; ";
// Set, clip, groove, device-preset and device-group-preset files without metadata are read again.
inline constexpr char KUpgradeFileDbTo22Sql[] =
    "UPDATE files SET scanner_version = 0  WHERE file_id IN (SELECT f.file_id FROM files AS f "
    "                                    LEFT JOIN metadata AS md ON f.file_id = md.file_id "
    "                    WHERE f.file_type in (1802924845, 1802920749, 1801941549, "
    "                                          1801745965, 1801742125) "
    "                      AND md.file_id is NULL) ";
// SQLite cannot add columns to an FTS4 table, so it is dropped and made anew, which empties it.
// The aggr_id values in files are left as they are, so the search rows have to be written again
// and the files pointed at them. The tokenizer must be registered on the connection before this
// runs.
inline constexpr char KUpgradeFileDbTo23Sql[] =
    "DROP TABLE search_aggregation; CREATE VIRTUAL TABLE search_aggregation USING fts4 (sys, "
    "tags, tokenize=KestrixTokenizer, prefix=\"2,4,6\"); ";
// Serves lookups that fix place_id and file_type and then test flags. It needs the flags column
// from the step to 21.
inline constexpr char KUpgradeFileDbTo24Sql[] =
    "CREATE INDEX files_place_id_file_type_flags ON files (place_id, file_type, flags)";
// The drops carry no IF EXISTS, so the script fails on a database that lacks either index. Lookups
// by parent_id alone can still use the leading column of files_parent_name_id, made by the step to
// 20, and lookups by name alone that of the new index.
inline constexpr char KUpgradeFileDbTo24IndexesSql[] =
    "DROP INDEX files_parent_id;DROP INDEX files_name;CREATE INDEX files_name_filetype ON files "
    "(name, file_type)";
// Finds one key of one file directly, which is what the subselects of the rescanning queries ask
// for once per folder.
inline constexpr char KUpgradeFileDbTo25Sql[] =
    "CREATE INDEX metadata_file_id_key_id ON metadata (file_id, key_id)";
// The schema script creates neither of these tables, and there is no IF EXISTS here, so this works
// only on an older database that has both.
inline constexpr char KUpgradeFileDbTo26Sql[] =
    "DELETE FROM counter WHERE name = 'volume'; DROP TABLE volumes; ";

// The temporary objects of every connection, made in this order.
inline constexpr char KCreateRootsViewSql[] =
    "CREATE TEMPORARY VIEW roots AS   SELECT *     FROM places     WHERE level = 0; ";
// The view joins two sources: places at level 0, with their own kind, and the ids in the temporary
// table, which all get the constant KUnavailablePlace as their kind. Both objects are temporary,
// so another connection sees neither of them and has to fill its own table. UNION compares both
// columns, so an id found in both sources with different kinds comes out twice.
inline constexpr auto KCreateUnavailPlacesSql = SqlText(
    "CREATE TEMPORARY TABLE unavail_places (   file_id INTEGER PRIMARY KEY,   UNIQUE (file_id) "
    "ON CONFLICT IGNORE );  CREATE TEMPORARY VIEW used_places AS   SELECT file_id, folder_kind "
    "FROM places    WHERE level = 0   UNION   SELECT file_id, ",
    KUnavailablePlace, " FROM unavail_places; ");

// --- Named statements of the file database, in the order of registration -----------------------

// One row named with VALUES: an INSERT ... SELECT opens a statement journal, and the full-text
// table writes out its pending terms at every such statement, one segment per file stored.
inline constexpr TSqlStatement KInsertFileStmt =
    "INSERT INTO files (file_id, parent_id, file_type, mod_date, file_size, name, flags,"
    " scanner_version, place_id) VALUES (:fileid, :parentid, :filetype, :moddate, :filesize,"
    " :name, :flags, :scannerversion,  (CASE  WHEN :parentid = 0 THEN 0         WHEN :parentid"
    " IN (select file_id from places) THEN :parentid         ELSE (select place_id from files as"
    " parent where parent.file_id = :parentid) END))";
// Rewrites only what a scan finds out. Parent, name, flags, place and use count keep their values,
// and an unknown id changes no row.
inline constexpr TSqlStatement KUpdateFileStmt =
    "UPDATE files    SET file_type = :filetype,        mod_date = :moddate,        file_size ="
    " :filesize,        scanner_version = :scannerversion  WHERE file_id = :fileid";
// Leaves the stored scanner_version alone. That is the value the upgrade to 22 sets to 0 to have
// files read again, so overwriting it here would lose that mark.
inline constexpr TSqlStatement KUpdateFileWithoutScannerVersionStmt =
    "UPDATE files    SET file_type = :filetype,        mod_date = :moddate,        file_size ="
    " :filesize  WHERE file_id = :fileid";
// The index files_parent_name_id holds both columns and the row id, so the table itself need not
// be visited. The names are compared exactly, upper and lower case included. No constraint makes
// the pair unique.
inline constexpr TSqlStatement KFindFileInFolderQuery =
    "SELECT file_id   FROM files  WHERE parent_id = :parentid    AND name = :name";
// The value column is indexed but not unique, so looking a text up here before inserting it is
// what keeps it stored once.
inline constexpr TSqlStatement KFindMetadataValueQuery =
    "SELECT id FROM metadata_values WHERE value = :value";
// The caller supplies the id. It is the primary key, so an id already in use makes the insert
// fail.
inline constexpr TSqlStatement KInsertMetadataValueStmt =
    "INSERT INTO metadata_values (id, value) VALUES (:id, :value)";
// What value_id means depends on the type of the key: for 'int' and 'fileid' it is the number
// itself, for 'string' and 'uid' the id of a row in metadata_values. The table has no unique
// constraint, so storing the same triple twice gives two rows.
inline constexpr TSqlStatement KInsertMetadataRefValueStmt =
    "INSERT INTO metadata (file_id, key_id, value_id)   VALUES (:fileid, :keyid, :valueid)";
// A parent_id of 0 stands for the top of the tree; there is no row with that id to join to.
inline constexpr TSqlStatement KFindRootQuery =
    "SELECT f.file_id   FROM files f  WHERE f.parent_id = 0 AND f.name = :name";
// Hangs a file, with all that is already below it, under a parent. The four parts pair the file
// with the parent, the file with the parent's ancestors, the file's descendants with the parent,
// and those descendants with the parent's ancestors. With 2 below 1, and 6 below 5, attaching 5 to
// 2 adds (5,2), (5,1), (6,2) and (6,1). The parent's own pairs must be in place first, or the
// higher levels are missed. Pairs that exist already are ignored by the table's unique constraint.
inline constexpr TSqlStatement KInsertAncestorRelationStmt =
    "INSERT INTO ancestors (file_id, ancestor_id)   SELECT t.file_id, t.ancestor_id     FROM ("
    "  SELECT :fileid AS file_id, :parentid AS ancestor_id           UNION             SELECT"
    " :fileid AS file_id, ancestor_id               FROM ancestors              WHERE file_id ="
    " :parentid           UNION             SELECT file_id, :parentid AS ancestor_id"
    "               FROM ancestors              WHERE ancestor_id = :fileid           UNION"
    "             SELECT a.file_id AS file_id, b.ancestor_id AS ancestor_id               FROM"
    " ancestors a, ancestors b              WHERE a.ancestor_id = :fileid AND b.file_id ="
    " :parentid          ) AS t";
// Gives every depth below the file, in no set order, but not the file itself, as the table holds
// no pair of a file with itself.
inline constexpr TSqlStatement KAllDescendantIdsQuery =
    "SELECT file_id FROM ancestors WHERE ancestor_id = :ancestorid";
// Removes the one row and nothing else. The schema has no foreign keys or triggers, so the
// metadata, ancestor pairs and search row of the file need their own statements.
inline constexpr TSqlStatement KDeleteFileStmt = "DELETE FROM files WHERE file_id = :fileid";
// Finds the subtree through ancestors, so it must run before the pairs of the subtree are deleted.
// The file itself is added by the first SELECT because ancestors does not list it.
inline constexpr TSqlStatement KDeleteDescendantTreeStmt =
    "DELETE FROM files  WHERE file_id IN (  SELECT :fileid                    UNION"
    "                      SELECT file_id                        FROM ancestors"
    "                       WHERE ancestor_id = :fileid)";
// Takes the same set of ids as KDeleteDescendantTreeStmt and likewise needs the ancestor pairs,
// but not the rows in files.
inline constexpr TSqlStatement KDeleteMetadataRefTreeStmt =
    "DELETE FROM metadata  WHERE file_id IN (  SELECT :fileid                    UNION"
    "                      SELECT file_id                        FROM ancestors"
    "                       WHERE ancestor_id = :fileid)";
// Reaches the search rows through files.aggr_id, so of the tree deletions this one has to run
// before the files rows go, and before the ancestor pairs go. Once either is gone, the rows can no
// longer be found from the tree. A file without a search row has a NULL aggr_id, which matches
// nothing.
inline constexpr TSqlStatement KDeleteSearchAggregationTreeStmt =
    "DELETE FROM search_aggregation  WHERE ROWID IN (SELECT aggr_id FROM files"
    "                   WHERE file_id IN (SELECT :ancestorid"
    "                                      UNION                                     SELECT"
    " file_id                                       FROM ancestors"
    "                                      WHERE ancestor_id = :ancestorid))";
// The texts in metadata_values stay, since other files may refer to them;
// KDeleteUnreferencedMetadataValuesStmt clears those that are left over.
inline constexpr TSqlStatement KDeleteMetadataRefStmt =
    "DELETE FROM metadata  WHERE file_id = :fileid";
// Only keys of type 'string' and 'uid' count as references. An 'int' key holding the number 17 has
// nothing to do with the text whose id is 17 and must not keep it alive.
inline constexpr TSqlStatement KDeleteUnreferencedMetadataValuesStmt =
    "DELETE FROM metadata_values  WHERE id NOT IN (SELECT md.value_id                     FROM"
    " metadata AS md, metadata_keys AS mk                    WHERE md.key_id = mk.id"
    "                      AND mk.type IN ('string', 'uid'))";
// The IS NOT NULL is needed: a single NULL in the list would make NOT IN yield NULL instead of
// true for every unlisted row, and nothing would be deleted.
inline constexpr TSqlStatement KSqlDeleteUnreferencedSearchAggregationValuesStmt =
    "DELETE FROM search_aggregation  WHERE ROWID NOT IN (SELECT aggr_id"
    "                        FROM files                       WHERE aggr_id IS NOT NULL)";
// Clears all pairs that touch the file or its subtree, for a subtree that is going away. The parts
// cover the descendants with the file's ancestors, the pairs inside the subtree, the file with its
// ancestors, and the descendants with the file. In the chain 1, 5, 6, 7, called for 5, they are
// (6,1) and (7,1), then (7,6), then (5,1), then (6,5) and (7,5). The pairs are gathered first and
// then matched to their row ids.
inline constexpr TSqlStatement KDeleteAncestorRelationsForNodeStmt =
    "DELETE FROM ancestors  WHERE OID IN (SELECT anc.OID                   FROM ancestors AS"
    " anc,                        (  SELECT a.file_id AS file_id, b.ancestor_id AS ancestor_id"
    "                            FROM ancestors AS a, ancestors AS b"
    "                           WHERE b.file_id = :fileid AND a.ancestor_id = :fileid"
    "                        UNION                          SELECT b.file_id AS file_id,"
    " a.file_id AS ancestor_id                             FROM ancestors AS a, ancestors AS b"
    "                            WHERE a.ancestor_id = :fileid AND b.ancestor_id = a.file_id"
    "                        UNION                          SELECT :fileid AS file_id,"
    " ancestor_id                             FROM ancestors WHERE file_id = :fileid"
    "                        UNION                          SELECT file_id, :fileid AS"
    " ancestor_id                            FROM ancestors WHERE ancestor_id = :fileid) AS t"
    "                 WHERE anc.file_id = t.file_id AND anc.ancestor_id = t.ancestor_id)";
// Enough only for a file with nothing below it: pairs that name the file as an ancestor are left
// in place.
inline constexpr TSqlStatement KDeleteAncestorRelationsForLeafStmt =
    "DELETE FROM ancestors WHERE file_id = :fileid";
// No row comes back either for a file that is not a folder or for an unknown id.
// matches_any_folder is not built into SQLite, so it must be registered on the connection before
// this statement is prepared.
inline constexpr TSqlStatement KIsFileAFolderQuery =
    "SELECT file_id   FROM files  WHERE file_id = :fileid    AND matches_any_folder(file_type)";
// Returning the name with the parent lets a caller build a path with one query per level, going up
// until parent_id is 0.
inline constexpr TSqlStatement KGetParentIdQuery =
    "SELECT parent_id, name   FROM files  WHERE file_id = :fileid";
inline constexpr TSqlStatement KSqlGetFileNameByIdQuery =
    "SELECT name   FROM files  WHERE file_id = :fileid";
// Works out place_id as the insert does: 0 at the top, the parent itself if it is a place,
// otherwise the parent's own place_id. With place 40 and a folder 41 in it, a file moved to either
// gets 40. Only this row changes. Descendants keep their place_id until one of the place updates
// below moves them, and the ancestor pairs are moved by KDeleteAncestorBottomRelationStmt followed
// by KInsertAncestorRelationStmt.
inline constexpr TSqlStatement KUpdateFileParentIdStmt =
    "UPDATE files    SET parent_id = :newparentid,       place_id  = (CASE"
    "                     WHEN :newparentid = 0 THEN 0                     WHEN :newparentid IN"
    " (select file_id from places) THEN :newparentid                     ELSE (select place_id"
    " from files as parent where parent.file_id = :newparentid) END)  WHERE file_id = :fileid";
// Ancestor pairs and places go by id, so a rename leaves them valid. The search row is not
// touched.
inline constexpr TSqlStatement KUpdateFileNameStmt =
    "UPDATE files    SET name = :newname  WHERE file_id = :fileid";
// The count stops at the limit: with a limit of 100, 99 becomes 100 and the next call matches no
// row. No changed row can therefore mean either a full count or an unknown id.
inline constexpr TSqlStatement KIncreaseUseCountQuery =
    "UPDATE files    SET use_count = use_count + 1  WHERE file_id = :fileid   AND use_count <"
    " :limit";
inline constexpr TSqlStatement KUseCountQuery =
    "SELECT use_count   FROM files  WHERE file_id = :fileid";
// On an empty table this still returns one row, holding NULL. No index covers use_count, so the
// whole table is read.
inline constexpr TSqlStatement KMaxUseCountQuery = "SELECT MAX(use_count) FROM files";
// Cuts a subtree off from what is above it but keeps the pairs inside it, unlike
// KDeleteAncestorRelationsForNodeStmt. In the chain 1, 5, 6, 7, called for 5, it removes (5,1),
// (6,1) and (7,1) and keeps (6,5), (7,5) and (7,6). In a move it must run before
// KInsertAncestorRelationStmt, or it would remove the new pairs as well.
inline constexpr TSqlStatement KDeleteAncestorBottomRelationStmt =
    "DELETE FROM ancestors  WHERE OID IN (SELECT anc.OID                  FROM ancestors anc,"
    "                       (  SELECT :fileid AS file_id, ancestor_id"
    "                            FROM ancestors                           WHERE file_id ="
    " :fileid                        UNION                          SELECT a.file_id AS file_id,"
    " b.ancestor_id AS ancestor_id                            FROM ancestors a, ancestors b"
    "                           WHERE a.ancestor_id = :fileid AND b.file_id = :fileid) AS t"
    "                 WHERE anc.file_id = t.file_id AND anc.ancestor_id = t.ancestor_id)";
// Direct children only; an id of 0 lists the top of the tree.
inline constexpr TSqlStatement KAllChildrenQuery =
    "SELECT file_id   FROM files  WHERE parent_id = :fileid";
// The insert and move statements derive place_id from the parent, so the row of a place names the
// place around it, or 0, and not itself.
inline constexpr TSqlStatement KGetPlaceIdQuery =
    "SELECT place_id   FROM files  WHERE file_id = :fileid";
inline constexpr TSqlStatement KSqlGetFileDataQuery =
    "SELECT f.name, f.file_id, f.mod_date, f.file_size, f.file_type, f.use_count, f.place_id"
    "   FROM files AS f WHERE f.file_id = :fileid ";
// One row for each pair of type and version, so a type whose files were scanned by versions 3 and
// 4 appears twice. Only files below a root count; the roots themselves are left out unless they
// lie below another one.
inline constexpr TSqlStatement KSqlFileTypeScannerVersionsQuery =
    "SELECT DISTINCT f0.file_type, scanner_version   FROM files f0,        (SELECT DISTINCT"
    " f.file_type FROM files AS f) as f1  WHERE f0.file_type = f1.file_type    AND f0.file_id IN"
    " (SELECT an.file_id                         FROM ancestors AS an"
    "                        WHERE an.ancestor_id IN (SELECT file_id from roots))";
// The columns not named here start from their defaults: the copy has no search row, a use count
// and versions of 0, and flags of 3. Its place comes from the new parent, not from the original.
// An unknown :fileid inserts nothing.
inline constexpr TSqlStatement KCopyFileIntoQuery =
    "INSERT INTO files (file_id, parent_id, file_type, mod_date, file_size, name, place_id)"
    "   SELECT :newfileid AS file_id, :newparentid AS parent_id,          file_type, mod_date,"
    " file_size, name,          (CASE           WHEN :newparentid = 0 THEN 0           WHEN"
    " :newparentid IN (select file_id from places) THEN :newparentid           ELSE (select"
    " place_id from files as parent where parent.file_id = :newparentid) END)     FROM files"
    "    WHERE file_id = :fileid";
// Copies the references, not the texts, so original and copy share rows in metadata_values. That
// is why a text may only be deleted when no file refers to it any more.
inline constexpr TSqlStatement KCopyMetadataRefIntoQuery =
    "INSERT INTO metadata (file_id, key_id, value_id)   SELECT :newfileid AS file_id, key_id,"
    " value_id     FROM metadata    WHERE file_id = :fileid";
inline constexpr TSqlStatement KCountChildrenQuery =
    "SELECT COUNT(*)   FROM files  WHERE parent_id = :fileid";
// The number and the text come in separate columns, and the key type says which one counts. An
// 'int' key with value_id 17 gives 17 and an empty text, even if a text with id 17 exists. The
// LEFT JOIN keeps a 'string' or 'uid' row whose text is gone: it gives 0, a NULL text and 1 in the
// last column, which is how a reader tells a lost text from an empty one.
inline constexpr TSqlStatement KGetMetadataValuesForFileQuery =
    "SELECT CASE mk.type          WHEN 'int'    THEN md.value_id          WHEN 'fileid' THEN"
    " md.value_id          ELSE 0        END,        CASE mk.type          WHEN 'string' THEN"
    " mv.value          WHEN 'uid'    THEN mv.value          ELSE ''        END, mk.name,"
    " mk.type, mk.type IN ('string', 'uid') AND mv.id IS NULL"
    "   FROM metadata md LEFT JOIN metadata_values mv     ON md.value_id = mv.id,"
    "        metadata_keys mk  WHERE md.key_id = mk.id    AND md.file_id = :fileid";
// Use it only with keys whose values are texts; the number of an 'int' key would be taken for the
// id of some unrelated text. Children that share a value give one row each.
inline constexpr TSqlStatement KGetMetadataStringValuesForChildrenQuery =
    "SELECT mv.value   FROM metadata_values mv, metadata md   WHERE md.key_id = :keyid AND"
    " md.value_id = mv.id     AND md.file_id IN (SELECT file_id                          FROM"
    " files                         WHERE parent_id = :parentid)";
// Subfolders without children do not appear, because the join needs at least one file in them.
// With A holding three files and B none, the result is the single row A, 3.
inline constexpr TSqlStatement KCountSubfolderChildrenQuery =
    "SELECT folder.name, COUNT(file.name)   FROM files file, files folder   WHERE folder.file_id"
    " = file.parent_id     AND file.parent_id IN (SELECT file_id FROM files"
    "                             WHERE parent_id = :parentid)   GROUP BY folder.name ";
// One row per value; the order by folder name keeps the rows of a folder together, so they can be
// gathered in one pass. Subfolders without a value for the key are missing from the result.
inline constexpr TSqlStatement KGetMetadataStringValuesForSubfolderChildrenQuery =
    "SELECT folder.name, mv.value   FROM metadata md, files file, files folder, metadata_values"
    " mv   WHERE folder.file_id = file.parent_id AND md.key_id = :keyid     AND md.file_id ="
    " file.file_id AND md.value_id = mv.id     AND file.parent_id IN (SELECT file_id"
    "                              FROM files                             WHERE parent_id ="
    " :parentid)   ORDER BY folder.name ";
// The column order is shared with the three find queries below and KAllDescendantFilesQuery, so a
// change here has to be made in all of them if they are read by the same code.
inline constexpr TSqlStatement KGetFileQuery =
    "SELECT file_id, parent_id, file_type, mod_date, file_size, name   FROM files  WHERE file_id"
    " = :fileid";
// The bound name is a LIKE pattern: % and _ act as wildcards, and ASCII letters match in either
// case. The IN test keeps a file to one row however many ancestor pairs it has.
inline constexpr TSqlStatement KFindFilesByFileNameQuery =
    "SELECT f.file_id, f.parent_id, f.file_type, f.mod_date, f.file_size, f.name   FROM files AS"
    " f  WHERE f.file_id IN (SELECT an.file_id                        FROM ancestors AS an,"
    "                             (SELECT file_id FROM roots) as r                       WHERE"
    " an.ancestor_id = r.file_id)    AND NOT matches_any_folder(f.file_type)    AND f.name LIKE"
    " :name ";
// The same pattern search at any depth below one folder, which need not lie below a root.
inline constexpr TSqlStatement KFindFilesByFileNameInFolderQuery =
    "SELECT f.file_id, f.parent_id, f.file_type, f.mod_date, f.file_size, f.name   FROM files AS"
    " f  WHERE f.file_id IN (SELECT an.file_id                        FROM ancestors AS an"
    "                       WHERE an.ancestor_id = :ancestorid)    AND NOT"
    " matches_any_folder(f.file_type)    AND f.name LIKE :name ";
// The text must match exactly. Files are not limited to those below a root, and a file that
// carries the value twice is returned twice.
inline constexpr TSqlStatement KFindDocSrcFilesQuery =
    "SELECT f.file_id, f.parent_id, f.file_type, f.mod_date, f.file_size, f.name   FROM files AS"
    " f, metadata AS md,        metadata_values AS mv  WHERE f.file_id = md.file_id AND"
    " md.key_id = :keyid   AND md.value_id = mv.id AND mv.value = :documentid";
// Every depth is included, and folders as well as files, but not the starting folder.
inline constexpr TSqlStatement KAllDescendantFilesQuery =
    "SELECT file_id, parent_id, file_type, mod_date, file_size, name   FROM files  WHERE file_id"
    " IN (SELECT file_id                      FROM ancestors                     WHERE"
    " ancestor_id = :ancestorid)";
// The level starts at its default of 0, so a new place shows up in roots until
// KUpdateLibraryFoldersLevelStmt has run. A second insert of the same file is ignored and the
// first kind stays.
inline constexpr TSqlStatement KInsertLibraryFolderStmt =
    "INSERT INTO places (file_id, folder_kind) VALUES (:fileid, :kind)";
inline constexpr TSqlStatement KDeleteAllFromLibraryFoldersStmt = "DELETE FROM places";
// The level is the number of places above a place. If 10 contains 20 and 20 contains 30, and all
// three are places, they get 0, 1 and 2, and only 10 appears in roots. It reads ancestors, so it
// has to run again after places are added or removed and after a move that changes what lies above
// them.
inline constexpr TSqlStatement KUpdateLibraryFoldersLevelStmt =
    "UPDATE places   SET level =     (SELECT COUNT(*) FROM ancestors        INNER JOIN places AS"
    " all_places        ON ancestors.ancestor_id = all_places.file_id          WHERE"
    " ancestors.file_id = places.file_id); ";
inline constexpr TSqlStatement KSqlLoadLibraryFoldersFileIdStmt = "SELECT file_id FROM places";
inline constexpr TSqlStatement KLoadLibraryRootsStmt = "SELECT file_id, folder_kind FROM roots";
// A root itself counts as 0 here, as it is not its own ancestor. With levels up to date, a file
// has one root above it at most.
inline constexpr TSqlStatement KSqlFileBelowLibraryRoots =
    "SELECT count(*) FROM ancestors AS an  WHERE an.ancestor_id IN (SELECT file_id FROM roots)"
    "    AND an.file_id = :fileid";
// Looks at all places, not just the roots, so a read-only place nested in a writable one is found
// too. The second half of the OR covers the file being such a place itself, and then every
// ancestor pair of the file counts. Read the result as zero or not zero, not as a number of
// places. The list of kinds is joined into the text twice, since it is not a bound parameter.
inline constexpr TSqlStatement KSqlFileBelowReadOnlyLibraryRootsQuery = SqlStatement(
    "SELECT COUNT(*) FROM ancestors AS an  WHERE (an.ancestor_id IN (SELECT file_id FROM places"
    "                             WHERE folder_kind IN ",
    KReadOnlyPlaceKinds,
    ")         OR an.file_id IN"
    " (SELECT file_id FROM places                            WHERE folder_kind IN ",
    KReadOnlyPlaceKinds, "))    AND an.file_id = :fileid ");
// Goes into the temporary table, so the place counts as unavailable on this connection only. It
// then appears in used_places, which keeps its files from being marked as unused.
inline constexpr TSqlStatement KInsertUnavailPlaceStmt =
    "INSERT INTO unavail_places (file_id) VALUES (:fileid)";
inline constexpr TSqlStatement KDeleteAllFromUnavailPlaceStmt = "DELETE FROM unavail_places";
// SQLite assigns the ROWID, and that number is what files.aggr_id has to receive, through
// KSqlSetAggrIdOnFileStmt.
inline constexpr TSqlStatement KSqlInsertSearchAggregationStmt =
    "INSERT INTO search_aggregation (sys, tags) VALUES (:sys, :tags)";
// The link runs only from the file to the search row. If the file pointed at another search row
// before, that one stays behind until a cleanup statement removes it.
inline constexpr TSqlStatement KSqlSetAggrIdOnFileStmt =
    "UPDATE files    SET aggr_id = :aggrid,        md_version = :mdversion  WHERE file_id ="
    " :fileid";
// Hands all files of one place to another, for example to the enclosing place or 0 when a place is
// given up.
inline constexpr TSqlStatement KUpdateFilesWithPlaceIdToPlaceIdStmt =
    "UPDATE files    SET place_id = :toplaceid  WHERE place_id = :placeid";
// For a place that begins inside another. When 20 becomes a place within 10, the files below 20
// that had 10 change to 20. Files of a place 30 deeper inside keep 30, since their place_id is not
// 10. The row of 20 itself is not below 20 and keeps 10.
inline constexpr TSqlStatement KUpdateFilesWithPlaceIdAndAncestorToPlaceIdStmt =
    "UPDATE files    SET place_id = :toplaceid  WHERE place_id = :placeid    AND file_id IN"
    " (SELECT file_id                      FROM ancestors                     WHERE"
    " ancestors.ancestor_id = :ancestorid)";
// The subselect gives the date stored as metadata under the bound key, and only for folders; for
// other files, or where none is stored, the column is NULL. The value_id is used directly as the
// number.
inline constexpr TSqlStatement KSqlFilesInFolderForRescanningQuery =
    "SELECT f.file_id, f.name, f.file_type, f.mod_date, f.file_size, f.md_version,"
    "        f.scanner_version,        (SELECT md.value_id FROM metadata AS md, files AS f0"
    "          WHERE md.file_id = f.file_id AND f0.file_id = f.file_id            AND"
    " matches_any_folder(f0.file_type)            AND md.key_id = :propfilemoddatekeyid),"
    "        f.flags   FROM files AS f  WHERE f.parent_id = :parentid";
// The same data for a single file, but without the leading file_id, so each column sits one
// position earlier than in KSqlFilesInFolderForRescanningQuery.
inline constexpr TSqlStatement KSqlFileDataForRescanningQuery =
    "SELECT f.name, f.file_type, f.mod_date, f.file_size, f.md_version, f.scanner_version,"
    "        (SELECT md.value_id FROM metadata AS md, files AS f0          WHERE md.file_id ="
    " :fileid AND f0.file_id = :fileid            AND matches_any_folder(f0.file_type)"
    "            AND md.key_id = :propfilemoddatekeyid),        f.flags   FROM files AS f  WHERE"
    " f.file_id = :fileid";
// Two cases are joined. The first finds files of the given type below a root whose device name is
// one of the three and which have no entry for the patch file key. The second finds entries under
// that key whose value_id, here the id of a file, no longer has a row in files; it is not limited
// to the roots. UNION returns a file once even if it has several such entries.
inline constexpr TSqlStatement KSqlFilesWithBrokenPatchRefQuery =
    "SELECT f.file_id   FROM files f, metadata md, metadata_values mv,        (SELECT file_id"
    " FROM ancestors          WHERE ancestor_id IN (SELECT file_id FROM roots)) AS an  WHERE"
    " f.file_id = md.file_id    AND md.key_id = :devicenamekey    AND f.file_type ="
    " :kdvfiletypeid    AND md.value_id = mv.id    AND mv.value IN ('Vur Instrument',"
    "                     'Vur Audio Effect',                     'Vur MIDI Effect')    AND"
    " f.file_id = an.file_id    AND f.file_id NOT IN (SELECT file_id FROM metadata"
    "                           WHERE key_id = :patchfilekey) UNION SELECT md.file_id FROM"
    " metadata md LEFT JOIN files f     ON md.value_id = f.file_id  WHERE md.key_id ="
    " :patchfilekey    AND f.file_id is NULL";
inline constexpr TSqlStatement KSqlGetFileTypeForFileQuery =
    "SELECT f.file_type   FROM files AS f  WHERE f.file_id = :fileid";
inline constexpr TSqlStatement KSqlGetScannerVersionForFileQuery =
    "SELECT f.scanner_version   FROM files AS f  WHERE f.file_id = :fileid";
// Has the same effect as KSqlDeleteUnreferencedSearchAggregationValuesStmt, but probes
// files_aggr_id once per search row instead of building a list. It needs no NULL test, as a NULL
// aggr_id never equals a ROWID.
inline constexpr TSqlStatement KSqlCleanupUnusedSearchAggregationStmt =
    "DELETE FROM search_aggregation  WHERE NOT EXISTS (SELECT 1 FROM files"
    "                     WHERE files.aggr_id = search_aggregation.ROWID)";
// The patterns are not removed along with the folders, so KSqlDeleteAllVFolderPatternsStmt has to
// run as well.
inline constexpr TSqlStatement KSqlDeleteAllVFoldersStmt = "DELETE FROM vfolders";
inline constexpr TSqlStatement KSqlDeleteAllVFolderPatternsStmt = "DELETE FROM vfolder_patterns";
inline constexpr TSqlStatement KSqlInsertVFolderStmt =
    "INSERT INTO vfolders (vfolder_id, group_id, name)        VALUES (:vfolderid, :groupid,"
    " :name) ";
// A folder can have any number of patterns, one row each, and nothing stops the same pattern from
// being stored twice.
inline constexpr TSqlStatement KSqlInsertVFolderPatternStmt =
    "INSERT INTO vfolder_patterns (vfolder_id, name)        VALUES (:vfolderid, :name) ";
// Only sets bits and never clears any. It covers each file that carries the key, whatever its
// value, and everything below it; the UNION adds the carriers themselves, which ancestors does not
// list under their own id.
inline constexpr TSqlStatement KResetAllDeviceFolderVisibilityFlagsStmt =
    "UPDATE files SET flags = flags | :vizflags   WHERE file_id IN (SELECT an.file_id FROM"
    " ancestors AS an                      WHERE an.ancestor_id IN (SELECT md.file_id"
    "                                                 FROM metadata AS md"
    "                                                WHERE md.key_id = :devicefolderkey)"
    "                     UNION                     SELECT md.file_id                       FROM"
    " metadata AS md                      WHERE md.key_id = :devicefolderkey) ";
// Clears the masked bits and then sets the new ones, leaving the others alone: flags 7 with mask 3
// and new value 2 gives 4, then 6. New bits should lie within the mask, because bits outside it
// would be set and never cleared. Only folders whose key holds this device name are taken, with
// all that is below them.
inline constexpr TSqlStatement KSetDeviceFolderVisibilityFlagsForFilesStmt =
    "UPDATE files SET flags = (flags & ~:vizflags) | :newvizflags   WHERE file_id IN (SELECT"
    " an.file_id FROM ancestors AS an                      WHERE an.ancestor_id IN (SELECT"
    " md.file_id                                                 FROM metadata AS md,"
    " metadata_values AS mv                                                WHERE md.value_id ="
    " mv.id                                                  AND md.key_id = :devicefolderkey"
    "                                                  AND mv.value = :devicename)"
    "                     UNION                     SELECT md.file_id                       FROM"
    " metadata AS md, metadata_values AS mv                      WHERE md.value_id = mv.id AND"
    " md.key_id = :devicefolderkey                        AND mv.value = :devicename) ";
// The second SELECT adds the folder itself, so it changes together with its contents.
inline constexpr TSqlStatement KSetVisibilityFlagsForFilesStmt =
    "UPDATE files SET flags = (flags & ~:vizflags) | :newvizflags   WHERE file_id IN (SELECT"
    " file_id FROM ancestors WHERE ancestor_id = :folderid                     UNION"
    "                     SELECT :folderid) ";
// Has no WHERE, so it writes every row and overrides whatever the narrower statements set within
// the mask before.
inline constexpr TSqlStatement KSetVisibilityFlagsForAllFilesStmt =
    "UPDATE files SET flags = (flags & ~:vizflags) | :newvizflags ";
inline constexpr TSqlStatement KSetVisibilityFlagsForFileStmt =
    "UPDATE files SET flags = (flags & ~:vizflags) | :newvizflags WHERE file_id = :fileid ";
// Clears bit 1 and sets bit 2 for folders marked with the value 1 and for all below them: 3
// becomes 2, and 11 becomes 10. The 1 is the number itself, not the id of a text. A wider flags
// update that runs later overwrites these bits, so this one has to follow it.
inline constexpr TSqlStatement KSetVisibilityForUnbrowsableFoldersStmt =
    "UPDATE files SET flags = (flags & ~3) | 2   WHERE file_id IN (SELECT file_id FROM ancestors"
    "                      WHERE ancestor_id IN (                    SELECT file_id FROM"
    " metadata                      WHERE key_id = :hiddenfolderkeyid                        AND"
    " value_id = 1)                     UNION                                         SELECT"
    " file_id FROM metadata                      WHERE key_id = :hiddenfolderkeyid"
    "                        AND value_id = 1                   ) ";
inline constexpr TSqlStatement KFileFlagsStmt = "SELECT flags FROM files WHERE file_id = :fileid ";
inline constexpr TSqlStatement KGetPlaceIdStmt =
    "SELECT place_id FROM files WHERE file_id = :fileid ";
// Returns every place above the file, nested ones included, but not the file itself even if it is
// a place. The order is not set, so the first row need not be the nearest.
inline constexpr TSqlStatement KGetPlaceAncestorsStmt =
    "SELECT file_id   FROM places   WHERE file_id IN (SELECT ancestor_id"
    "                       FROM ancestors                       WHERE file_id = :fileid) ";

// --- Named statements of the metadata keys
// --------------------------------------------------------

inline constexpr TSqlStatement KGetAllMetadataKeysQuery =
    "SELECT mk.id, mk.name, mk.type, mk.multiple   FROM metadata_keys mk";
// The type decides how every value under the key is read, and the queries compare it with the
// lower-case words 'int', 'fileid', 'string' and 'uid'. Any other word would read back as 0 and an
// empty text.
inline constexpr TSqlStatement KInsertMetadataKeyStmt =
    "INSERT INTO metadata_keys (id, name, type, multiple)   VALUES (:id, :name, :type, :multiple)";

// The file database's own statements (name and text), in the order of registration.
inline constexpr TNamedStatement KFileDbStatements[] = {
    {"KInsertFileStmt", KInsertFileStmt},
    {"KUpdateFileStmt", KUpdateFileStmt},
    {"KUpdateFileWithoutScannerVersionStmt", KUpdateFileWithoutScannerVersionStmt},
    {"KFindFileInFolderQuery", KFindFileInFolderQuery},
    {"KFindMetadataValueQuery", KFindMetadataValueQuery},
    {"KInsertMetadataValueStmt", KInsertMetadataValueStmt},
    {"KInsertMetadataRefValueStmt", KInsertMetadataRefValueStmt},
    {"KFindRootQuery", KFindRootQuery},
    {"KInsertAncestorRelationStmt", KInsertAncestorRelationStmt},
    {"KAllDescendantIdsQuery", KAllDescendantIdsQuery},
    {"KDeleteFileStmt", KDeleteFileStmt},
    {"KDeleteDescendantTreeStmt", KDeleteDescendantTreeStmt},
    {"KDeleteMetadataRefTreeStmt", KDeleteMetadataRefTreeStmt},
    {"KDeleteSearchAggregationTreeStmt", KDeleteSearchAggregationTreeStmt},
    {"KDeleteMetadataRefStmt", KDeleteMetadataRefStmt},
    {"KDeleteUnreferencedMetadataValuesStmt", KDeleteUnreferencedMetadataValuesStmt},
    {"KSqlDeleteUnreferencedSearchAggregationValuesStmt",
     KSqlDeleteUnreferencedSearchAggregationValuesStmt},
    {"KDeleteAncestorRelationsForNodeStmt", KDeleteAncestorRelationsForNodeStmt},
    {"KDeleteAncestorRelationsForLeafStmt", KDeleteAncestorRelationsForLeafStmt},
    {"KIsFileAFolderQuery", KIsFileAFolderQuery},
    {"KGetParentIdQuery", KGetParentIdQuery},
    {"KSqlGetFileNameByIdQuery", KSqlGetFileNameByIdQuery},
    {"KUpdateFileParentIdStmt", KUpdateFileParentIdStmt},
    {"KUpdateFileNameStmt", KUpdateFileNameStmt},
    {"KIncreaseUseCountQuery", KIncreaseUseCountQuery},
    {"KUseCountQuery", KUseCountQuery},
    {"KMaxUseCountQuery", KMaxUseCountQuery},
    {"KDeleteAncestorBottomRelationStmt", KDeleteAncestorBottomRelationStmt},
    {"KAllChildrenQuery", KAllChildrenQuery},
    {"KGetPlaceIdQuery", KGetPlaceIdQuery},
    {"KSqlGetFileDataQuery", KSqlGetFileDataQuery},
    {"KSqlFileTypeScannerVersionsQuery", KSqlFileTypeScannerVersionsQuery},
    {"KCopyFileIntoQuery", KCopyFileIntoQuery},
    {"KCopyMetadataRefIntoQuery", KCopyMetadataRefIntoQuery},
    {"KCountChildrenQuery", KCountChildrenQuery},
    {"KGetMetadataValuesForFileQuery", KGetMetadataValuesForFileQuery},
    {"KGetMetadataStringValuesForChildrenQuery", KGetMetadataStringValuesForChildrenQuery},
    {"KCountSubfolderChildrenQuery", KCountSubfolderChildrenQuery},
    {"KGetMetadataStringValuesForSubfolderChildrenQuery",
     KGetMetadataStringValuesForSubfolderChildrenQuery},
    {"KGetFileQuery", KGetFileQuery},
    {"KFindFilesByFileNameQuery", KFindFilesByFileNameQuery},
    {"KFindFilesByFileNameInFolderQuery", KFindFilesByFileNameInFolderQuery},
    {"KFindDocSrcFilesQuery", KFindDocSrcFilesQuery},
    {"KAllDescendantFilesQuery", KAllDescendantFilesQuery},
    {"KInsertLibraryFolderStmt", KInsertLibraryFolderStmt},
    {"KDeleteAllFromLibraryFoldersStmt", KDeleteAllFromLibraryFoldersStmt},
    {"KUpdateLibraryFoldersLevelStmt", KUpdateLibraryFoldersLevelStmt},
    {"KSqlLoadLibraryFoldersFileIdStmt", KSqlLoadLibraryFoldersFileIdStmt},
    {"KLoadLibraryRootsStmt", KLoadLibraryRootsStmt},
    {"KSqlFileBelowLibraryRoots", KSqlFileBelowLibraryRoots},
    {"KSqlFileBelowReadOnlyLibraryRootsQuery", KSqlFileBelowReadOnlyLibraryRootsQuery},
    {"KInsertUnavailPlaceStmt", KInsertUnavailPlaceStmt},
    {"KDeleteAllFromUnavailPlaceStmt", KDeleteAllFromUnavailPlaceStmt},
    {"KSqlInsertSearchAggregationStmt", KSqlInsertSearchAggregationStmt},
    {"KSqlSetAggrIdOnFileStmt", KSqlSetAggrIdOnFileStmt},
    {"KUpdateFilesWithPlaceIdToPlaceIdStmt", KUpdateFilesWithPlaceIdToPlaceIdStmt},
    {"KUpdateFilesWithPlaceIdAndAncestorToPlaceIdStmt",
     KUpdateFilesWithPlaceIdAndAncestorToPlaceIdStmt},
    {"KSqlFilesInFolderForRescanningQuery", KSqlFilesInFolderForRescanningQuery},
    {"KSqlFileDataForRescanningQuery", KSqlFileDataForRescanningQuery},
    {"KSqlFilesWithBrokenPatchRefQuery", KSqlFilesWithBrokenPatchRefQuery},
    {"KSqlGetFileTypeForFileQuery", KSqlGetFileTypeForFileQuery},
    {"KSqlGetScannerVersionForFileQuery", KSqlGetScannerVersionForFileQuery},
    {"KSqlCleanupUnusedSearchAggregationStmt", KSqlCleanupUnusedSearchAggregationStmt},
    {"KSqlDeleteAllVFoldersStmt", KSqlDeleteAllVFoldersStmt},
    {"KSqlDeleteAllVFolderPatternsStmt", KSqlDeleteAllVFolderPatternsStmt},
    {"KSqlInsertVFolderStmt", KSqlInsertVFolderStmt},
    {"KSqlInsertVFolderPatternStmt", KSqlInsertVFolderPatternStmt},
    {"KResetAllDeviceFolderVisibilityFlagsStmt", KResetAllDeviceFolderVisibilityFlagsStmt},
    {"KSetDeviceFolderVisibilityFlagsForFilesStmt", KSetDeviceFolderVisibilityFlagsForFilesStmt},
    {"KSetVisibilityFlagsForFilesStmt", KSetVisibilityFlagsForFilesStmt},
    {"KSetVisibilityFlagsForAllFilesStmt", KSetVisibilityFlagsForAllFilesStmt},
    {"KSetVisibilityFlagsForFileStmt", KSetVisibilityFlagsForFileStmt},
    {"KSetVisibilityForUnbrowsableFoldersStmt", KSetVisibilityForUnbrowsableFoldersStmt},
    {"KFileFlagsStmt", KFileFlagsStmt},
    {"KGetPlaceIdStmt", KGetPlaceIdStmt},
    {"KGetPlaceAncestorsStmt", KGetPlaceAncestorsStmt},
};
// A statement added to the table needs this number raised with it, or the build stops. The
// metadata key statements above and the statements further down are not part of the table and are
// not counted.
inline constexpr int32_t KFileDbStatementCount = 76;
static_assert(sizeof(KFileDbStatements) / sizeof(KFileDbStatements[0]) == KFileDbStatementCount,
              "every named statement of the file database is registered");

// The search rows that match, counted up to :limit: the browser's queries choose how to drive a
// search by it. Registered after the catalogue.
inline constexpr TSqlStatement KCountSearchMatchesQuery =
    "SELECT count(*) FROM (SELECT 1 FROM search_aggregation WHERE sys MATCH :searchstring"
    "                       LIMIT :limit)";

// Storing a new row, registered after the catalogue as well. The row is written with its search
// row at once (the search row is written first), so that the row is not written a second time;
// the rows stored are those of the insert, the search row and its reference above. A new row has
// no descendants, so its ancestry is its parent and the parent's ancestors.
inline constexpr TSqlStatement KInsertFileWithSearchRowStmt =
    "INSERT INTO files (file_id, parent_id, file_type, mod_date, file_size, name, flags,"
    " scanner_version, place_id, aggr_id, md_version) VALUES (:fileid, :parentid, :filetype,"
    " :moddate, :filesize, :name, :flags, :scannerversion, (CASE WHEN :parentid = 0 THEN 0"
    " WHEN :parentid IN (select file_id from places) THEN :parentid ELSE (select place_id from"
    " files as parent where parent.file_id = :parentid) END), :aggrid, :mdversion)";
// UNION ALL needs no search for duplicates, as a parent is not among its own ancestors. With 2
// below 1, a new file 9 in 2 gets (9,2) and (9,1). The parent's pairs must already be stored, so
// parents go in before their children.
inline constexpr TSqlStatement KInsertNewFileAncestorsStmt =
    "INSERT INTO ancestors (file_id, ancestor_id) SELECT :fileid, :parentid UNION ALL"
    " SELECT :fileid, ancestor_id FROM ancestors WHERE file_id = :parentid";

// --- Statements of the cleanup component, in the order of registration ---------------------------

inline constexpr TSqlStatement KLoadVariousStatisticCountsQuery =
    "SELECT (SELECT count(*) FROM files WHERE flags & 8 <> 8),"
    "       (SELECT count(*) FROM files WHERE flags & 8 = 8),"
    "       (SELECT count(*) FROM ancestors),"
    "       (SELECT count(*) FROM metadata),"
    "       (SELECT count(*) FROM metadata_values),"
    "       (SELECT count(*) FROM places)";
// Marks every file that is neither below a used place, nor one itself, nor above one.
inline constexpr TSqlStatement KMarkUnusedFilesStmt =
    "UPDATE files SET flags = flags | 8 "
    " WHERE file_id NOT IN (SELECT file_id FROM ancestors"
    "                        WHERE ancestor_id IN (SELECT file_id FROM used_places)"
    "                       UNION"
    "                       SELECT file_id FROM used_places"
    "                       UNION"
    "                       SELECT ancestor_id FROM ancestors"
    "                        WHERE file_id IN (SELECT file_id FROM used_places))";
// In SQLite & binds tighter than =, unlike in C, so the test reads (flags & 8) = 8. It limits the
// writes to rows that carry the mark. Marking only sets the bit, so files that are in use again
// keep it until this statement runs.
inline constexpr TSqlStatement KResetUnusedFilesMarkStmt =
    "UPDATE files SET flags = (flags & ~8)  WHERE flags & 8 = 8";
// Returns only marked files with nothing below them, up to :maxnumber at a time. If 5 contains 6
// and 6 contains 7, all marked, the first call gives 7. Once 7 and its ancestor pairs are deleted
// the next gives 6, then 5. The pairs have to go with each file, or its folder never comes up.
inline constexpr TSqlStatement KSomeUnusedFilesQuery =
    "SELECT file_id FROM files  WHERE flags & 8 = 8   AND NOT EXISTS (SELECT 1 FROM ancestors "
    "WHERE ancestor_id = files.file_id)  LIMIT :maxnumber";

// --- Statements of the optimizer statistics component --------------------------------------------

inline constexpr TSqlStatement KCheckStatTableExistence =
    "SELECT COUNT(*)   FROM sqlite_master   WHERE type = 'table'     AND name = 'sqlite_stat1' ";
// Registered only once `sqlite_stat1` exists.
inline constexpr TSqlStatement KCurrentOptimizerStatisticsQuery =
    "SELECT tbl, stat   FROM sqlite_stat1   ORDER BY tbl ";
// Gives one row with the exact counts at this moment. The first number in a stat entry of
// sqlite_stat1 is the row count when the statistics were gathered, so the two can be compared to
// see how far a table has grown or shrunk since.
inline constexpr TSqlStatement KCurrentRowCountsQuery =
    "SELECT (SELECT COUNT(*) FROM files),"
    "       (SELECT COUNT(*) FROM metadata),"
    "       (SELECT COUNT(*) FROM metadata_values),"
    "       (SELECT COUNT(*) FROM ancestors)";

} // namespace kestrix
