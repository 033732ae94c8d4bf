// The project's test receiver of tempo-sync announcements. It binds 0.0.0.0:20808 (address and
// port shared with other receivers), joins 224.76.78.75 on the given interface and prints one line
// per datagram as it arrives:
//   <arrival> <source address> <source port> <IP TTL> <bytes in hex>
// The arrival is the kernel's stamp of when the datagram reached the socket (wall clock,
// microseconds), so a busy receiver does not shift it. It prints "ready" once it listens and ends
// after `count` datagrams or `timeout` milliseconds.
//
//   discoveryreceiver 127.0.0.1 20 2000
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t KPort = 20808;
constexpr char KGroup[] = "224.76.78.75";

long long MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int Fail(const char* what) {
  std::perror(what);
  return 2;
}

int OpenListener(const char* interfaceAddress) {
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(listener, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  setsockopt(listener, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(KPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return -1;
  ip_mreq membership{};
  inet_pton(AF_INET, KGroup, &membership.imr_multiaddr);
  inet_pton(AF_INET, interfaceAddress, &membership.imr_interface);
  if (setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    return -1;
  return listener;
}

// Receives one datagram and prints its line.
void PrintDatagram(int listener) {
  unsigned char bytes[2048];
  char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))] = {};
  sockaddr_in source{};
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t size = recvmsg(listener, &message, 0);
  if (size < 0)
    return;
  int ttl = -1;
  timespec stamp{};
  for (cmsghdr* each = CMSG_FIRSTHDR(&message); each != nullptr;
       each = CMSG_NXTHDR(&message, each)) {
    if (each->cmsg_level == IPPROTO_IP && each->cmsg_type == IP_TTL)
      std::memcpy(&ttl, CMSG_DATA(each), sizeof ttl);
    if (each->cmsg_level == SOL_SOCKET && each->cmsg_type == SCM_TIMESTAMPNS)
      std::memcpy(&stamp, CMSG_DATA(each), sizeof stamp);
  }
  const long long arrival = static_cast<long long>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
  std::printf("%lld %s %d %d ", arrival, address, ntohs(source.sin_port), ttl);
  for (ssize_t i = 0; i < size; ++i)
    std::printf("%02x", bytes[i]);
  std::printf("\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: discoveryreceiver interface-address count timeout-ms\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const long long end = MonotonicMicroseconds() + std::atoll(argv[3]) * 1000;
  const int listener = OpenListener(argv[1]);
  if (listener < 0)
    return Fail("listen");
  std::printf("ready\n");
  std::fflush(stdout);
  for (int received = 0; received < count;) {
    const long long left = end - MonotonicMicroseconds();
    if (left <= 0)
      break;
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left / 1000) + 1) <= 0)
      continue;
    PrintDatagram(listener);
    ++received;
  }
  close(listener);
  return 0;
}
