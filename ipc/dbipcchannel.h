// The database transport of the inter-process channels (see ipcchannel.h): the two peers share
// one SQLite database file (an in-process pair shares one memory database) and exchange messages
// as rows of the table "messages". A peer sends by inserting a row addressed to the other peer
// (".server" or ".client") and receives inside `Poll` by reading the rows addressed to itself,
// oldest first, dispatching each and deleting it once its listeners returned.
//
//   TPtr<TDbIPCChannelImpl> server(CreateDbIPCChannel());
//   server->Open(TString(u"/run/user/1000/updates.db"), KIPCRoleServer);  // a new, empty table
//   ... the other process opens the same file as client ...
//   server->Send(TString(u"progress"), TString(u"42"));
//   server->Poll();
//
// The server deletes an existing file at the path and makes a new one itself, readable by our
// user alone and never through a link planted at the path. A client opens only the file its
// server made: never through a link and never making one; it fails to open when the file or its
// table is missing. Journal and synchronous modes are off.
// The channel has no threads: every operation runs on the caller's thread. A listener that
// throws leaves its row in the table, so the next `Poll` dispatches it again.
//
// Thread-safety: one owner thread per channel (the two channels of a pair share a connection, so
// they share the owner thread). Lifetime: counted; the last release finalizes the statements and
// closes the connection the channel opened.
#pragma once

#include <cstdint>
#include <utility>

#include "core/ptr.h"
#include "core/string.h"
#include "database/database.h"
#include "database/statement.h"
#include "ipc/ipcchannel.h"

namespace kestrix {

// The statement that makes the table; one blank follows the semicolon.
inline constexpr const char* KDbIPCCreateTableSql =
    "CREATE TABLE messages (    id          INTEGER PRIMARY KEY ASC,    sender      TEXT(100) "
    "NOT NULL,     receiver    TEXT(100) NOT NULL,     event_type  TEXT(100) NOT NULL,     "
    "payload     BLOB   ); ";

class TDbIPCChannelImpl : public TIPCChannel {
public:
  TDbIPCChannelImpl();

  // Opens the database file at `path` as server (KIPCRoleServer: the old file is deleted, a new
  // one made with mode 0600 and the table created) or client. Throws
  // `IDatabase::TDatabaseException` when the file cannot be made or opened, when a client finds no
  // file or a link at the path, or when the table is missing (a client before its server; the
  // connection is closed again), and the file service's
  // `TException` when an old file cannot be deleted.
  void Open(const TString& path, int32_t role) override;
  // Role 1 (server): own ".server", peer ".client"; role 0: the reverse; any other value changes
  // nothing.
  void SetRole(int32_t role);
  // Prepares the insert, select, delete and count statements, replacing those held; throws
  // `IDatabase::TDatabaseException` (the statements held so far are kept) when one is refused.
  void PrepareStatements();
  // Inserts a row from us to the peer.
  void Send(const TString& eventType, const TString& payload) override;
  // Dispatches and deletes the rows addressed to us, in ascending id, until none is left.
  void Poll() override;
  // Deletes the row; while the database is busy, rolls back an open transaction and tries again.
  void DeleteMessage(int64_t id);
  // The rows of the table in both directions.
  int32_t GetPendingMessageCount() override;
  TPtr<IDatabase> GetDatabase() const { return mDatabase; }
  // Creates the table on the channel's connection.
  void CreateTable();
  // As server (role 1): opens a memory database on the channel's own connection and creates the
  // table; otherwise adopts `database` (which the channel then never closes).
  void OpenShared(int32_t role, const TPtr<IDatabase>& database);
  // Finalizes the statements, closes the connection when the channel opened it, then stops
  // polling.
  void NotifyWeakReferences() override;

  const TString& GetOwnName() const { return mOwnName; }
  const TString& GetPeerName() const { return mPeerName; }

private:
  // Throws misuse (21) when the statements are not prepared.
  void RequireStatements() const;
  void ReleaseStatements();

  TPtr<IDatabase> mDatabase;
  TString mOwnName;
  TString mPeerName;
  bool mOpened = false;
  // Whether the connection is this channel's own (an adopted one stays open for its owner).
  bool mOwnsDatabase = true;
  TPtr<TDbStatement> mInsertStmt;
  TPtr<TDbStatement> mSelectStmt;
  TPtr<TDbStatement> mDeleteStmt;
  TPtr<TDbStatement> mCountStmt;
};

// A new, unopened database channel with a reference count of zero.
TDbIPCChannelImpl* CreateDbIPCChannel();

// Two channels on one shared memory database: {server, client}.
std::pair<TPtr<TDbIPCChannelImpl>, TPtr<TDbIPCChannelImpl>> CreateDbIPCChannelPair();

} // namespace kestrix
