// Guarded shared mappings whose object another holder makes smaller: the touch that would end the
// process with SIGBUS finds private zero pages instead, and the guard says so.
#include "platform/mappingguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/event.h"
#include "platform/sharedmemory.h"
#include "tests/support/sharedobjects.h"

namespace kestrix::platform {
namespace {

// Truncates the object of the POSIX name through a descriptor of its own, as a peer would.
void Truncate(const std::string& posixName, off_t size) {
  const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0) << posixName;
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST(MappingGuard, AShrunkObjectReadsAsZerosWhereItsPagesWereAndTheGuardSaysSo) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const struct {
    const char* what;
    off_t keptBytes;
    size_t touched; // the offset written and read after the shrink
  } cases[] = {
      {"emptied", 0, 0},
      {"cut to its first page", static_cast<off_t>(page), 3 * page + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedMemory memory;
    const std::string name = test::UniqueName("guard");
    ASSERT_EQ(memory.Create(name, 4 * page), 0);
    auto* const bytes = static_cast<uint8_t*>(memory.Data());
    std::memset(bytes, 0x5A, memory.Size());
    MappingGuard guard;
    ASSERT_EQ(guard.Guard(memory.Data(), memory.Size()), 0);
    EXPECT_EQ(guard.Guard(memory.Data(), memory.Size()), EBUSY);
    EXPECT_FALSE(guard.Tripped());
    ASSERT_NO_FATAL_FAILURE(Truncate(memory.PosixName(), c.keptBytes));
    EXPECT_EQ(std::atomic_ref<uint8_t>(bytes[c.touched]).load(), 0);
    bytes[c.touched] = 7;
    EXPECT_EQ(bytes[c.touched], 7);
    EXPECT_TRUE(guard.Tripped());
    guard.Release();
    EXPECT_FALSE(guard.Tripped());
  }
}

TEST(MappingGuard, ANamedEventWhoseObjectShrankStillSignalsAndWaitsHere) {
  const std::string name = test::UniqueName("guardevent");
  AutoResetEvent event(SyncKind::CreateOrTakeOver, name);
  ASSERT_TRUE(event.IsValid());
  ASSERT_NO_FATAL_FAILURE(Truncate(SharedMemoryPosixName(name, SharedNamespace::Event), 0));
  event.Signal();
  EXPECT_EQ(event.WaitFor(0), WaitResult::Signaled);
  EXPECT_EQ(event.WaitFor(0), WaitResult::TimedOut);
}

} // namespace
} // namespace kestrix::platform
