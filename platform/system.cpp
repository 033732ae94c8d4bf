// System queries over sysinfo, sysconf, uname, the affinity set, the password database, the
// environment and a few /proc and /etc text files.
#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/fieldtext.h"
#include "platform/openfile.h"

namespace kestrix::platform {
namespace {

// No text file read here is anywhere near this size.
constexpr size_t kTextFileLimit = 4 << 20;

// The 47-bit user address space of x86-64 Linux.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

std::string ReadTextFile(const char* path) {
  std::string text;
  if (ReadRegularFile(path, text, kTextFileLimit) != 0)
    return {};
  return text;
}

// The value of a "Name:   123 kB" line of a /proc status file in bytes; 0 when missing.
uint64_t KilobyteField(std::string_view text, std::string_view name) {
  return std::strtoull(std::string(FieldValue(text, name)).c_str(), nullptr, 10) * 1024;
}

// The value of a shell-style assignment: surrounding quotes removed, backslash escapes resolved.
std::string Unquote(std::string_view value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\''))
    return std::string(value);
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size())
      ++i;
    text += value[i];
  }
  return text;
}

std::string LanguageOf(std::string_view locale) {
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  if (language == "C" || language == "POSIX")
    return {};
  std::string code;
  for (const char c : language)
    code += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return code;
}

bool IsValidVariableName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

// The address-space limit, else the user space.
uint64_t AddressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kUserAddressSpace)
    return limit.rlim_cur;
  return kUserAddressSpace;
}

} // namespace

MemoryStatus ReadMemoryStatus() {
  MemoryStatus status;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    status.totalPhysical = info.totalram * unit;
    status.availablePhysical = info.freeram * unit;
    status.totalSwap = info.totalswap * unit;
    status.freeSwap = info.freeswap * unit;
  }
  if (const uint64_t available = KilobyteField(ReadTextFile("/proc/meminfo"), "MemAvailable"))
    status.availablePhysical = available;
  status.totalVirtual = AddressSpace();
  return status;
}

MemoryStatus ReadMemoryTotals() {
  MemoryStatus status;
  struct sysinfo info {};
  if (sysinfo(&info) == 0)
    status.totalPhysical = info.totalram * (info.mem_unit ? info.mem_unit : 1);
  status.totalVirtual = AddressSpace();
  return status;
}

ProcessMemory ReadProcessMemory() {
  const std::string status = ReadTextFile("/proc/self/status");
  ProcessMemory memory;
  memory.resident = KilobyteField(status, "VmRSS");
  memory.virtualSize = KilobyteField(status, "VmSize");
  memory.privateBytes = KilobyteField(status, "RssAnon") + KilobyteField(status, "VmSwap");
  return memory;
}

int32_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(online) : 1;
}

std::vector<std::string> ProcessorModelNames(size_t count) {
  std::vector<std::string> names;
  const int fd = count > 0 ? open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0)
    return names;
  // Whole lines are taken from the bytes read so far; the reading stops at the first line past
  // the wanted entries: the next entry's first line, or the last wanted entry's model name.
  bool complete = false;
  const auto take = [&](std::string_view key, std::string_view value) {
    if (complete)
      return;
    if (key == "processor") {
      complete = names.size() == count;
      if (!complete)
        names.emplace_back();
    } else if (key == "model name" && !names.empty()) {
      names.back() = value;
      complete = names.size() == count;
    }
  };
  // Small pieces, since the kernel writes as many entries as a read takes (an entry is about a
  // kilobyte, its model name in its first lines).
  std::string pending;
  char piece[1024];
  while (!complete) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    pending.append(piece, static_cast<size_t>(got));
    const size_t lines = pending.rfind('\n') + 1;
    ForEachField(std::string_view(pending).substr(0, lines), ':', take);
    pending.erase(0, lines);
  }
  close(fd);
  ForEachField(pending, ':', take);
  return names;
}

std::string ProcessorName() {
  const std::vector<std::string> names = ProcessorModelNames(1);
  return names.empty() ? std::string() : names.front();
}

size_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

KernelName ReadKernelName() {
  utsname names{};
  if (uname(&names) != 0)
    return {};
  return {names.sysname, names.nodename, names.release, names.version, names.machine};
}

std::string OsPrettyName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const std::string text = ReadTextFile(path);
    const std::string name = Unquote(FieldValue(text, "PRETTY_NAME", '='));
    if (!name.empty())
      return name;
  }
  return {};
}

std::string UserName() {
  const uid_t user = geteuid();
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 && found && found->pw_name && *found->pw_name)
      return found->pw_name;
    return std::to_string(user);
  }
}

std::string UiLanguage() {
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    const std::string_view entries(list);
    const std::string_view first = entries.substr(0, entries.find(':'));
    if (!first.empty())
      return LanguageOf(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value)
      return LanguageOf(value);
  }
  return {};
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value)
    return std::nullopt;
  return std::string(value);
}

int SetEnvironment(const std::string& name, const std::string& value) {
  if (!IsValidVariableName(name))
    return EINVAL;
  return setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
}

int UnsetEnvironment(const std::string& name) {
  if (!IsValidVariableName(name))
    return EINVAL;
  return unsetenv(name.c_str()) == 0 ? 0 : errno;
}

bool IsDebuggerAttached() {
  const std::string status = ReadTextFile("/proc/self/status");
  const std::string_view tracer = FieldValue(status, "TracerPid");
  return !tracer.empty() && tracer != "0";
}

} // namespace kestrix::platform
