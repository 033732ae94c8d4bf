// The other process of the shared-memory channel tests.
//   ipc_peer echo NAME COUNT   opens NAME as client, prints "ready", sends back each of COUNT
//                                  messages as it arrives (sleeping in WaitForMessage between
//                                  them), then waits for "bye", prints "late wakes <count>"
//                                  (TShmIPCChannelImpl::LateWakes) and exits 0
//   ipc_peer host NAME COUNT SIZE
//                                  as echo, but opens NAME as server with mappings of SIZE bytes
//   ipc_peer serve NAME        opens NAME as server, prints "ready" and waits to be killed
//   ipc_peer send NAME         opens NAME as client, sends "m1" ... "m5" and a 200,000-byte
//                                  message, prints "sent", waits for "bye" and exits 0
//   ipc_peer cut NAME BYTES ANNOUNCED
//                                  starts a session of NAME as a client would, writes the first
//                                  BYTES of a message whose header announces an ANNOUNCED-byte
//                                  body, prints "written" and waits to be killed
//   ipc_peer stop NAME BYTES    opens NAME as client, sends a message with a payload of BYTES,
//                                  prints "stopping" and stops itself (SIGSTOP) while the message
//                                  crosses; once continued, sends "after", waits for "bye" and
//                                  exits 0
//   ipc_peer flood NAME        opens NAME as client, sends 1 MB messages until the channel
//                                  refuses one, prints "full <count>" and waits to be killed
//   ipc_peer shrink NAME OBJECT SIZE
//                                  opens NAME as client, sends "before", waits for a "go",
//                                  truncates the channel's object OBJECT ("1", "2" or "session")
//                                  to SIZE bytes, prints "shrunk" and waits to be killed
//   ipc_peer pause NAME BYTES PIECES PAUSE_MS
//                                  maps the client's ring of NAME as a program that knows only
//                                  the ring format would (no holder's lock, no session), writes a
//                                  message with a payload of BYTES in PIECES pieces, PAUSE_MS
//                                  apart, then a message "after", prints "written" and waits to
//                                  be killed

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/shm/ring.h"
#include "ipc/shm/session.h"
#include "ipc/shmipcchannel.h"
#include "platform/sharedmemory.h"

using namespace kestrix;

namespace {

// Prints the line and waits to be killed.
[[noreturn]] void SayAndWait(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
  for (;;) {
    pause();
  }
}

struct TEcho {
  TShmIPCChannelImpl* channel;
  int received = 0;
  bool bye = false;
  static void SReceive(void* context, const TString& type, const TString& payload) {
    TEcho* const self = static_cast<TEcho*>(context);
    if (type == TString(u"bye")) {
      self->bye = true;
      return;
    }
    ++self->received;
    self->channel->Send(type, payload);
  }
};

// Echoes `count` messages; a server makes mappings of `mappingSize` bytes.
int Echo(const TString& name, int count, int32_t role, uint32_t mappingSize) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->SetMappingSize(mappingSize);
  channel->Open(name, role);
  TEcho echo{channel.Get()};
  const std::vector<TString> types = {TString(u"bye"), TString(u"data"), TString(),
                                      TString::FromUtf8("gr\xC3\xBC\xC3\x9F")};
  for (const TString& type : types) {
    channel->RegisterEventTypeListener(type, {&echo, &TEcho::SReceive});
  }
  std::puts("ready");
  std::fflush(stdout);
  while (!echo.bye) {
    (void)channel->WaitForMessage(1000);
    channel->Poll();
  }
  std::printf("late wakes %u\n", channel->LateWakes());
  std::fflush(stdout);
  return echo.received == count ? 0 : 3;
}

