// The other process of the platform tests. Each mode opens what the test made, reports
// "ready" on standard output when it reached the point the test waits for, and exits 0 when
// everything it checked held (a message on standard error and exit code 1 otherwise).
//
//   platform_peer echo MAPPING TO_PEER TO_PARENT COUNT   answers COUNT messages
//   platform_peer hold-mutex NAME                        locks the named mutex and waits
//   platform_peer create-mapping NAME                    creates a mapping and waits
//   platform_peer close-together NAME ROUNDS             opens "NAME.<round>" of each round, meets
//                                                        the test in it and closes with it
//   platform_peer save-and-wait TARGET [named]           writes a safe save of TARGET (with a named
//                                                        temporary) and waits before the commit
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/safesave.h"
#include "platform/sharedmemory.h"
#include "tests/support/messageexchange.h"

using namespace kestrix::platform;
using kestrix::test::AnswerMessages;
using kestrix::test::MeetAt;
using kestrix::test::MessageSlot;

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "platform_peer: %s\n", message.c_str());
  return 1;
}

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

void WaitToBeKilled() {
  for (;;)
    pause();
}

// Answers the messages of tests/support/messageexchange.h in the mapping.
int Echo(const char* mapping, const char* toPeerName, const char* toParentName, uint32_t count) {
  SharedMemory memory;
  if (const int error = memory.Open(mapping))
    return Fail("cannot open the mapping: " + std::to_string(error));
  AutoResetEvent toPeer(SyncKind::OpenOnly, toPeerName);
  AutoResetEvent toParent(SyncKind::OpenOnly, toParentName);
  if (!toPeer.IsValid() || !toParent.IsValid())
    return Fail("cannot open the events");
  Ready();
  const std::string failure = AnswerMessages(
      *static_cast<MessageSlot*>(memory.Data()), count,
      [&] { return toPeer.WaitFor(10000) == WaitResult::Signaled; }, [&] { toParent.Signal(); });
  return failure.empty() ? 0 : Fail(failure);
}

int HoldMutex(const char* name) {
  NamedMutex mutex(SyncKind::OpenOnly, name);
  if (mutex.Lock() != WaitResult::Signaled)
    return Fail("cannot lock the mutex");
  Ready();
  WaitToBeKilled();
  return 0;
}

int CreateMapping(const char* name) {
  SharedMemory memory;
  if (memory.Create(name, 4096) != 0)
    return Fail("cannot create the mapping");
  std::memcpy(memory.Data(), "left behind", 11);
  Ready();
  WaitToBeKilled();
  return 0;
}

int CloseTogether(const std::string& name, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    SharedMemory memory;
    const std::string roundName = name + "." + std::to_string(round);
    int error = ENOENT;
    for (int attempt = 0; attempt < 10000 && error == ENOENT; ++attempt) {
      error = memory.Open(roundName);
      if (error == ENOENT)
        usleep(1000);
    }
    if (error != 0)
      return Fail("cannot open " + roundName + ": " + std::to_string(error));
    if (!MeetAt(*static_cast<uint32_t*>(memory.Data())))
      return Fail("the test did not come in round " + std::to_string(round));
    memory.Close();
    std::printf("%d\n", round);
    std::fflush(stdout);
  }
  return 0;
}

int SaveAndWait(const char* target, bool named) {
  SafeSave::SSetUnnamedTemporaries(!named);
  File file;
  SafeSave save;
  if (save.Begin(target, file) != 0)
    return Fail("cannot begin the save");
  const std::string data = "new contents";
  if (file.Write(data.data(), data.size()) != 0 || file.Sync() != 0)
    return Fail("cannot write the temporary");
  Ready();
  WaitToBeKilled();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 6)
    return Echo(argv[2], argv[3], argv[4],
                static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
  if (mode == "hold-mutex" && argc == 3)
    return HoldMutex(argv[2]);
  if (mode == "create-mapping" && argc == 3)
    return CreateMapping(argv[2]);
  if (mode == "close-together" && argc == 4)
    return CloseTogether(argv[2], std::atoi(argv[3]));
  if (mode == "save-and-wait" && (argc == 3 || argc == 4))
    return SaveAndWait(argv[2], argc == 4 && std::strcmp(argv[3], "named") == 0);
  return Fail("unknown mode");
}
