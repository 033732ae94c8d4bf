// Network namespaces for the tempo-sync tests: every test that sends runs in a child process that
// moves into namespaces of its own, so nothing reaches the machine's own network.
//
//   SKIP_WITHOUT_NETWORK_NAMESPACE();
//   test::ExpectInChildProcess([] {
//     test::EnterNewNetworkNamespace();          // loopback up, nothing else
//     ...
//   });
//
// MakeNamespacesOnOneLink (and MakeVethPair for two) put several namespaces on one link, as
// machines on one network.
//
// As root a namespace is made with unshare(CLONE_NEWNET); otherwise inside a user namespace of its
// own. The child ends itself after KNamespaceChildSeconds whatever happens.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/childcheck.h"
#include "tests/support/childprocess.h"

namespace kestrix::test {

inline constexpr unsigned KNamespaceChildSeconds = 60;

inline std::string IpCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0)
      return path;
  }
  return {};
}

inline bool WriteSmallFile(const char* path, const std::string& text) {
  const int file = open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0)
    return false;
  const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(file);
  return written;
}

// Moves the calling process into a new network namespace (and, when not root and not yet inside
// one, a new user namespace that maps the caller to root); 0 or an errno.
inline int UnshareNetwork() {
  static bool inUserNamespace = false;
  if (geteuid() == 0 && !inUserNamespace)
    return unshare(CLONE_NEWNET) == 0 ? 0 : errno;
  if (inUserNamespace)
    return unshare(CLONE_NEWNET) == 0 ? 0 : errno;
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return errno;
  inUserNamespace = true;
  if (!WriteSmallFile("/proc/self/setgroups", "deny") ||
      !WriteSmallFile("/proc/self/uid_map", "0 " + uid + " 1") ||
      !WriteSmallFile("/proc/self/gid_map", "0 " + gid + " 1"))
    return errno;
  return 0;
}

// Empty when the tests can make network namespaces, else why not.
inline std::string WhyNoNetworkNamespace() {
  if (IpCommand().empty())
    return "no ip command (iproute2)";
  const pid_t child = fork();
  if (child == 0)
    _exit(UnshareNetwork());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return "cannot start a child to try unshare";
  if (WEXITSTATUS(status) != 0)
    return std::string("no network namespace can be made: ") + std::strerror(WEXITSTATUS(status));
  return {};
}

#define SKIP_WITHOUT_NETWORK_NAMESPACE()                                                           \
  if (const std::string why = ::kestrix::test::WhyNoNetworkNamespace(); !why.empty())              \
  GTEST_SKIP() << why

inline ino_t NetworkNamespaceIdentity() {
  struct stat info {};
  CHILD_EXPECT(stat("/proc/thread-self/ns/net", &info) == 0);
  return info.st_ino;
}

// Runs ip with the arguments in the calling thread's namespace; the child fails when ip does.
inline void Ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {IpCommand()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  const int code = RunProgram(command, &output);
  if (code != 0)
    FailInChild(__FILE__, __LINE__, "ip failed: " + output);
}

// In the test's child: a new network namespace with its loopback up, after checking that the
// calling thread really left the namespace it was in. Returns a descriptor of the namespace.
inline int EnterNewNetworkNamespace() {
  alarm(KNamespaceChildSeconds);
  const ino_t before = NetworkNamespaceIdentity();
  CHILD_EXPECT_EQ(UnshareNetwork(), 0);
  CHILD_EXPECT(NetworkNamespaceIdentity() != before);
  Ip({"link", "set", "lo", "up"});
  const int descriptor = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  CHILD_EXPECT(descriptor >= 0);
  return descriptor;
}

// Moves the calling thread into the namespace of the descriptor.
inline void EnterNetworkNamespace(int descriptor) {
  CHILD_EXPECT(setns(descriptor, CLONE_NEWNET) == 0);
}

// In the test's child: new namespaces on one link, one per address with its prefix
// ("169.254.77.1/24"). Two are joined by a veth pair, kxa in the first and kxb in the second;
// more hang on a bridge in the first (kxbr, which takes the first address, without multicast
// snooping, so the group reaches every port) by one veth pair each (kxb, kxc, ... in the others).
// Every link is up; the calling thread is left in the first. Returns the namespaces' descriptors
// in the order of the addresses.
inline std::vector<int> MakeNamespacesOnOneLink(const std::vector<std::string>& addresses) {
  const bool bridged = addresses.size() > 2;
  std::vector<int> spaces = {EnterNewNetworkNamespace()};
  if (bridged) {
    Ip({"link", "add", "kxbr", "type", "bridge", "mcast_snooping", "0"});
    Ip({"addr", "add", addresses[0], "dev", "kxbr"});
    Ip({"link", "set", "kxbr", "up"});
  }
  for (size_t i = 1; i < addresses.size(); ++i) {
    const std::string near = bridged ? "kxp" + std::to_string(i) : "kxa";
    const std::string far = "kx" + std::string(1, static_cast<char>('a' + i));
    spaces.push_back(EnterNewNetworkNamespace());
    EnterNetworkNamespace(spaces[0]);
    Ip({"link", "add", near, "type", "veth", "peer", "name", far});
    if (bridged)
      Ip({"link", "set", near, "master", "kxbr"});
    else
      Ip({"addr", "add", addresses[0], "dev", near});
    Ip({"link", "set", far, "netns",
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(spaces[i])});
    Ip({"link", "set", near, "up"});
    EnterNetworkNamespace(spaces[i]);
    Ip({"addr", "add", addresses[i], "dev", far});
    Ip({"link", "set", far, "up"});
  }
  EnterNetworkNamespace(spaces[0]);
  return spaces;
}

// Two namespaces joined by a veth pair, 169.254.77.1 (kxa) in the first and .2 (kxb) in the
// second; the calling thread is left in the first. Returns the two namespaces' descriptors.
inline std::pair<int, int> MakeVethPair() {
  const std::vector<int> spaces = MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24"});
  return {spaces[0], spaces[1]};
}

} // namespace kestrix::test
