// The key-order count: an SQL aggregate that reads an index's entries in the order a scan of the
// index meets them and counts each entry that does not sort after the one before it, comparing
// as SQLite orders the index's keys (kinds, collation, direction, row id last).
//
//   SELECT key_order('UTF-8', 'bn', 1, parent_id, name, rowid) FROM t INDEXED BY t_parent_name
//
// gives 0 for a sound index. SQLite's quick check does not look at key order inside index pages,
// and a look-up through an index whose entries are out of order misses rows that are there.
//
// Thread-safety: what SQLite allows of the connection it is registered on; no shared state.
#pragma once

#include <sqlite3.h>

namespace kestrix {

// Registers `name(encoding, collations, strict, value, ...)` on the connection: `encoding` is the
// answer of "PRAGMA encoding", `collations` one letter per value ('b' BINARY, 'n' NOCASE, 'r'
// RTRIM; upper case for a descending column), `strict` 1 when the values are a whole key (an
// equal neighbour is then out of order too), 0 for a prefix of one. The aggregate's value is the
// count of entries out of order; a description that does not fit its values fails the statement.
void RegisterKeyOrderCount(sqlite3* connection, const char* name);

} // namespace kestrix
