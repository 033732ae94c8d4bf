// The SQL texts of the database control. The statement registry keys statements on the address
// of their SQL text, so each text is one named array with a single definition for the whole
// program (an inline variable), never a literal that the linker might merge or duplicate.
#pragma once

namespace kestrix {

inline constexpr char KNextCounterValueSql[] = "SELECT value FROM counter WHERE name = :name";
inline constexpr char KCreateCounterSql[] =
    "INSERT INTO counter (name, value) VALUES (:name, :value)";
inline constexpr char KUpdateCounterSql[] = "UPDATE counter SET value = :value WHERE name = :name";
inline constexpr char KPageSizeSql[] = "PRAGMA page_size = 4096";
inline constexpr char KCreateCounterTableSql[] =
    "CREATE TABLE counter (    name    VARCHAR(64),    value   INTEGER     ); CREATE INDEX "
    "counter_name ON counter (name); ";
inline constexpr char KSelectVersionSql[] = "SELECT version, platform FROM version";
inline constexpr char KCreateVersionTableSql[] =
    "CREATE TABLE version (  version  INT,         platform INT )";
inline constexpr char KHasVersionTableSql[] =
    "SELECT count(*) FROM sqlite_master  WHERE name = 'version' AND type = 'table'";
inline constexpr char KInsertVersionSql[] =
    "INSERT INTO version (version, platform) VALUES (:version, :platform)";
inline constexpr char KUpdateVersionSql[] = "UPDATE version    SET version = :version";

} // namespace kestrix
