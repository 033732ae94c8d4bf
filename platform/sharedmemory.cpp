// POSIX shared-memory objects with an ownership check and a liveness protocol.
//
// Liveness is kept with open-file-description locks on byte 0 of the object (the holder byte):
// every holder keeps a shared lock; a creator holds an exclusive lock while it sets the object
// up (mode, size) and then turns it into a shared one. So an object that nobody locks is stale,
// whatever its size: a creator that finds its fresh object removed before it could lock it
// starts again. A process that joins an existing object first takes the exclusive lock
// on byte 1 (the check byte), so that two processes never both see the other's fresh shared
// lock and take a stale object for a live one; it looks for holders, takes its shared lock and
// lets the check byte go. A process that closes takes the check byte too, tries to upgrade its
// shared lock and, failing, lets the holder byte go before the check byte: so of two last
// holders closing at once, the later one finds itself alone and removes the name.
//
// A name is unlinked only by a process that holds the exclusive holder-byte lock of the object
// the name refers to (a last holder upgrading its shared lock, or a process removing a stale
// object), and only after checking that the name still refers to that object; since nobody else
// can hold that lock at the same time, no other process can replace the name in between.
#include "platform/sharedmemory.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kestrix::platform {
namespace {

// How often an operation waits 1 ms for another process to finish a step (about 2 s in all).
constexpr int kAttempts = 2000;

void SleepOneMillisecond() {
  const timespec delay{0, 1000000};
  nanosleep(&delay, nullptr);
}

constexpr off_t kHolderByte = 0;
constexpr off_t kCheckByte = 1;
// The byte of role 0; role r is held on byte kFirstRoleByte + r.
constexpr off_t kFirstRoleByte = 2;

int SetLock(int fd, short type, off_t byte = kHolderByte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// Takes the exclusive check-byte lock, waiting (boundedly) while another process checks or
// closes the object; after the wait the caller goes on without it.
void TakeCheckByte(int fd) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (SetLock(fd, F_WRLCK, kCheckByte) != EAGAIN)
      return;
    SleepOneMillisecond();
  }
}

// True when another open file description holds a lock on the byte (the holder byte by default).
bool HasOtherHolder(int fd, off_t byte = kHolderByte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
    return true;
  return lock.l_type != F_UNLCK;
}

// Owned by our user, a regular object, no group or other permission bits.
int CheckObject(int fd, struct stat& status) {
  if (fstat(fd, &status) != 0)
    return errno;
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    return EACCES;
  return 0;
}

