// The database channel: a real database file shared with python3.11's sqlite3 module as the
// other peer, and the in-process pair on one memory database.

#include "ipc/dbipcchannel.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exception.h"
#include "database/databaseerror.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

// The other peer: "send PATH" inserts rows for the server (the last one with an id beyond 32
// bits), "dump PATH" prints every row as JSON, "lock PATH" holds an exclusive lock for half a
// second after printing "locked".
constexpr const char* KPeerScript = R"py(import json, sqlite3, sys, time
command, path = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, isolation_level=None)
if command == 'send':
    for event_type, payload in [('first', 'one'), ('second', 'gr\u00fc\u00dfe'), ('third', '')]:
        db.execute("INSERT INTO messages (sender, receiver, event_type, payload) "
                   "VALUES ('.client', '.server', ?, ?)", (event_type, payload))
    db.execute("INSERT INTO messages VALUES (5000000000, '.client', '.server', 'far', NULL)")
elif command == 'dump':
    rows = db.execute('SELECT sender, receiver, event_type, payload FROM messages ORDER BY id')
    print(json.dumps([list(row) for row in rows]))
elif command == 'lock':
    db.execute('BEGIN EXCLUSIVE')
    print('locked', flush=True)
    time.sleep(0.5)
    db.execute('COMMIT')
)py";

// Collects every message of the registered types as "<type>|<payload>" (UTF-8).
struct TCollector {
  std::vector<std::string> messages;
  // Static because a listener is registered as a context pointer with a plain function; the
  // context is the collector itself, cast back here. A null or empty payload leaves nothing after
  // the bar, as in "far|".
  static void SCollect(void* context, const TString& type, const TString& payload) {
    static_cast<TCollector*>(context)->messages.push_back(type.ToUtf8StdString() + "|" +
                                                          payload.ToUtf8StdString());
  }
  // Registers this object's address with the channel, so the collector must stay alive and in
  // place for as long as the channel may dispatch. Types left out of the list do not show up in
  // messages.
  void Listen(TIPCChannel& channel, const std::vector<const char16_t*>& types) {
    for (const char16_t* type : types) {
      channel.RegisterEventTypeListener(TString(type), {this, &SCollect});
    }
  }
};

// The database code of the exception `action` throws; -1 when it throws none.
template <class F> int32_t CodeThrownBy(F action) {
  // Held until the function returns, so the mode covers the whole run of the action.
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    action();
  } catch (const IDatabase::TDatabaseException& exception) {
    return exception.GetDatabaseCode();
  }
  return -1;
}

class DbIPCChannel : public testing::Test {
protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a missing
  // peer script.
  void SetUp() override { ASSERT_TRUE(WriteFile(mScript, KPeerScript)); }

  // Runs one command of the peer to its end; what it printed.
  std::string Peer(const std::string& command) {
    std::string output;
    // The peer's connection is in autocommit mode and the process has ended when this returns, so
    // the rows it sent are already visible to the channel.
    EXPECT_EQ(RunProgram({"/usr/bin/python3.11", mScript, command, mPath}, &output), 0) << output;
    // Cuts the newlines that print adds: for "[]\n" the last other character is at 1, so two
    // characters stay. With no output the search gives npos, npos + 1 wraps to 0 and the result is
    // empty.
    return output.substr(0, output.find_last_not_of('\n') + 1);
  }

  // Order matters to callers: a client can open only what a server has made, and opening as server
  // discards the rows that an earlier server left at the path.
  TPtr<TDbIPCChannelImpl> OpenChannel(int32_t role) {
    TPtr<TDbIPCChannelImpl> channel(CreateDbIPCChannel());
    channel->Open(TString::FromUtf8(mPath.c_str()), role);
    return channel;
  }

  // Must stay declared before the two paths, whose initializers use it; members are initialized in
  // order of declaration.
  TempFolder mFolder;
  std::string mScript = mFolder / "peer.py";
  std::string mPath = mFolder / "channel.db";
};

TEST_F(DbIPCChannel, PeerRowsAreDispatchedInIdOrderAndDeletedWhileOurRowsWaitForThePeer) {
  TPtr<TDbIPCChannelImpl> server = OpenChannel(KIPCRoleServer);
  TCollector collector;
  // The server also listens for "mine", the type it sends itself, so a row of its own dispatched
  // back to it would show up in the collector.
  collector.Listen(*server, {u"first", u"second", u"third", u"far", u"mine"});
  server->Send(TString(u"mine"), TString(u"to the client"));
  Peer("send");
  server->Send(TString(u"mine"), TString::FromUtf8("sp\xC3\xA4t"));
  // Both directions count: two rows of ours plus the four that the peer inserted.
  EXPECT_EQ(server->GetPendingMessageCount(), 6);

  server->Poll();
  // The row "far" was inserted with an explicit id of 5000000000 and a NULL payload. It arrives
  // last and with empty text, so ids are not cut to 32 bits and NULL is accepted.
  EXPECT_EQ(collector.messages, (std::vector<std::string>{"first|one",
                                                          "second|gr\xC3\xBC\xC3\x9F"
                                                          "e",
                                                          "third|", "far|"}));
  EXPECT_EQ(server->GetPendingMessageCount(), 2);
  EXPECT_EQ(Peer("dump"), R"([[".server", ".client", "mine", "to the client"], )"
                          R"([".server", ".client", "mine", "sp\u00e4t"]])");
  // A second poll finds nothing for the server: the four rows were deleted, and its own two are
  // addressed to the client.
  server->Poll();
  EXPECT_EQ(collector.messages.size(), 4u);
}

