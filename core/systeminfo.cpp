// System queries over the platform layer.
#include "core/systeminfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/registry.h"
#include "platform/clock.h"
#include "platform/ostext.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kestrix {
namespace {

// Processors counted by GetProcessorCount: those numbered below 32, the width of the affinity
// masks the framework's threads use.
constexpr int32_t kMaxCountedProcessors = 32;
// The desktop's default double-click time.
constexpr int32_t kDoubleClickTimeMs = 500;

// Each part brings its own leading space and is left out when its source is empty, so with neither
// part the text is just "Linux".
std::string BuildOsDescription() {
  const platform::KernelName kernel = platform::ReadKernelName();
  std::string text = "Linux";
  if (!kernel.release.empty())
    text += " " + kernel.release;
  const std::string pretty = platform::OsPrettyName();
  if (!pretty.empty())
    text += " (" + pretty + ")";
  return text;
}

} // namespace

void GetProcessMemoryUsage(uint64_t& workingSet, uint64_t& usedAddressSpace,
                           uint64_t& privateBytes) {
  // One reading fills all three results, so they belong to the same call.
  const platform::ProcessMemory memory = platform::ReadProcessMemory();
  workingSet = memory.resident;
  usedAddressSpace = memory.virtualSize;
  privateBytes = memory.privateBytes;
}

void GetTotalMemory(uint64_t& totalPhysical, uint64_t& totalVirtual) {
  const platform::MemoryStatus memory = platform::ReadMemoryTotals();
  totalPhysical = memory.totalPhysical;
  totalVirtual = memory.totalVirtual;
}

size_t GetPageSize() {
  // A function-local static is initialized once even when several threads call first; later calls
  // only read it.
  static const size_t size = platform::PageSize();
  return size;
}

int32_t GetProcessorCount() {
  // The cap keeps the count within the 32-bit affinity masks: 64 processors give 32, and 8 give 8.
  return std::min(platform::ProcessorCount(), kMaxCountedProcessors);
}

std::unique_ptr<char[]> GetEnvironmentVariableCopy(const char* name) {
  // A null name gets the same answer as a variable that is not set; a variable set to nothing
  // gives a one-byte array holding the terminator.
  if (!name)
    return nullptr;
  const std::optional<std::string> value = platform::GetEnvironment(name);
  if (!value)
    return nullptr;
  // The extra byte is for the terminator, which the copy below takes along from c_str().
  auto copy = std::make_unique<char[]>(value->size() + 1);
  std::memcpy(copy.get(), value->c_str(), value->size() + 1);
  return copy;
}

const char* GetDefaultLanguageCode() {
  const std::string language = platform::UiLanguage();
  static constexpr struct {
    const char* language;
    const char* code;
  } kCodes[] = {{"de", "DE"}, {"es", "ES"}, {"fr", "FR"}, {"it", "IT"}, {"ja", "JA"}};
  for (const auto& entry : kCodes) {
    // The comparison is exact, so only the bare lower-case code matches: "fr" gives "FR", while
    // "pt" falls through to "EN". The results are literals, which the caller must not free.
    if (language == entry.language)
      return entry.code;
  }
  return "EN";
}

bool IsDebuggerAttached() {
  return platform::IsDebuggerAttached();
}

void Sleep(int32_t milliseconds) {
  platform::SleepMilliseconds(milliseconds);
}

int32_t GetDoubleClickTime() {
  return kDoubleClickTimeMs;
}

const char* GetOsDescription() {
  // The string is static because the caller gets a pointer into it; a local one would be gone on
  // return.
  static const std::string description = BuildOsDescription();
  return description.c_str();
}

int32_t GetPlatformId() {
  return 1;
}

TString GetCpuBrandString() {
  return RegistryReadString(KRegistryLocalMachine,
                            u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                            u"ProcessorNameString");
}

int32_t GetCpuCountFromRegistry() {
  // This counts registry keys and has no cap at 32, so it can differ from GetProcessorCount.
  return RegistrySubKeyCount(KRegistryLocalMachine,
                             u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
}

TBaseTypeList<TString> GetGraphicsDevices() {
  return TBaseTypeList<TString>();
}

} // namespace kestrix
