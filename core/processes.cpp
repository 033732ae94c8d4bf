// Process queries and process ending over the platform's process list.
#include "core/processes.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/ostext.h"
#include "platform/process.h"

namespace kestrix {
namespace {

std::string NameInOsText(const char16_t* name) {
  return platform::Utf16ToOsText(name);
}

} // namespace

int32_t GetCurrentProcessIdCached() {
  // Read on every call: an id kept from before a fork would be the parent's in the child.
  return platform::CurrentProcessId();
}

bool IsAnotherInstanceRunning() {
  const std::vector<platform::ProcessInfo> snapshot = platform::SnapshotProcesses();
  const int32_t own = platform::CurrentProcessId();
  const platform::ProcessInfo* self = platform::FindProcess(snapshot, own);
  if (!self || self->executable.empty())
    return false;
  const std::string name = platform::ExecutableName(self->executable);
  return std::any_of(snapshot.begin(), snapshot.end(), [&](const platform::ProcessInfo& p) {
    return p.pid != own && !p.executable.empty() && platform::ExecutableName(p.executable) == name;
  });
}

std::vector<int32_t> GetProcessIdsByExeName(const char16_t* name) {
  if (!name || !*name)
    return {};
  return platform::ProcessIdsByExecutableName(NameInOsText(name));
}

std::vector<int32_t> FindOrphanedProcessesByExeName(const char16_t* name) {
  if (!name || !*name)
    return {};
  return platform::FindOrphanedProcessesByExecutableName(NameInOsText(name));
}

std::vector<int32_t> FindOwnOrphanedProcessesByExePath(const TString& path) {
  if (path.IsEmpty())
    return {};
  return platform::FindOwnOrphanedProcessesByExecutablePath(path.ToAnsiStdString());
}

bool IsParentProcessGone() {
  return platform::IsCurrentProcessOrphaned();
}

void TerminateProcessById(int32_t pid, const TString& expectedExecutable) {
  if (pid <= 0 || expectedExecutable.IsEmpty())
    return;
  // A process that has gone, is another user's or runs another program is left alone.
  static_cast<void>(platform::EndProcess(pid, expectedExecutable.ToAnsiStdString()));
}

} // namespace kestrix