int Send(const TString& name) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  TEcho bye{channel.Get()};
  channel->RegisterEventTypeListener(TString(u"bye"), {&bye, &TEcho::SReceive});
  for (const char16_t* payload : {u"m1", u"m2", u"m3", u"m4", u"m5"}) {
    channel->Send(TString(u"data"), TString(payload));
  }
  channel->Send(TString(u"data"), TString::FromUtf8StdString(std::string(200000, 'L')));
  std::puts("sent");
  std::fflush(stdout);
  while (!bye.bye) {
    channel->Poll();
    usleep(200);
  }
  return 0;
}

// Stops the whole process in the middle of a message that `Send` took, as a debugger would.
int Stop(const TString& name, size_t bytes) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  TEcho bye{channel.Get()};
  channel->RegisterEventTypeListener(TString(u"bye"), {&bye, &TEcho::SReceive});
  channel->Send(TString(u"data"), TString::FromUtf8StdString(std::string(bytes, 'S')));
  std::puts("stopping");
  std::fflush(stdout);
  raise(SIGSTOP);
  channel->Send(TString(u"data"), TString(u"after"));
  while (!bye.bye) {
    (void)channel->WaitForMessage(1000);
    channel->Poll();
  }
  return 0;
}

// Writes part of one message by hand, as a client that dies in the middle of it would have.
[[noreturn]] void Cut(const TString& name, uint32_t bytes, uint32_t announced) {
  const std::string base = MakeShmObjectName(name) + ".";
  TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(KSyncPointOpenNamed, name));
  TPtr<TShmSession> session(new TShmSession());
  TPtr<TShmChannel> out(new TShmChannel(TShmChannel::KOutgoing, &mutexes->Empty(2),
                                        &mutexes->Store(2), base + "2", false));
  if (!session->Open(base + "session") || !out->OpenMapping()) {
    std::exit(4);
  }
  const uint32_t own = session->Begin();
  out->StoreEvent().Signal();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!session->IsAccepted(own) && std::chrono::steady_clock::now() < end) {
    out->EmptyEvent().WaitFor(10);
  }
  TShmMessage message = TShmIPCChannelImpl::BuildMessage(
      1, TString(u"data"), TString::FromUtf8StdString(std::string(bytes, 'C')));
  std::memcpy(message.data() + 4, &announced, 4);
  for (uint32_t done = 0; done < bytes && std::chrono::steady_clock::now() < end;) {
    done += static_cast<uint32_t>(
        out->WriteRing(message.data() + done, static_cast<int32_t>(bytes - done)));
    out->StoreEvent().Signal();
    if (done < bytes) {
      out->EmptyEvent().WaitFor(10);
    }
  }
  SayAndWait("written");
}

[[noreturn]] void Flood(const TString& name) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  const TString payload = TString::FromUtf8StdString(std::string(1 << 20, 'F'));
  int sent = 0;
  try {
    for (;; ++sent) {
      channel->Send(TString(u"data"), payload);
    }
  } catch (const std::length_error&) {
  }
  SayAndWait("full " + std::to_string(sent));
}

// Counts the messages of the types it listens to.
struct TCounter {
  int count = 0;
  static void SCount(void* context, const TString&, const TString&) {
    ++static_cast<TCounter*>(context)->count;
  }
};

