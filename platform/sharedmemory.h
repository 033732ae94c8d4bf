// Named shared memory: a block of memory that two processes of one user reach by name.
//
// The object behind a name is a POSIX shared-memory object, "/" + our uid + "-" + the name with
// '/' and '\\' turned into '_' (`SharedMemoryPosixName`). The framework's other named objects
// (events, mutexes) live in objects of their own namespaces, so a mapping never meets them.
//
//   platform::SharedMemory ring;
//   if (const int error = ring.Create("com.kestrix.chan.1", 8192))
//     Log(ring.FailedStep(), error);
//   ...                       // another process: ring.Open("com.kestrix.chan.1")
//   std::memcpy(ring.Data(), bytes, n);
//
// Rules kept for every object:
// - Creation is exclusive (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600, set again with fchmod so
//   that the umask cannot change it. A name that a live object holds is taken over: `Create`
//   then opens that object (as a Windows file mapping of an existing name does) and grows it
//   when it is smaller than asked for; an existing object is never shrunk.
// - Every open checks the object with fstat: owned by our user, no group or other bits.
//   Anything else fails like a failed mapping (step `Map`, EACCES).
// - Liveness: each process that holds the object keeps a shared open-file-description lock on
//   it. A name whose object nobody holds is stale (its last holder died): `Open` fails on it with
//   ENOENT, and `Create` removes it first and makes a new object.
// - The name is removed when the last holder closes (also when the creator closes first and a
//   peer still holds it, the name stays until that peer closes, as on Windows).
//
// Thread-safety: one object is used by one thread at a time; the memory itself is shared and its
// access rules belong to its users. Lifetime: the destructor closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::platform {

// The separate namespaces of named objects.
enum class SharedNamespace { Mapping, Event, Mutex };

// The POSIX name of the named object `name` of namespace `space`.
std::string SharedMemoryPosixName(std::string_view name,
                                  SharedNamespace space = SharedNamespace::Mapping);

// Removes every stale object (one that no process holds) of namespace `space` whose name begins
// with `namePrefix`; live objects are left alone. The number removed.
int RemoveStaleSharedMemory(std::string_view namePrefix,
                            SharedNamespace space = SharedNamespace::Mapping);

class SharedMemory {
public:
  // The step at which the last Create or Open failed.
  enum class Step { None, OpenObject, Map };

  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object `name` with at least `size` bytes, or takes over the live object of that
  // name, and maps it; with `address`, exactly there (EEXIST when that range is in use). 0, or
  // an errno value (EINVAL for an empty name or size 0, EBUSY when this object is open).
  int Create(std::string_view name, uint64_t size, void* address = nullptr,
             SharedNamespace space = SharedNamespace::Mapping);
  // As Create, but a live object of that name is never taken over: EEXIST. A stale one is
  // removed first, as Create does.
  int CreateExclusive(std::string_view name, uint64_t size, void* address = nullptr,
                      SharedNamespace space = SharedNamespace::Mapping);
  // Opens the live object `name` and maps all of it; 0, or an errno value (ENOENT when no live
  // object has that name).
  int Open(std::string_view name, void* address = nullptr,
           SharedNamespace space = SharedNamespace::Mapping);
  // Unmaps and closes; the last holder of the object removes its name. Safe when not open.
  void Close();
  // Removes the object's name now, when it still names this object: the mapping stays, and a new
  // object may take the name (whose Close never removes it). Nothing when not open.
  void RemoveName();

  bool IsOpen() const { return mData != nullptr; }
  // The mapped memory; null when not open.
  void* Data() const { return mData; }
  // The size of the mapped region: the object's size rounded up to whole pages; 0 when closed.
  uint64_t Size() const { return mSize; }
  // True when the last Create made a new object (zero-filled) rather than taking one over.
  bool IsNewObject() const { return mNewObject; }
  // Gives every page of the object its memory and maps it into this process, so that no access
  // faults later (a full /dev/shm fails here with ENOSPC instead of stopping the process with
  // SIGBUS at the first touch of a page). Contents and size stay. 0, or an errno value (EBADF
  // when not open).
  int Populate();
  // Gives the object's memory back to the system while it stays mapped here and its size stays:
  // its pages read as zeros afterwards (a reader that still holds an address into it reads zeros,
  // never faults). 0, or an errno value (EBADF when not open).
  int DiscardPages();
  // The step of the last failure, or None.
  Step FailedStep() const { return mFailedStep; }
  // The POSIX name of the object; empty when closed.
  const std::string& PosixName() const { return mPosixName; }
  // True while another process (or another object of this one) holds the object; false when
  // closed.
  bool HasOtherHolder() const;
  // A hold of the object in a role (0 .. kRoleCount - 1) that its users give a meaning to (the
  // engine area: a side), apart from the hold every holder has: shared, so several may hold a
  // role, and let go of by the kernel when the holder closes the object or ends, however it ends.
  // 0, or an errno value (EBADF when not open or for a bad role).
  static constexpr int32_t kRoleCount = 8;
  [[nodiscard]] int HoldRole(int32_t role);
  void ReleaseRole(int32_t role);
  // True while another process (or another object of this one) holds the role; false when closed.
  bool RoleHeldByOther(int32_t role) const;
  // True when the object is now shorter than it was when mapped (another process cut it, and a
  // touch of the pages beyond its end would fault); false when closed. A system call.
  bool WasCut() const;

private:
  int CreateObject(std::string_view name, uint64_t size, void* address, SharedNamespace space,
                   bool exclusive);
  int Fail(Step step, int error);
  // Fails for an existing object that could not be taken: one refused for its owner, its mode or
  // as a link fails as a mapping does, with EACCES; any other error fails the open.
  int FailExisting(int error);
  void ReleaseObject();
  int MapObject(uint64_t objectSize, void* address);

  std::string mPosixName;
  void* mData = nullptr;
  uint64_t mSize = 0;
  // The object's length when it was mapped.
  uint64_t mObjectSize = 0;
  int mFd = -1;
  bool mNewObject = false;
  Step mFailedStep = Step::None;
};

} // namespace kestrix::platform
