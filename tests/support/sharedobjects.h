// POSIX shared-memory objects as the tests see them from outside the framework: unique names for
// one test run, the objects' paths under /dev/shm, whether an object is private, objects made
// behind the framework's back, and the names of a message exchange with a peer process.
// Thread-safety: any thread; nothing is kept between calls.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kestrix::test {

// A name no other test run uses: "kestrix-test.<process id>.<topic>". A later run removes the
// objects of such names whose process is gone.
std::string UniqueName(const std::string& topic);

// Where Linux shows the object of a POSIX name ("/name").
std::string DevShmPath(const std::string& posixName);

// True when an object of the POSIX name exists.
bool ObjectExists(const std::string& posixName);

// Success when an object of the POSIX name exists, has mode 0600 and belongs to the test's user.
testing::AssertionResult IsPrivateObject(const std::string& posixName);

// Makes a 4096-byte object under the POSIX name with the mode and owner, as a careless program or
// another user would: an owner other than the test's user makes it in a child process that has
// become that user (only root can); fails the test when it cannot.
void MakeForeignObject(const std::string& posixName, mode_t mode, uid_t owner = geteuid());

// The unique names of a mapping and its two events ("<topic>", "<topic>.toPeer" and
// "<topic>.toParent") through which the test and a peer process exchange messages.
struct ExchangeNames {
  explicit ExchangeNames(const std::string& topic);
  // The POSIX names of the mapping and of the two events.
  std::vector<std::string> PosixNames() const;

  std::string mapping;
  std::string toPeer;
  std::string toParent;
};

} // namespace kestrix::test
