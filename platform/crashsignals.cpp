// sigaction with SA_ONSTACK on an mmap'ed sigaltstack for the fatal signals; the dump is written
// with write/pwrite only, the stack captured by the prepared unwinder, the memory map copied from
// /proc/self/maps through a buffer on the stack.
#include "platform/crashsignals.h"

#include "platform/mappingguard.h"
#include "platform/stacktrace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

// The handler of pure virtual calls; read by the run time's hook below.
std::atomic<PureCallHandler> gPureCallHandler{nullptr};

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The deepest stack a dump records.
constexpr int kDumpStackDepth = 128;

std::atomic<CrashSignalHandler> gHandler{nullptr};

void RestoreDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void OnCrashSignal(int signal, siginfo_t* info, void* context) {
  // A peer that made a guarded shared mapping smaller detaches that mapping; nothing ends.
  if (signal == SIGBUS && RecoverGuardedFault(info->si_addr)) {
    return;
  }
  const CrashSignal crash{signal, info->si_code, info->si_addr, info, context};
  if (const CrashSignalHandler handler = gHandler.load()) {
    handler(crash);
  }
  RestoreDefaultAction(signal);
  // A fault repeats when the handler returns; a signal that was sent must be sent again. It stays
  // blocked until the handler returns, and then ends the process.
  if (info->si_code <= 0) {
    raise(signal);
  }
}

// Writes a stream header followed by the bytes.
bool WriteStream(int fd, uint32_t type, const void* bytes, size_t size) {
  CrashDumpStreamHeader header;
  header.type = type;
  header.size = size;
  return WriteBytes(fd, &header, sizeof header) && WriteBytes(fd, bytes, size);
}

bool WriteSignalStreams(int fd, const CrashSignal& crash) {
  CrashDumpSignalRecord record;
  record.signal = crash.signal;
  record.code = crash.code;
  record.address = reinterpret_cast<uintptr_t>(crash.address);
  record.processId = static_cast<int32_t>(getpid());
  record.threadId = CurrentThreadId();
  if (!WriteStream(fd, KCrashDumpSignalStream, &record, sizeof record)) {
    return false;
  }
  if (crash.context == nullptr) {
    return true;
  }
  const auto* context = static_cast<const ucontext_t*>(crash.context);
  static_assert(sizeof context->uc_mcontext.gregs == 23 * 8, "23 general registers of 8 bytes");
  return WriteStream(fd, KCrashDumpRegistersStream, context->uc_mcontext.gregs,
                     sizeof context->uc_mcontext.gregs);
}

bool WriteStackStream(int fd) {
  void* frames[kDumpStackDepth];
  const int count = CaptureStackAddresses(frames, kDumpStackDepth, 0);
  uint64_t addresses[kDumpStackDepth];
  for (int i = 0; i < count; ++i) {
    addresses[i] = reinterpret_cast<uintptr_t>(frames[i]);
  }
  return WriteStream(fd, KCrashDumpStackStream, addresses,
                     static_cast<size_t>(count) * sizeof(uint64_t));
}

// Copies /proc/self/maps into a stream whose size is filled in once the copy is done.
bool WriteMapsStream(int fd) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return WriteStream(fd, KCrashDumpMapsStream, nullptr, 0);
  }
  const off_t headerAt = lseek(fd, 0, SEEK_CUR);
  CrashDumpStreamHeader header;
  header.type = KCrashDumpMapsStream;
  bool written = headerAt >= 0 && WriteBytes(fd, &header, sizeof header);
  char buffer[4096];
  for (ssize_t got; written && (got = read(maps, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    written = WriteBytes(fd, buffer, static_cast<size_t>(got));
    header.size += static_cast<uint64_t>(got);
  }
  close(maps);
  return written && pwrite(fd, &header, sizeof header, headerAt) == sizeof header;
}

// Takes an open-file-description lock of `type` on the whole file without waiting.
bool LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

int InstallCrashSignalHandlers(CrashSignalHandler handler) {
  if (const int error = EnsureAlternateSignalStack()) {
    return error;
  }
  gHandler.store(handler);
  struct sigaction action {};
  action.sa_sigaction = &OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCrashSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return errno;
    }
  }
  return 0;
}

size_t AlternateSignalStackSize() {
  // Room for the handler's dump writing and stack capture, also under the sanitizers.
  const long least = sysconf(_SC_SIGSTKSZ);
  return std::max<size_t>(least > 0 ? static_cast<size_t>(least) : 0, 256 * 1024);
}

int EnsureAlternateSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) {
    return errno;
  }
  if ((current.ss_flags & SS_DISABLE) == 0) {
    return 0;
  }
  const size_t size = AlternateSignalStackSize();
  void* const memory =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return errno;
  }
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    const int error = errno;
    munmap(memory, size);
    return error;
  }
  return 0;
}

bool WriteBytes(int fd, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t done = write(fd, at, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return false;
    }
    at += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool WriteText(int fd, const char* text) {
  return WriteBytes(fd, text, strlen(text));
}

bool WriteErrorText(const char* text) {
  return WriteText(STDERR_FILENO, text);
}

void ExitImmediately(int code) {
  _exit(code);
}

int32_t CurrentThreadId() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

void WaitForProcessEnd() {
  for (;;) {
    pause();
  }
}

int CreateCrashDumpFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return -errno;
  }
  if (!LockWholeFile(fd, F_WRLCK)) {
    const int error = errno;
    unlink(path.c_str());
    close(fd);
    return -error;
  }
  return fd;
}

bool RemoveAbandonedCrashDump(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat opened {};
  struct stat named {};
  // The shared lock is refused while the creator's exclusive one lives; the name is checked again
  // under the lock, so that a file made meanwhile under the same name is never the one removed.
  const bool abandoned = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         opened.st_size == 0 && LockWholeFile(fd, F_RDLCK) &&
                         lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                         named.st_ino == opened.st_ino;
  const bool removed = abandoned && unlink(path.c_str()) == 0;
  close(fd);
  return removed;
}

void CloseCrashDumpFile(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

bool WriteCrashDump(int fd, const CrashDumpText* headers, int headerCount,
                    const CrashSignal* crash) {
  if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
    return false;
  }
  const CrashDumpPrologue prologue;
  if (!WriteBytes(fd, &prologue, sizeof prologue)) {
    return false;
  }
  for (int i = 0; i < headerCount; ++i) {
    // The text and its terminating NUL, in one stream.
    CrashDumpStreamHeader header;
    header.type = KCrashDumpHeaderStream + static_cast<uint32_t>(i);
    header.size = headers[i].length + 1;
    if (!WriteBytes(fd, &header, sizeof header) ||
        !WriteBytes(fd, headers[i].text ? headers[i].text : "", headers[i].length) ||
        !WriteBytes(fd, "", 1)) {
      return false;
    }
  }
  if (crash != nullptr && !WriteSignalStreams(fd, *crash)) {
    return false;
  }
  return WriteStackStream(fd) && WriteMapsStream(fd);
}

void SetPureCallHandler(PureCallHandler handler) {
  gPureCallHandler.store(handler);
}

} // namespace kestrix::platform

// The run time calls this through the slot of a pure virtual function, which a call made while
// an object's base is being built or destroyed reaches. This definition takes the place of the C++
// library's, so that the installed handler sees the call first.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  if (const kestrix::platform::PureCallHandler handler = kestrix::platform::gPureCallHandler.load())
    handler();
  kestrix::platform::WriteErrorText("pure virtual method called\n");
  std::terminate();
}
