// POSIX shared-memory objects as the tests see them from outside the framework: unique names for
// one test run, the objects' paths under /dev/shm, and objects made behind the framework's back.
// Thread-safety: any thread; nothing is kept between calls.
#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace kestrix::test {

// A name no other test run uses: "kestrix-test.<topic>.<process id>".
std::string UniqueName(const std::string& topic);

// Where Linux shows the object of a POSIX name ("/name").
std::string DevShmPath(const std::string& posixName);

// True when an object of the POSIX name exists.
bool ObjectExists(const std::string& posixName);

// Makes a 4096-byte object under the POSIX name with the mode and owner, as a careless program or
// another user would (only root can give an object away); fails the test when it cannot.
void MakeForeignObject(const std::string& posixName, mode_t mode, uid_t owner = geteuid());

} // namespace kestrix::test
