// The other process of the platform tests. Each mode opens what the test made, reports
// "ready" on standard output when it reached the point the test waits for, and exits 0 when
// everything it checked held (a message on standard error and exit code 1 otherwise).
//
//   platform_peer echo MAPPING TO_PEER TO_PARENT COUNT   answers COUNT messages (see below)
//   platform_peer hold-mutex NAME                        locks the named mutex and waits
//   platform_peer create-mapping NAME                    creates a mapping and waits
//   platform_peer save-and-wait SIBLING                  writes a safe-save sibling and waits
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/sharedmemory.h"

using namespace kestrix::platform;

namespace {

// One message in the mapping: a sequence number, a length and the text.
struct Slot {
  uint32_t sequence;
  uint32_t length;
  char text[248];
};
static_assert(sizeof(Slot) == 256, "the slot is shared between processes");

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

// Waits for each message i, checks that it reads "request i", and answers "reply i" in place.
int Echo(const char* mapping, const char* toPeerName, const char* toParentName, int count) {
  SharedMemory memory;
  if (const int error = memory.Open(mapping))
    return Fail("cannot open the mapping: " + std::to_string(error));
  AutoResetEvent toPeer(SyncKind::OpenOnly, toPeerName);
  AutoResetEvent toParent(SyncKind::OpenOnly, toParentName);
  if (!toPeer.IsValid() || !toParent.IsValid())
    return Fail("cannot open the events");
  Ready();
  auto* slot = static_cast<Slot*>(memory.Data());
  for (int i = 0; i < count; ++i) {
    if (toPeer.WaitFor(10000) != WaitResult::Signaled)
      return Fail("no message " + std::to_string(i));
    const std::string expected = "request " + std::to_string(i);
    if (slot->sequence != static_cast<uint32_t>(i) || slot->length != expected.size() ||
        std::memcmp(slot->text, expected.data(), expected.size()) != 0)
      return Fail("message " + std::to_string(i) + " is wrong");
    const std::string reply = "reply " + std::to_string(i);
    std::memcpy(slot->text, reply.data(), reply.size());
    slot->length = static_cast<uint32_t>(reply.size());
    toParent.Signal();
  }
  return 0;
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

int SaveAndWait(const char* sibling) {
  File file;
  if (file.Open(sibling, OpenMode::CreateNew) != 0)
    return Fail("cannot create the sibling");
  const std::string data = "new contents";
  if (file.Write(data.data(), data.size()) != 0 || file.Sync() != 0)
    return Fail("cannot write the sibling");
  Ready();
  WaitToBeKilled();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 6)
    return Echo(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "hold-mutex" && argc == 3)
    return HoldMutex(argv[2]);
  if (mode == "create-mapping" && argc == 3)
    return CreateMapping(argv[2]);
  if (mode == "save-and-wait" && argc == 3)
    return SaveAndWait(argv[2]);
  return Fail("unknown mode");
}
