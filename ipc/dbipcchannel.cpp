// The database transport: messages as rows of the table "messages", sent by INSERT and taken by
// SELECT, dispatch and DELETE inside `Poll`.

#include "ipc/dbipcchannel.h"

#include "core/exception.h"
#include "database/databaseerror.h"
#include "platform/files.h"

namespace kestrix {

namespace {

// Carries a channel's messages through an SQLite table that both peers read and write. `Open` or
// `OpenShared` sets the two names, readies the connection and prepares the statements, which
// `Send`, `Poll`, `DeleteMessage` and `GetPendingMessageCount` then reuse and refuse to work
// without. A message goes in as a row under the receiver's name; the receiver's `Poll` reads it,
// runs the listeners and removes it. `NotifyWeakReferences` takes the set-up down again,
// statements before connection.
constexpr const char* KInsertSql =
    "INSERT INTO messages (sender, receiver, event_type, payload)   VALUES (:sender, :receiver, "
    ":event_type, :payload)";
// The INSERT names no id, so SQLite gives a new row one more than the largest id present, and
// ascending id is the order of sending. With rows 4 and 7 waiting, the next message gets 8.
constexpr const char* KSelectSql =
    "SELECT id, event_type, payload   FROM messages  WHERE receiver = :receiver ORDER BY id ASC";
constexpr const char* KDeleteSql = "DELETE FROM messages WHERE id = :id";
constexpr const char* KCountSql = "SELECT count(*) FROM messages";

const TString KServerName(u".server");
const TString KClientName(u".client");

// Makes the channel's new file: private to our user, and never through an existing entry (a
// link planted at the path included).
void MakePrivateFile(const TFileDesc& file, const TString& path) {
  platform::File created;
  if (created.Open(file.ToOsPath(), platform::OpenMode::CreateNew, 0600) != 0) {
    throw IDatabase::TDatabaseException(KDatabaseError,
                                        TString(u"Can't create the channel's file ") + path);
  }
}

// Opens the server's file as a client: only when it exists, and never through a link, so that a
// client makes no file where its server is missing.
void OpenServersFile(IDatabase& database, const TString& path) {
  database.SetOpenExistingOnly(true);
  try {
    database.Open();
  } catch (const IDatabase::TDatabaseException&) {
    // A database error passes unchanged; another `TException` becomes a database error below, so a
    // client without a server gets the same exception type as for other failed opens.
    throw;
  } catch (const TException&) {
    throw IDatabase::TDatabaseException(
        KDatabaseError,
        TString(u"No channel server: the channel's file is missing or a link: ") + path);
  }
}

// The statement prepared on the connection; the connection's error when SQLite refuses it.
TDbStatement* PrepareOrThrow(IDatabase& database, const char* sql) {
  TDbStatement* const statement = database.Prepare(sql);
  if (statement == nullptr) {
    throw IDatabase::TDatabaseException(database.GetLastErrorCode(),
                                        TString::FromUtf8(database.GetLastErrorMessage()));
  }
  return statement;
}

} // namespace

TDbIPCChannelImpl::TDbIPCChannelImpl() : mDatabase(SNewDatabase()) {}

void TDbIPCChannelImpl::Open(const TString& path, int32_t role) {
  SetRole(role);
  const TFileDesc file = TFileDesc::SFromPath(path);
  if (file.IsFolderForm() || file.ToOsPath().empty()) {
    throw IDatabase::TDatabaseException(KDatabaseError,
                                        TString(u"Not a path of a channel file: ") + path);
  }
  if (role == KIPCRoleServer) {
    // The old entry has to go first, because `MakePrivateFile` fails on an existing one. It leaves
    // an empty file, which SQLite opens as a new database without tables.
    file.Delete(false);
    MakePrivateFile(file, path);
  }
  mDatabase->SetFilePath(file);
  mDatabase->SetJournalMode(IDatabase::KJournalOff);
  mDatabase->SetSynchronousMode(IDatabase::KSynchronousOff);
  if (role == KIPCRoleServer) {
    mDatabase->Open();
  } else {
    OpenServersFile(*mDatabase, path);
  }
  try {
    if (role == KIPCRoleServer) {
      CreateTable();
    }
    // For a client this is also the test for the table: SQLite refuses to prepare a statement on a
    // table that does not exist.
    PrepareStatements();
  } catch (...) {
    // SQLite does not fully close a connection that still has unfinalized statements, so these go
    // first.
    ReleaseStatements();
    mDatabase->Close();
    throw;
  }
  mOpened = true;
}

void TDbIPCChannelImpl::SetRole(int32_t role) {
  if (role == KIPCRoleServer) {
    mOwnName = KServerName;
    mPeerName = KClientName;
  } else if (role == KIPCRoleClient) {
    mOwnName = KClientName;
    mPeerName = KServerName;
  }
}

// Each slot changes only once its new statement is prepared. If the third is refused, insert and
// select are already the new ones, while delete and count keep what they held.
void TDbIPCChannelImpl::PrepareStatements() {
  for (auto [statement, sql] : {std::pair{&mInsertStmt, KInsertSql},
                                {&mSelectStmt, KSelectSql},
                                {&mDeleteStmt, KDeleteSql},
                                {&mCountStmt, KCountSql}}) {
    TPtr<TDbStatement> prepared(PrepareOrThrow(*mDatabase, sql));
    if (*statement) {
      (*statement)->Finalize();
    }
    *statement = prepared;
  }
}

void TDbIPCChannelImpl::Send(const TString& eventType, const TString& payload) {
  RequireStatements();
  TScopedDbStatement insert(mInsertStmt.Get());
  insert->BindText(":sender", mOwnName)
      .BindText(":receiver", mPeerName)
      .BindText(":event_type", eventType)
      .BindText(":payload", payload);
  insert->Execute();
}

void TDbIPCChannelImpl::Poll() {
  RequireStatements();
  for (;;) {
    int64_t id = 0;
    TString eventType;
    TString payload;
    {
      // The inner block ends the select before the listeners run and the row is deleted. Only the
      // first row is taken; the next round selects anew, so a message that arrives while a
      // listener runs is still handled by this call.
      TScopedDbStatement select(mSelectStmt.Get());
      select->BindText(":receiver", mOwnName);
      if (!select->Step()) {
        return;
      }
      select->RequireColumns(3);
      select->GetInt64(0, id);
      select->GetText(1, eventType);
      select->GetText(2, payload);
    }
    DispatchEvent(eventType, payload);
    DeleteMessage(id);
  }
}

void TDbIPCChannelImpl::DeleteMessage(int64_t id) {
  RequireStatements();
  for (;;) {
    try {
      TScopedDbStatement remove(mDeleteStmt.Get());
      remove->BindInt64(":id", id);
      remove->Execute();
      return;
    } catch (const IDatabase::TDatabaseException& error) {
      // Only busy is retried, with no limit on the tries: the loop ends with a DELETE that ran or
      // with another error. `remove` is already destroyed here, before any rollback.
      if (!error.IsBusy()) {
        throw;
      }
    }
    // A busy DELETE leaves no transaction of its own; only one that is open is rolled back.
    if (mDatabase->IsInTransaction()) {
      mDatabase->Rollback();
    }
  }
}

int32_t TDbIPCChannelImpl::GetPendingMessageCount() {
  RequireStatements();
  TScopedDbStatement count(mCountStmt.Get());
  if (!count->Step()) {
    return 0;
  }
  count->RequireColumns(1);
  int32_t rows = 0;
  count->GetInt(0, rows);
  return rows;
}

void TDbIPCChannelImpl::CreateTable() {
  mDatabase->Execute(KDbIPCCreateTableSql);
}

void TDbIPCChannelImpl::OpenShared(int32_t role, const TPtr<IDatabase>& database) {
  SetRole(role);
  if (role == KIPCRoleServer) {
    mDatabase->SetInMemory();
    mDatabase->Open();
    CreateTable();
  } else {
    // Replaces the unopened connection made by the constructor. Clearing `mOwnsDatabase` keeps the
    // client's release from closing the connection under the server.
    mDatabase = database;
    mOwnsDatabase = false;
  }
  PrepareStatements();
  mOpened = true;
}

void TDbIPCChannelImpl::NotifyWeakReferences() {
  ReleaseStatements();
  if (mOwnsDatabase && mDatabase->IsOpen()) {
    mDatabase->Close();
  }
  TIPCChannel::NotifyWeakReferences();
}

void TDbIPCChannelImpl::RequireStatements() const {
  if (!mInsertStmt || !mSelectStmt || !mDeleteStmt || !mCountStmt) {
    throw IDatabase::TDatabaseException(KDatabaseMisuse,
                                        TString(u"The channel's statements are not prepared"));
  }
}

void TDbIPCChannelImpl::ReleaseStatements() {
  for (TPtr<TDbStatement>* statement : {&mInsertStmt, &mSelectStmt, &mDeleteStmt, &mCountStmt}) {
    if (*statement) {
      (*statement)->Finalize();
    }
    *statement = nullptr;
  }
}

TDbIPCChannelImpl* CreateDbIPCChannel() {
  return new TDbIPCChannelImpl();
}

std::pair<TPtr<TDbIPCChannelImpl>, TPtr<TDbIPCChannelImpl>> CreateDbIPCChannelPair() {
  TPtr<TDbIPCChannelImpl> server(CreateDbIPCChannel());
  // The server goes first, since the client borrows its connection and needs the table to be there
  // when it prepares its statements.
  server->OpenShared(KIPCRoleServer, TPtr<IDatabase>());
  TPtr<TDbIPCChannelImpl> client(CreateDbIPCChannel());
  client->OpenShared(KIPCRoleClient, server->GetDatabase());
  return {server, client};
}

} // namespace kestrix
