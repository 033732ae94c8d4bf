// Named shared memory: a block of memory two processes of one user reach by name. The
// inter-process channels create the mapping in one process and open it by name in the other. Code
// holds a `TSharedMem`, a counted handle: copies share one mapping, which is unmapped when the
// last handle closes or goes. Failures never throw: the call answers false and writes one line on
// channel "SharedMem" of the current log.
//
//   TSharedMem ring;
//   if (!ring.Create("com.kestrix.chan.1", 8192)) ...
//   TSharedMem peer("com.kestrix.chan.1");   // the other process
//
// Thread-safety: a handle and its copies are used by one thread at a time (the count is plain).
// The memory is shared with the other process, whose writes are untrusted input to its users.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/object.h"

namespace kestrix {

// A mapping of named shared memory. Implementations are `TForgetable` objects held through
// `TSharedMem`; they are never deleted through this interface.
class ISharedMem {
public:
  // Creates the named mapping of at least `size` bytes (or joins the live one) and maps it.
  virtual bool Create(std::string_view name, uint32_t size) = 0;
  // Opens the named mapping that another holder made and maps all of it.
  virtual bool Open(std::string_view name) = 0;
  // Unmaps and lets go of the mapping; safe when nothing is mapped.
  virtual void Close() = 0;
  // The mapped memory; null when nothing is mapped.
  virtual void* Data() const = 0;
  // The size of the mapped region (whole pages), saturated to 32 bits; 0 when nothing is mapped.
  virtual uint32_t Size() const = 0;
  // Whether another process (or another mapping of this one) holds the object; false when
  // nothing is mapped. A system call.
  virtual bool HasOtherHolder() const = 0;
  // Whether another process cut the object below the length it had when it was mapped; false
  // when nothing is mapped. A system call.
  virtual bool WasCut() const = 0;

protected:
  ~ISharedMem() = default;
};

class TSharedMem {
public:
  // An empty handle.
  TSharedMem() = default;
  // Creates the mapping at once (see Create).
  TSharedMem(std::string_view name, uint32_t size);
  // Opens the mapping at once (see Open).
  explicit TSharedMem(std::string_view name);
  // Shares the other handle's mapping.
  TSharedMem(const TSharedMem& other);
  TSharedMem(TSharedMem&& other) noexcept;
  TSharedMem& operator=(const TSharedMem& other);
  TSharedMem& operator=(TSharedMem&& other) noexcept;
  // As Close.
  ~TSharedMem();

  // Makes a new mapping; on success the handle holds it instead of what it held. Whether the
  // handle holds a mapping afterwards (a failed create keeps the mapping held before).
  bool Create(std::string_view name, uint32_t size);
  // The same for opening an existing mapping.
  bool Open(std::string_view name);
  // Lets go of the mapping; it is unmapped when no other handle shares it. The handle is empty.
  void Close();

  // Whether the handle holds a mapping.
  bool IsOpen() const { return mInterface != nullptr; }
  // The mapped memory; null for an empty handle.
  void* Data() const { return mInterface != nullptr ? mInterface->Data() : nullptr; }
  // The size of the mapped region; 0 for an empty handle.
  uint32_t Size() const { return mInterface != nullptr ? mInterface->Size() : 0; }
  // Whether another holder keeps the object (a peer that died holds it no longer); false for an
  // empty handle.
  bool HasOtherHolder() const { return mInterface != nullptr && mInterface->HasOtherHolder(); }
  // Whether another process cut the object below its mapped length (a system call); false for an
  // empty handle.
  bool WasCut() const { return mInterface != nullptr && mInterface->WasCut(); }

private:
  // Adopts the new object when it holds a mapping; the caller's temporary reference stays.
  template <class TOperation> bool Replace(TOperation operation);

  // The object that keeps the mapping in existence (one counted reference) and the same object
  // seen as the interface; both null when empty.
  TForgetable* mObject = nullptr;
  ISharedMem* mInterface = nullptr;
};

} // namespace kestrix
