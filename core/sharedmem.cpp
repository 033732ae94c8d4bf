// Named shared memory over the platform's POSIX shared-memory objects, with the counted handle
// and the failure lines on channel "SharedMem".
#include "core/sharedmem.h"

#include <utility>

#include "core/log.h"
#include "core/ptr.h"
#include "platform/errors.h"
#include "platform/sharedmemory.h"

namespace kestrix {
namespace {

// Writes "<text>: <system message> [<error number>]" on channel "SharedMem".
void LogFailure(const char* text, int error) {
  // The number in brackets is the converted Win32 code, not the errno value that the message text
  // is made from.
  TLogBase::LogF(ALogBase::SCurrentLog(), "SharedMem", "%s: %s [%d]", text,
                 platform::ErrorText(error).c_str(),
                 static_cast<int>(platform::Win32ErrorFromErrno(error)));
}

// The object behind the handles: its lifetime is counted through TForgetable, its work is called
// through ISharedMem. TSharedMem::Replace makes a new one for each attempt, so a failed attempt
// never disturbs a mapping already held.
class TPcSharedMem final : public TForgetable, public ISharedMem {
public:
  TPcSharedMem() = default;
  ~TPcSharedMem() override { Close(); }
  TPcSharedMem(const TPcSharedMem&) = delete;
  TPcSharedMem& operator=(const TPcSharedMem&) = delete;

  bool Create(std::string_view name, uint32_t size) override {
    const int error = mMemory.Create(name, size);
    if (error == 0)
      return Populate();
    // The error number alone does not tell which step failed, so FailedStep picks the text.
    LogFailure(mMemory.FailedStep() == platform::SharedMemory::Step::Map
                   ? "Failed to map shared memory"
                   : "Failed to open or create shared memory file",
               error);
    return false;
  }

  bool Open(std::string_view name) override {
    const int error = mMemory.Open(name);
    if (error == 0)
      return Populate();
    LogFailure(mMemory.FailedStep() == platform::SharedMemory::Step::Map
                   ? "Failed to map shared memory"
                   : "Failed to open shared memory file",
               error);
    return false;
  }

  void Close() override { mMemory.Close(); }
  void* Data() const override { return mMemory.Data(); }
  uint32_t Size() const override {
    const uint64_t size = mMemory.Size();
    // The platform size has 64 bits: a mapping of 5368709120 bytes is reported as 4294967295
    // instead of wrapping to 1073741824.
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  }
  bool HasOtherHolder() const override { return mMemory.HasOtherHolder(); }
  bool WasCut() const override { return mMemory.WasCut(); }

private:
  // Gives the mapping all its memory now, as a mapping backed by the system's paging memory is
  // committed whole when it is made: a system without room fails here, not at a later touch.
  bool Populate() {
    const int error = mMemory.Populate();
    if (error == 0)
      return true;
    // A mapping that could not be filled is dropped, so a failed Create or Open leaves nothing
    // mapped. The error was saved before, so closing cannot change what is logged.
    mMemory.Close();
    LogFailure("Failed to map shared memory", error);
    return false;
  }

  platform::SharedMemory mMemory;
};

} // namespace

TSharedMem::TSharedMem(std::string_view name, uint32_t size) {
  Create(name, size);
}

TSharedMem::TSharedMem(std::string_view name) {
  Open(name);
}

TSharedMem::TSharedMem(const TSharedMem& other)
    : mObject(other.mObject), mInterface(other.mInterface) {
  // Each handle that is not empty owns one reference of its own, which its Close gives back.
  if (mObject != nullptr)
    mObject->AddReference();
}

// The reference moves along with the pointers, so the count stays the same, and the emptied source
// releases nothing when it ends.
TSharedMem::TSharedMem(TSharedMem&& other) noexcept
    : mObject(std::exchange(other.mObject, nullptr)),
      mInterface(std::exchange(other.mInterface, nullptr)) {}

TSharedMem& TSharedMem::operator=(const TSharedMem& other) {
  if (this != &other) {
    // The copy takes its reference before the old mapping is released, so the shared object stays
    // alive even when both handles hold the same one.
    TSharedMem copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TSharedMem& TSharedMem::operator=(TSharedMem&& other) noexcept {
  // Without this test a self-move would close the handle's own mapping and end up empty.
  if (this != &other) {
    Close();
    mObject = std::exchange(other.mObject, nullptr);
    mInterface = std::exchange(other.mInterface, nullptr);
  }
  return *this;
}

TSharedMem::~TSharedMem() {
  Close();
}

// Runs the operation on a fresh object and adopts it only on success. On failure the temporary
// pointer lets the new object go and the old mapping stays, so the result can be true although the
// operation failed: it tells whether the handle is open, not whether the name was reached.
template <class TOperation> bool TSharedMem::Replace(TOperation operation) {
  auto* const made = new TPcSharedMem;
  const TPtr<TPcSharedMem> temporary(made);
  if (operation(*made)) {
    Close();
    // The handle needs its own reference, because the temporary one ends with this function.
    made->AddReference();
    mObject = made;
    mInterface = made;
  }
  return IsOpen();
}

bool TSharedMem::Create(std::string_view name, uint32_t size) {
  return Replace([&](ISharedMem& memory) { return memory.Create(name, size); });
}

bool TSharedMem::Open(std::string_view name) {
  return Replace([&](ISharedMem& memory) { return memory.Open(name); });
}

void TSharedMem::Close() {
  // The interface pointer carries no reference and must not outlast the object, so both fields are
  // cleared together. This also runs on empty handles, from the destructor and from Replace.
  mInterface = nullptr;
  ReleasePtrField(&mObject);
}

} // namespace kestrix
