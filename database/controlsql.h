// The SQL texts of the database control: the counter statements it registers, and the texts it
// runs once.
#pragma once

#include "database/statementtext.h"

namespace kestrix {

inline constexpr TSqlStatement KNextCounterValueSql =
    "SELECT value FROM counter WHERE name = :name";
// The index on name is not unique, so running this twice for one name adds a second row instead of
// failing.
inline constexpr TSqlStatement KCreateCounterSql =
    "INSERT INTO counter (name, value) VALUES (:name, :value)";
// A name without a row changes nothing and raises no error.
inline constexpr TSqlStatement KUpdateCounterSql =
    "UPDATE counter SET value = :value WHERE name = :name";
// SQLite applies this only while the database is still empty, so it must run before the first
// table is created.
inline constexpr char KPageSizeSql[] = "PRAGMA page_size = 4096";
// Two statements in one text: preparing it once would compile only the CREATE TABLE.
inline constexpr char KCreateCounterTableSql[] =
    "CREATE TABLE counter (    name    VARCHAR(64),    value   INTEGER     ); CREATE INDEX "
    "counter_name ON counter (name); ";
inline constexpr char KSelectVersionSql[] = "SELECT version, platform FROM version";
inline constexpr char KCreateVersionTableSql[] =
    "CREATE TABLE version (  version  INT,         platform INT )";
// Gives one row holding 0 or 1, where selecting from a missing version table would be an error.
inline constexpr char KHasVersionTableSql[] =
    "SELECT count(*) FROM sqlite_master  WHERE name = 'version' AND type = 'table'";
inline constexpr char KInsertVersionSql[] =
    "INSERT INTO version (version, platform) VALUES (:version, :platform)";
// Without a WHERE it sets every row, and platform keeps its value.
inline constexpr char KUpdateVersionSql[] = "UPDATE version    SET version = :version";

} // namespace kestrix