[[noreturn]] void Shrink(const TString& name, const std::string& object, off_t size) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  TCounter go;
  channel->RegisterEventTypeListener(TString(u"go"), {&go, &TCounter::SCount});
  channel->Send(TString(u"data"), TString(u"before"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (go.count == 0 && std::chrono::steady_clock::now() < end) {
    (void)channel->WaitForMessage(100);
    channel->Poll();
  }
  // Events ("empty.1", "store.2") live in a namespace of their own.
  const bool event = object.starts_with("empty.") || object.starts_with("store.");
  const std::string posixName = platform::SharedMemoryPosixName(
      MakeShmObjectName(name) + "." + object,
      event ? platform::SharedNamespace::Event : platform::SharedNamespace::Mapping);
  const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
  if (go.count == 0 || fd < 0 || ftruncate(fd, size) != 0) {
    std::exit(4);
  }
  close(fd);
  SayAndWait("shrunk");
}

// Writes the messages straight into the server's ring, a piece at a time, with pauses inside the
// first; the ring is large enough that nothing wraps.
[[noreturn]] void Pause(const TString& name, size_t bytes, size_t pieces, int pauseMs) {
  TPtr<TShmIPCChannelMutexes> mutexes(new TShmIPCChannelMutexes(KSyncPointOpenNamed, name));
  const std::string posixName = platform::SharedMemoryPosixName(MakeShmObjectName(name) + ".2",
                                                                platform::SharedNamespace::Mapping);
  const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
  constexpr size_t KMapped = KShmCreatedMappingSize;
  void* const mapped =
      fd < 0 ? MAP_FAILED : mmap(nullptr, KMapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED || !mutexes->AreValid()) {
    std::exit(4);
  }
  close(fd);
  uint8_t* const base = static_cast<uint8_t*>(mapped);
  std::atomic_ref<uint32_t> writeIndex(*reinterpret_cast<uint32_t*>(base + 4));
  TShmMessage bytesOut = TShmIPCChannelImpl::BuildMessage(
      1, TString(u"data"), TString::FromUtf8StdString(std::string(bytes, 'P')));
  const TShmMessage after =
      TShmIPCChannelImpl::BuildMessage(2, TString(u"data"), TString(u"after"));
  const size_t first = bytesOut.size();
  bytesOut.insert(bytesOut.end(), after.begin(), after.end());
  if (bytesOut.size() + 8 > KMapped) {
    std::exit(4);
  }
  const size_t piece = (first + pieces - 1) / pieces;
  for (size_t done = 0; done < bytesOut.size();) {
    const size_t count = done < first ? std::min(piece, first - done) : bytesOut.size() - done;
    std::memcpy(base + 8 + done, bytesOut.data() + done, count);
    done += count;
    writeIndex.store(static_cast<uint32_t>(done));
    mutexes->Store(2).Signal();
    if (done < first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  SayAndWait("written");
}

[[noreturn]] void Serve(const TString& name) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleServer);
  SayAndWait("ready");
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "echo" && argc == 4) {
    return Echo(TString::FromUtf8(argv[2]), std::atoi(argv[3]), KIPCRoleClient,
                KShmCreatedMappingSize);
  }
  if (mode == "host" && argc == 5) {
    return Echo(TString::FromUtf8(argv[2]), std::atoi(argv[3]), KIPCRoleServer,
                static_cast<uint32_t>(std::atol(argv[4])));
  }
  if (mode == "serve") {
    Serve(TString::FromUtf8(argv[2]));
  }
  if (mode == "send") {
    return Send(TString::FromUtf8(argv[2]));
  }
  if (mode == "cut" && argc == 5) {
    Cut(TString::FromUtf8(argv[2]), static_cast<uint32_t>(std::atol(argv[3])),
        static_cast<uint32_t>(std::atol(argv[4])));
  }
  if (mode == "stop" && argc == 4) {
    return Stop(TString::FromUtf8(argv[2]), static_cast<size_t>(std::atol(argv[3])));
  }
  if (mode == "flood") {
    Flood(TString::FromUtf8(argv[2]));
  }
  if (mode == "shrink" && argc == 5) {
    Shrink(TString::FromUtf8(argv[2]), argv[3], static_cast<off_t>(std::atol(argv[4])));
  }
  if (mode == "pause" && argc == 6) {
    Pause(TString::FromUtf8(argv[2]), static_cast<size_t>(std::atol(argv[3])),
          static_cast<size_t>(std::atol(argv[4])), std::atoi(argv[5]));
  }
  std::fputs("usage: ipc_peer echo NAME COUNT | host NAME COUNT SIZE | serve NAME | send NAME | "
             "cut NAME BYTES ANNOUNCED | stop NAME BYTES | flood NAME | shrink NAME OBJECT SIZE | "
             "pause NAME BYTES PIECES PAUSE_MS\n",
             stderr);
  return 2;
}
