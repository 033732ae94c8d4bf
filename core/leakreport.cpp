// The stack-trace switch and the leak report.
#include "core/leakreport.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/openfile.h"

namespace kestrix {
namespace {

// Atomic, so any thread can flip or read the switch without taking a lock.
std::atomic<bool> gStackTracesEnabled{false};

struct TLeakReportFile {
  std::mutex lock;
  std::string path;
};

// Never destroyed: a leak count may be written by a static destructor.
TLeakReportFile& LeakReportFile() {
  // Built on the first call, so it also works during static initialisation of other files.
  static TLeakReportFile* const file = new TLeakReportFile;
  return *file;
}

} // namespace

void SetStackTracesEnabled(bool enabled) {
  gStackTracesEnabled.store(enabled);
}

bool AreStackTracesEnabled() {
  return gStackTracesEnabled.load();
}

void SetMemoryLeaksFile(const std::string& path) {
  TLeakReportFile& file = LeakReportFile();
  const std::lock_guard<std::mutex> guard(file.lock);
  file.path = path;
}

std::string GetMemoryLeaksFile() {
  TLeakReportFile& file = LeakReportFile();
  const std::lock_guard<std::mutex> guard(file.lock);
  // The returned copy is made before the guard releases the lock.
  return file.path;
}

void WriteMemoryLeakCount(const char* description, int32_t count) {
  // Working on a copy keeps the lock free during file output; a name set meanwhile affects only
  // later reports.
  const std::string path = GetMemoryLeaksFile();
  if (path.empty())
    return;
  std::FILE* stream = platform::OpenPrivateStream(path, true);
  if (!stream)
    return;
  // A null must not reach %s, so count 3 without a description gives "3 memory leaks ()".
  std::fprintf(stream, "%" PRId32 " memory leaks (%s)\n", count, description ? description : "");
  std::fclose(stream);
}

} // namespace kestrix