TEST_F(DbIPCChannel, ClientFindsTheServersRowsAndSendsItsOwn) {
  TPtr<TDbIPCChannelImpl> server = OpenChannel(KIPCRoleServer);
  TPtr<TDbIPCChannelImpl> client = OpenChannel(KIPCRoleClient);
  TCollector atServer;
  TCollector atClient;
  atServer.Listen(*server, {u"up"});
  atClient.Listen(*client, {u"down"});
  server->Send(TString(u"down"), TString(u"1"));
  client->Send(TString(u"up"), TString(u"2"));
  // Asked of the client, yet the count includes the row it sent itself: one row each way makes 2.
  EXPECT_EQ(client->GetPendingMessageCount(), 2);
  client->Poll();
  server->Poll();
  EXPECT_EQ(atClient.messages, std::vector<std::string>{"down|1"});
  EXPECT_EQ(atServer.messages, std::vector<std::string>{"up|2"});
  EXPECT_EQ(server->GetPendingMessageCount(), 0);
}

TEST_F(DbIPCChannel, ServerStartsEmptyInAPrivateFileOfItsOwn) {
  const std::string victim = mFolder / "victim";
  ASSERT_TRUE(WriteFile(victim, "keep me"));
  const struct {
    const char* what;
    void (*plant)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"a file that is no database",
       [](const std::string& path, const std::string&) { WriteFile(path, "not a database"); }},
      {"an earlier channel with rows",
       [](const std::string& path, const std::string&) {
         // This channel goes out of scope when the lambda ends, leaving a valid database with one
         // row for the next server to find.
         TPtr<TDbIPCChannelImpl> earlier(CreateDbIPCChannel());
         earlier->Open(TString::FromUtf8(path.c_str()), KIPCRoleServer);
         earlier->Send(TString(u"old"), TString(u"row"));
       }},
      {"a link to another file",
       [](const std::string& path, const std::string& target) {
         std::filesystem::create_symlink(target, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not its target, so the victim survives the clean-up. Without this
    // step create_symlink would throw on the file left by the previous case.
    std::filesystem::remove(mPath);
    c.plant(mPath, victim);
    TPtr<TDbIPCChannelImpl> server = OpenChannel(KIPCRoleServer);
    EXPECT_EQ(server->GetPendingMessageCount(), 0);
    struct stat status {};
    // lstat describes the path itself; stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(lstat(mPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(DbIPCChannel, BusyDeleteIsRetriedAndTheRowDispatchedOnce) {
  TPtr<TDbIPCChannelImpl> server(CreateDbIPCChannel());
  // Kept short so that the peer's lock of half a second outlasts it and the DELETE really fails as
  // busy.
  server->GetDatabase()->SetBusyTimeout(20);
  server->Open(TString::FromUtf8(mPath.c_str()), KIPCRoleServer);
  Peer("send");
  // The first listener call makes the peer take the lock, so that the DELETE after it is busy
  // for longer than the busy timeout.
  struct TLocker {
    std::vector<std::string> seen;
    ChildProcess holder;
    std::vector<std::string> arguments;
    static void SLock(void* context, const TString& type, const TString&) {
      auto* self = static_cast<TLocker*>(context);
      self->seen.push_back(type.ToUtf8StdString());
      // The type is recorded first, so the size is 1 on the first call alone and one peer is
      // started. Waiting for its "locked" line ensures that the lock is held before the listener
      // returns and the DELETE begins.
      if (self->seen.size() == 1 && self->holder.Start(self->arguments)) {
        self->holder.ReadLine();
      }
    }
  } locker;
  locker.arguments = {"/usr/bin/python3.11", mScript, "lock", mPath};
  for (const char16_t* type : {u"first", u"second", u"third", u"far"}) {
    server->RegisterEventTypeListener(TString(type), {&locker, &TLocker::SLock});
  }
  server->Poll();
  // Exit code 0 shows that the peer got its lock and committed; a Python exception would give 1.
  EXPECT_EQ(locker.holder.Wait(), 0);
  // Had the busy DELETE led to a second dispatch, "first" would stand here twice.
  EXPECT_EQ(locker.seen, (std::vector<std::string>{"first", "second", "third", "far"}));
  EXPECT_EQ(server->GetPendingMessageCount(), 0);
}

TEST_F(DbIPCChannel, ClientWithoutItsServersFileThrowsMakesNoFileAndRefusesUse) {
  const std::string elsewhere = mFolder / "elsewhere.db";
  {
    TPtr<TDbIPCChannelImpl> other(CreateDbIPCChannel());
    other->Open(TString::FromUtf8(elsewhere.c_str()), KIPCRoleServer);
  }
  // Taken after the block above has released the server's channel, so that later changes to the
  // bytes can only come from the clients tried below.
  const std::string before = ReadFile(elsewhere);
  const struct {
    const char* what;
    void (*plant)(const std::string& path, const std::string& elsewhere);
  } cases[] = {
      {"no file", [](const std::string&, const std::string&) {}},
      {"an empty file", [](const std::string& path, const std::string&) { WriteFile(path, ""); }},
      {"a link to a server's file",
       [](const std::string& path, const std::string& target) {
         std::filesystem::create_symlink(target, path);
       }},
      {"a dangling link",
       [](const std::string& path, const std::string& target) {
         std::filesystem::create_symlink(target + ".none", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(mPath);
    c.plant(mPath, elsewhere);
    TPtr<TDbIPCChannelImpl> client(CreateDbIPCChannel());
    EXPECT_EQ(CodeThrownBy([&] { client->Open(TString::FromUtf8(mPath.c_str()), 0); }),
              KDatabaseError);
    // A failed Open leaves the database closed, and later calls report misuse, a different code
    // from that of the failed Open.
    EXPECT_FALSE(client->GetDatabase()->IsOpen());
    EXPECT_EQ(CodeThrownBy([&] { client->Send(TString(u"a"), TString(u"b")); }), KDatabaseMisuse);
    EXPECT_EQ(CodeThrownBy([&] { client->Poll(); }), KDatabaseMisuse);
    EXPECT_EQ(CodeThrownBy([&] { client->GetPendingMessageCount(); }), KDatabaseMisuse);
  }
  // Creating a database through the dangling link would have made its target appear here.
  EXPECT_FALSE(std::filesystem::exists(elsewhere + ".none"));
  EXPECT_EQ(ReadFile(elsewhere), before);
  // The last case left its dangling link behind; it has to go before the check that a failed Open
  // makes no file at a free path.
  std::filesystem::remove(mPath);
  TPtr<TDbIPCChannelImpl> client(CreateDbIPCChannel());
  EXPECT_EQ(CodeThrownBy([&] { client->Open(TString::FromUtf8(mPath.c_str()), 0); }),
            KDatabaseError);
  // symlink_status does not follow links, so even a dangling link at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mPath)));
}

TEST(DbIPCChannelPair, BothDirectionsOnOneMemoryDatabase) {
  auto [server, client] = CreateDbIPCChannelPair();
  EXPECT_EQ(server->GetDatabase().Get(), client->GetDatabase().Get());
  EXPECT_TRUE(server->GetDatabase()->IsInMemory());
  TCollector atServer;
  TCollector atClient;
  // Both ends listen for both types, so a row delivered to its own sender would appear in the
  // wrong collector.
  atServer.Listen(*server, {u"up", u"down"});
  atClient.Listen(*client, {u"up", u"down"});
  server->Send(TString(u"down"), TString(u"a"));
  server->Send(TString(u"down"), TString(u"b"));
  client->Send(TString(u"up"), TString(u"c"));
  EXPECT_EQ(server->GetPendingMessageCount(), 3);
  server->Poll();
  client->Poll();
  EXPECT_EQ(atServer.messages, std::vector<std::string>{"up|c"});
  EXPECT_EQ(atClient.messages, (std::vector<std::string>{"down|a", "down|b"}));
  EXPECT_EQ(client->GetPendingMessageCount(), 0);
}

TEST(DbIPCChannelPair, ListenerThatThrowsKeepsItsRowForTheNextPoll) {
  auto [server, client] = CreateDbIPCChannelPair();
  struct TFlaky {
    int calls = 0;
    static void SReceive(void* context, const TString&, const TString&) {
      // The count rises before the comparison: the first call throws, the second returns normally.
      if (++static_cast<TFlaky*>(context)->calls == 1) {
        throw std::runtime_error("listener failed");
      }
    }
  } flaky;
  server->RegisterEventTypeListener(TString(u"x"), {&flaky, &TFlaky::SReceive});
  client->Send(TString(u"x"), TString(u"1"));
  // The listener's exception passes through Poll to the caller, and the row is still pending
  // afterwards because it is not deleted before its listener has returned.
  EXPECT_THROW(server->Poll(), std::runtime_error);
  EXPECT_EQ(server->GetPendingMessageCount(), 1);
  server->Poll();
  EXPECT_EQ(flaky.calls, 2);
  EXPECT_EQ(server->GetPendingMessageCount(), 0);
}

TEST(DbIPCChannelPair, ReleasingTheClientFirstLeavesTheServerWorking) {
  auto pair = CreateDbIPCChannelPair();
  TPtr<TDbIPCChannelImpl> server = pair.first;
  // The copy above keeps the server alive, while this assignment drops the pair's references to
  // both ends. The server must then still be able to use the memory database it shared with the
  // client.
  pair = {};
  server->Send(TString(u"x"), TString(u"1"));
  EXPECT_EQ(server->GetPendingMessageCount(), 1);
}

} // namespace
} // namespace kestrix::test
