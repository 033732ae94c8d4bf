// Round trips between two processes through the shared-memory channel, each owner polling,
// against a Unix socketpair ping-pong of the same message size: 100 bytes and 20,000 bytes (the
// larger one streams through the 8184-byte ring in pieces).

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/shmipcchannel.h"

using namespace kestrix;

namespace {

// Counts the messages that arrived; remembers "bye".
struct TInbox {
  int arrived = 0;
  bool bye = false;
  static void SReceive(void* context, const TString& type, const TString&) {
    TInbox* const self = static_cast<TInbox*>(context);
    if (type == TString(u"bye")) {
      self->bye = true;
      return;
    }
    ++self->arrived;
  }
};

// The child: opens the channel as client once the server is there and sends every message back.
[[noreturn]] void EchoChild(const TString& name, const TString& payload) {
  TPtr<TShmIPCChannelImpl> client;
  for (;;) {
    client = CreateIPCChannel();
    try {
      client->Open(name, KIPCRoleClient);
      break;
    } catch (const std::runtime_error&) {
      client.Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  TInbox inbox;
  client->RegisterEventTypeListener(TString(u"ping"), {&inbox, &TInbox::SReceive});
  client->RegisterEventTypeListener(TString(u"bye"), {&inbox, &TInbox::SReceive});
  int answered = 0;
  while (!inbox.bye) {
    client->Poll();
    for (; answered < inbox.arrived; ++answered) {
      client->Send(TString(u"pong"), payload);
    }
  }
  _exit(0);
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const TString payload = TString::FromUtf8StdString(std::string(state.range(0), 'p'));
  const TString name = TString::FromUtf8StdString("kxbench-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(state.range(0)));
  const pid_t child = fork();
  if (child == 0) {
    EchoChild(name, payload);
  }
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(name, KIPCRoleServer);
  TInbox inbox;
  server->RegisterEventTypeListener(TString(u"pong"), {&inbox, &TInbox::SReceive});
  for (auto _ : state) {
    const int expected = inbox.arrived + 1;
    server->Send(TString(u"ping"), payload);
    while (inbox.arrived < expected) {
      server->Poll();
    }
  }
  server->Send(TString(u"bye"), TString());
  waitpid(child, nullptr, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(100)->Arg(20000)->UseRealTime();

// Reads exactly `size` bytes; false at the end of the stream.
bool ReadAll(int fd, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put <= 0) {
      return;
    }
    bytes += put;
    size -= static_cast<size_t>(put);
  }
}

void BM_SocketpairRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<char> message(size);
    while (ReadAll(fds[1], message.data(), size)) {
      WriteAll(fds[1], message.data(), size);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<char> message(size, 'p');
  for (auto _ : state) {
    WriteAll(fds[0], message.data(), size);
    ReadAll(fds[0], message.data(), size);
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_SocketpairRoundTrip)->Arg(100)->Arg(20000)->UseRealTime();

} // namespace
