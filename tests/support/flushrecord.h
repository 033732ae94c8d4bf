// What the code under test flushed to disk, flush by flush, watched through the seam of
// platform/filesync.h: for each flush of a file its contents at that moment, for each flush of a
// folder its entries. From that a test tells whether and from which flush on an entry as it is
// now would be there after a power cut, on any machine, without cutting anything:
//
//   FlushRecord flushes;
//   ASSERT_EQ(store.WriteValue("Key", "v", value), 0);
//   EXPECT_GE(flushes.DurableFrom(keyFile, home), 0) << flushes.Missing(keyFile, home);
//
// An entry is on disk from the flush that completes its chain: a file's current contents were
// flushed, and after that the folder that holds it was flushed with the file under its name; a
// folder was flushed in the folder above under its name; and so on up to `root` (which the test
// knows to be on disk already). An entry removed, or renamed away, is gone from disk once the
// folder that held it was last flushed without it.
//
// The record watches while it lives; one at a time, on a test's own thread (the flushes of other
// threads are recorded too).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/filesync.h"

namespace kestrix::test {

class FlushRecord {
public:
  FlushRecord();
  ~FlushRecord();
  FlushRecord(const FlushRecord&) = delete;
  FlushRecord& operator=(const FlushRecord&) = delete;

  // Called with the number of each flush (from 0) once it is recorded, before it is made; what
  // it answers is the flush's answer in place of the disk's when not 0.
  void BeforeEach(std::function<int(int flush)> action) { mAction = std::move(action); }

  // The number of flushes so far.
  int Count() const { return static_cast<int>(mFlushes.size()); }
  // The number of the flush from which `path`, as it is now, and each folder between it and
  // `root` (not `root` itself) are on disk; -1 when they never all are.
  int DurableFrom(const std::string& path, const std::string& root) const;
  // The number of the first flush of the folder that holds `path` with `path`'s entry as it is
  // now under its name, after its contents (of a file) were flushed; -1 when there is none.
  int NameFlushed(const std::string& path) const;
  // The number of the last flush of the folder that holds `path` (which exists), when that flush
  // no longer names `path`: from then on the removal of `path`, or its rename away, is on disk.
  // -1 when the folder was not flushed, or its last flush still named `path`.
  int RemovalFlushed(const std::string& path) const;
  // What keeps `path` (up to `root`) from being on disk, for a failure message; empty when
  // nothing does.
  std::string Missing(const std::string& path, const std::string& root) const;

private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Flush {
    platform::FlushKind kind;
    Identity identity;
    std::string contents;                    // of a file
    std::map<std::string, Identity> entries; // of a folder
  };

  static int Watch(void* context, platform::FlushKind kind, int fd);

  std::vector<Flush> mFlushes;
  std::function<int(int flush)> mAction;
  platform::SyncWatch mWatch;
};

} // namespace kestrix::test