// Whether `posixName` still names the object open as `fd`.
bool NamesObject(const std::string& posixName, int fd) {
  struct stat own {};
  if (fstat(fd, &own) != 0)
    return false;
  const int other = shm_open(posixName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (other < 0)
    return false;
  struct stat named {};
  const bool same =
      fstat(other, &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
  close(other);
  return same;
}

// Unlinks `posixName` when it still names the object open as `fd`.
void UnlinkIfSame(const std::string& posixName, int fd) {
  if (NamesObject(posixName, fd))
    shm_unlink(posixName.c_str());
}

// Unlinks a stale object held with the exclusive lock and closes it.
void RemoveStale(const std::string& posixName, int& fd) {
  UnlinkIfSame(posixName, fd);
  close(fd);
  fd = -1;
}

uint64_t RoundToPages(uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// Makes a new object under an exclusive lock; the lock is shared afterwards. Returns the
// descriptor, or -1 with errno (EEXIST when the name is taken). An object nobody locks is stale
// whatever its size, so another process may remove the new one before its creator locks it; the
// creator checks that the name is still its own once it holds the lock, and otherwise lets go
// of it as if the name had been taken.
int CreateNew(const std::string& posixName, uint64_t size) {
  const int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (fd < 0)
    return -1;
  int error = EAGAIN;
  for (int attempt = 0; attempt < kAttempts && error == EAGAIN; ++attempt) {
    error = SetLock(fd, F_WRLCK);
    if (error == EAGAIN)
      SleepOneMillisecond();
  }
  if (error == 0 && !NamesObject(posixName, fd)) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  if (error == 0 && fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    error = errno;
  if (error == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0)
    error = errno;
  if (error == 0)
    error = SetLock(fd, F_RDLCK);
  if (error == 0)
    return fd;
  UnlinkIfSame(posixName, fd);
  close(fd);
  errno = error;
  return -1;
}

// What an existing name turned out to be.
enum class Existing { Live, Stale, Retry, Failed };

// Opens the existing object `posixName` and decides whether it is live. Live: `fd` holds it with
// a shared lock. Stale: `fd` holds it with the exclusive lock, nobody else does. Retry: a creator
// or another process is at work (or the name vanished). Failed: `error` says why.
Existing OpenExisting(const std::string& posixName, int& fd, int& error) {
  fd = shm_open(posixName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? Existing::Retry : Existing::Failed;
  }
  struct stat status {};
  error = CheckObject(fd, status);
  if (error == 0)
    error = SetLock(fd, F_WRLCK, kCheckByte);
  Existing result = Existing::Failed;
  if (error == 0 && HasOtherHolder(fd)) {
    error = SetLock(fd, F_RDLCK);
    result = error == 0 ? Existing::Live : Existing::Retry;
  } else if (error == 0) {
    // Nobody holds it: a dead process's object of any size, or one whose creator has not locked
    // it yet (that creator notices the removal and starts again).
    error = SetLock(fd, F_WRLCK);
    result = error == 0 ? Existing::Stale : Existing::Retry;
  } else if (error == EAGAIN) {
    // Another process is checking the object.
    result = Existing::Retry;
  }
  if (result == Existing::Live) {
    SetLock(fd, F_UNLCK, kCheckByte);
    return result;
  }
  if (result != Existing::Stale) {
    close(fd);
    fd = -1;
  }
  if (result == Existing::Retry && error == EAGAIN)
    error = 0;
  return result;
}

} // namespace

int RemoveStaleSharedMemory(std::string_view namePrefix, SharedNamespace space) {
  const std::string prefix = SharedMemoryPosixName(namePrefix, space);
  DIR* folder = opendir("/dev/shm");
  if (!folder)
    return 0;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string posixName = std::string("/") + entry->d_name;
    if (posixName.compare(0, prefix.size(), prefix) == 0)
      names.push_back(posixName);
  }
  closedir(folder);
  int removed = 0;
  for (const std::string& posixName : names) {
    int fd = -1;
    int error = 0;
    const Existing existing = OpenExisting(posixName, fd, error);
    if (existing == Existing::Stale) {
      RemoveStale(posixName, fd);
      ++removed;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  return removed;
}

std::string SharedMemoryPosixName(std::string_view name, SharedNamespace space) {
  std::string result = "/" + std::to_string(geteuid());
  switch (space) {
  case SharedNamespace::Mapping:
    result += "-";
    break;
  case SharedNamespace::Event:
    result += ".event-";
    break;
  case SharedNamespace::Mutex:
    result += ".mutex-";
    break;
  }
  for (const char c : name)
    result += (c == '/' || c == '\\') ? '_' : c;
  return result;
}

int SharedMemory::Fail(Step step, int error) {
  ReleaseObject();
  mPosixName.clear();
  mNewObject = false;
  mFailedStep = step;
  return error;
}

int SharedMemory::FailExisting(int error) {
  if (error == EACCES || error == ELOOP)
    return Fail(Step::Map, EACCES);
  return Fail(Step::OpenObject, error);
}

int SharedMemory::MapObject(uint64_t objectSize, void* address) {
  const int flags = MAP_SHARED | (address ? MAP_FIXED_NOREPLACE : 0);
  void* data = mmap(address, objectSize, PROT_READ | PROT_WRITE, flags, mFd, 0);
  if (data == MAP_FAILED)
    return errno;
  if (address && data != address) {
    munmap(data, objectSize);
    return EEXIST;
  }
  mData = data;
  mSize = RoundToPages(objectSize);
  mObjectSize = objectSize;
  return 0;
}

int SharedMemory::Create(std::string_view name, uint64_t size, void* address,
                         SharedNamespace space) {
  return CreateObject(name, size, address, space, false);
}

int SharedMemory::CreateExclusive(std::string_view name, uint64_t size, void* address,
                                  SharedNamespace space) {
  return CreateObject(name, size, address, space, true);
}

bool SharedMemory::HasOtherHolder() const {
  return mFd >= 0 && platform::HasOtherHolder(mFd);
}

bool SharedMemory::WasCut() const {
  struct stat status {};
  return mFd >= 0 && fstat(mFd, &status) == 0 &&
         static_cast<uint64_t>(status.st_size) < mObjectSize;
}

int SharedMemory::CreateObject(std::string_view name, uint64_t size, void* address,
                               SharedNamespace space, bool exclusive) {
  if (IsOpen())
    return EBUSY;
  mFailedStep = Step::None;
  mNewObject = false;
  if (name.empty() || size == 0 || name.find('\0') != std::string_view::npos)
    return Fail(Step::OpenObject, EINVAL);
  mPosixName = SharedMemoryPosixName(name, space);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    mFd = CreateNew(mPosixName, size);
    if (mFd >= 0) {
      mNewObject = true;
      break;
    }
    if (errno != EEXIST)
      return Fail(Step::OpenObject, errno);
    int error = 0;
    const Existing existing = OpenExisting(mPosixName, mFd, error);
    if (existing == Existing::Live && exclusive)
      return Fail(Step::OpenObject, EEXIST);
    if (existing == Existing::Live)
      break;
    if (existing == Existing::Failed)
      return FailExisting(error);
    if (existing == Existing::Stale) {
      RemoveStale(mPosixName, mFd);
      continue;
    }
    SleepOneMillisecond();
  }
  if (mFd < 0)
    return Fail(Step::OpenObject, EAGAIN);
  struct stat status {};
  if (fstat(mFd, &status) != 0)
    return Fail(Step::Map, errno);
  uint64_t objectSize = static_cast<uint64_t>(status.st_size);
  if (objectSize < size) {
    if (ftruncate(mFd, static_cast<off_t>(size)) != 0)
      return Fail(Step::Map, errno);
    objectSize = size;
  }
  if (const int error = MapObject(objectSize, address))
    return Fail(Step::Map, error);
  return 0;
}

int SharedMemory::Open(std::string_view name, void* address, SharedNamespace space) {
  if (IsOpen())
    return EBUSY;
  mFailedStep = Step::None;
  mNewObject = false;
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return Fail(Step::OpenObject, EINVAL);
  mPosixName = SharedMemoryPosixName(name, space);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int error = 0;
    const Existing existing = OpenExisting(mPosixName, mFd, error);
    if (existing == Existing::Live)
      break;
    if (existing == Existing::Stale) {
      RemoveStale(mPosixName, mFd);
      return Fail(Step::OpenObject, ENOENT);
    }
    if (existing == Existing::Failed)
      return FailExisting(error);
    if (error == ENOENT)
      return Fail(Step::OpenObject, ENOENT);
    SleepOneMillisecond();
  }
  if (mFd < 0)
    return Fail(Step::OpenObject, EAGAIN);
  struct stat status {};
  if (fstat(mFd, &status) != 0)
    return Fail(Step::Map, errno);
  if (status.st_size <= 0)
    return Fail(Step::Map, EINVAL);
  if (const int error = MapObject(static_cast<uint64_t>(status.st_size), address))
    return Fail(Step::Map, error);
  return 0;
}

int SharedMemory::Populate() {
  if (!IsOpen())
    return EBADF;
  // fallocate(2) itself, not posix_fallocate(3): where the file system lacks it the library
  // writes into the object, which a peer may be writing at the same time. The mapped pages, the
  // object's size kept.
  if (fallocate(mFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(mSize)) != 0 && errno != EOPNOTSUPP)
    return errno;
  // Kernels before 5.14 lack the advice (EINVAL): the pages then fault in at first touch.
  if (madvise(mData, mSize, MADV_POPULATE_WRITE) != 0 && errno != EINVAL)
    return errno;
  return 0;
}

int SharedMemory::DiscardPages() {
  if (!IsOpen())
    return EBADF;
  if (fallocate(mFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                static_cast<off_t>(mObjectSize)) != 0)
    return errno;
  return 0;
}

void SharedMemory::ReleaseObject() {
  if (mFd < 0)
    return;
  // Closers (and joiners) take the check byte in turn, and a closer lets its holder lock go
  // before its check byte: of two holders that close at once, the second finds the first gone.
  TakeCheckByte(mFd);
  // Upgrading to the exclusive lock succeeds only when nobody else holds the object.
  if (SetLock(mFd, F_WRLCK) == 0)
    UnlinkIfSame(mPosixName, mFd);
  else
    SetLock(mFd, F_UNLCK);
  close(mFd);
  mFd = -1;
}

int SharedMemory::HoldRole(int32_t role) {
  if (mFd < 0 || role < 0 || role >= kRoleCount)
    return EBADF;
  return SetLock(mFd, F_RDLCK, kFirstRoleByte + role);
}

void SharedMemory::ReleaseRole(int32_t role) {
  if (mFd >= 0 && role >= 0 && role < kRoleCount)
    static_cast<void>(SetLock(mFd, F_UNLCK, kFirstRoleByte + role));
}

bool SharedMemory::RoleHeldByOther(int32_t role) const {
  return mFd >= 0 && role >= 0 && role < kRoleCount &&
         platform::HasOtherHolder(mFd, kFirstRoleByte + role);
}

void SharedMemory::RemoveName() {
  if (mFd >= 0)
    UnlinkIfSame(mPosixName, mFd);
}

void SharedMemory::Close() {
  if (mData)
    munmap(mData, mSize);
  mData = nullptr;
  mSize = 0;
  ReleaseObject();
  mPosixName.clear();
  mNewObject = false;
}

} // namespace kestrix::platform
