// The other process of the shared-memory channel tests.
//   host_ipcpeer echo NAME COUNT   opens NAME as client, prints "ready", sends back each of COUNT
//                                  messages as it arrives, then waits for "bye" and exits 0
//   host_ipcpeer serve NAME        opens NAME as server, prints "ready" and waits to be killed

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/shmipcchannel.h"

using namespace kestrix;

namespace {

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

int Echo(const TString& name, int count) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleClient);
  TEcho echo{channel.Get()};
  const std::vector<TString> types = {TString(u"bye"), TString(u"data"), TString(),
                                      TString::FromUtf8("gr\xC3\xBC\xC3\x9F")};
  for (const TString& type : types) {
    channel->RegisterEventTypeListener(type, {&echo, &TEcho::SReceive});
  }
  std::puts("ready");
  std::fflush(stdout);
  while (!echo.bye) {
    channel->Poll();
    usleep(200);
  }
  return echo.received == count ? 0 : 3;
}

int Serve(const TString& name) {
  TPtr<TShmIPCChannelImpl> channel(CreateIPCChannel());
  channel->Open(name, KIPCRoleServer);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    pause();
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "echo" && argc == 4) {
    return Echo(TString::FromUtf8(argv[2]), std::atoi(argv[3]));
  }
  if (mode == "serve") {
    return Serve(TString::FromUtf8(argv[2]));
  }
  std::fputs("usage: host_ipcpeer echo NAME COUNT | serve NAME\n", stderr);
  return 2;
}
