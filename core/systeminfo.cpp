// System queries over the platform layer, the error box and the process-wide hooks.
#include "core/systeminfo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/registry.h"
#include "platform/clock.h"
#include "platform/ostext.h"
#include "platform/process.h"
#include "platform/system.h"
#include "core/error.h"

namespace kestrix {
namespace {

// Processors counted by GetProcessorCount: those numbered below 32, the width of the affinity
// masks the framework's threads use.
constexpr int32_t kMaxCountedProcessors = 32;
// The desktop's default double-click time.
constexpr int32_t kDoubleClickTimeMs = 500;

std::u16string_view ViewOf(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

std::string NameInOsText(const char16_t* name) {
  return platform::Utf16ToOsText(ViewOf(name));
}

template <class THook> struct THookSlot {
  std::mutex lock;
  THook hook;
};

THookSlot<TWaitHook>& WaitHookSlot() {
  static THookSlot<TWaitHook>* const slot = new THookSlot<TWaitHook>;
  return *slot;
}

THookSlot<TShellOperationHook>& ShellOperationHookSlot() {
  static THookSlot<TShellOperationHook>* const slot = new THookSlot<TShellOperationHook>;
  return *slot;
}

template <class THook> void Install(THookSlot<THook>& slot, const THook& hook) {
  const std::lock_guard<std::mutex> guard(slot.lock);
  slot.hook = hook;
}

template <class THook> void Call(THookSlot<THook>& slot) {
  THook hook;
  {
    const std::lock_guard<std::mutex> guard(slot.lock);
    hook = slot.hook;
  }
  if (hook.function)
    hook.function(hook.context);
}

std::atomic<TProgressHook> gProgressHook{nullptr};
std::atomic<bool> gPlatformSwitch{false};
std::atomic<bool> gPlatformSwitchFlag{false};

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

std::string WideToAnsi(const char16_t* text) {
  return platform::Utf16ToOsText(ViewOf(text));
}

std::string WideToUtf8(const char16_t* text) {
  return platform::Utf16ToUtf8(ViewOf(text));
}

std::vector<std::string> ArgvToAnsi(int32_t argc, const char16_t* const* argv) {
  std::vector<std::string> arguments;
  for (int32_t i = 0; i < argc; ++i)
    arguments.push_back(WideToAnsi(argv[i]));
  return arguments;
}

std::vector<std::string> ArgvToUtf8(int32_t argc, const char16_t* const* argv) {
  std::vector<std::string> arguments;
  for (int32_t i = 0; i < argc; ++i)
    arguments.push_back(WideToUtf8(argv[i]));
  return arguments;
}

std::vector<std::string> ArgvToAnsi(int32_t argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int32_t i = 0; i < argc; ++i)
    arguments.emplace_back(argv[i] ? argv[i] : "");
  return arguments;
}

void GetProcessMemoryUsage(uint64_t& workingSet, uint64_t& usedAddressSpace,
                           uint64_t& privateBytes) {
  const platform::ProcessMemory memory = platform::ReadProcessMemory();
  workingSet = memory.resident;
  usedAddressSpace = memory.virtualSize;
  privateBytes = memory.privateBytes;
}

void GetTotalMemory(uint64_t& totalPhysical, uint64_t& totalVirtual) {
  const platform::MemoryStatus memory = platform::ReadMemoryStatus();
  totalPhysical = memory.totalPhysical;
  totalVirtual = memory.totalVirtual;
}

size_t GetPageSize() {
  static const size_t size = platform::PageSize();
  return size;
}

int32_t GetProcessorCount() {
  return std::min(platform::ProcessorCount(), kMaxCountedProcessors);
}

void TouchPages(const void* address, size_t size) {
  if (size == 0)
    return;
  // The first byte read is the address itself and then the start of each later page, so every
  // byte read lies inside the caller's range.
  const size_t page = GetPageSize();
  const auto* const begin = static_cast<const volatile char*>(address);
  const size_t firstOffset = reinterpret_cast<uintptr_t>(address) % page;
  static_cast<void>(*begin);
  for (size_t offset = page - firstOffset; offset < size; offset += page)
    static_cast<void>(begin[offset]);
}

void MemMove(const void* source, void* destination, size_t count) {
  std::memmove(destination, source, count);
}

void MemZero(void* buffer, size_t count) {
  std::memset(buffer, 0, count);
}

void MemSet(void* buffer, uint8_t value, size_t count) {
  std::memset(buffer, value, count);
}

int32_t MemCompare(const void* a, const void* b, size_t count) {
  return std::memcmp(a, b, count);
}

void FlushInstructionCacheRange(void* address, size_t size) {
  char* const begin = static_cast<char*>(address);
  __builtin___clear_cache(begin, begin + size);
}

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

bool IsParentProcessGone() {
  return platform::IsCurrentProcessOrphaned();
}

void TerminateProcessById(int32_t pid, const TString& expectedExecutable) {
  if (pid <= 0 || expectedExecutable.IsEmpty())
    return;
  platform::EndProcess(pid, expectedExecutable.ToAnsiStdString());
}

std::unique_ptr<char[]> GetEnvironmentVariableCopy(const char* name) {
  if (!name)
    return nullptr;
  const std::optional<std::string> value = platform::GetEnvironment(name);
  if (!value)
    return nullptr;
  auto copy = std::make_unique<char[]>(value->size() + 1);
  std::memcpy(copy.get(), value->c_str(), value->size() + 1);
  return copy;
}

void ShowErrorMessageBox(TWideText text, const TString& caption) {
  std::u16string_view units;
  if (text.text) {
    const uint32_t limit = std::min<uint32_t>(text.maximum, KErrorMessageBoxMaxLength);
    units =
        std::u16string_view(text.text, std::find(text.text, text.text + limit, u'\0') - text.text);
  }
  const TString message = TString::FromStdWString(units);
  if (const TMessageBoxCallback callback = GetMessageBoxCallback()) {
    callback(0, caption, message, "ErrorMessageBox", 0, false);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.ToAnsiStdString().c_str(),
               message.ToAnsiStdString().c_str());
  std::fflush(stderr);
}

const char* GetDefaultLanguageCode() {
  const std::string language = platform::UiLanguage();
  static constexpr struct {
    const char* language;
    const char* code;
  } kCodes[] = {{"de", "DE"}, {"es", "ES"}, {"fr", "FR"}, {"it", "IT"}, {"ja", "JA"}};
  for (const auto& entry : kCodes) {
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
  return RegistrySubKeyCount(KRegistryLocalMachine,
                             u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
}

TBaseTypeList<TString> GetGraphicsDevices() {
  return TBaseTypeList<TString>();
}

void SetWaitHook(const TWaitHook& hook) {
  Install(WaitHookSlot(), hook);
}

void YieldWhileWaiting() {
  Call(WaitHookSlot());
  platform::SleepMilliseconds(1);
}

void SetPreShellOperationHook(const TShellOperationHook& hook) {
  Install(ShellOperationHookSlot(), hook);
}

void CallPreShellOperationHook() {
  Call(ShellOperationHookSlot());
}

void SetProgressHook(TProgressHook hook) {
  gProgressHook.store(hook);
}

TProgressHook SwapProgressHook(TProgressHook hook) {
  return gProgressHook.exchange(hook);
}

void RestoreProgressHook(TProgressHook previous) {
  gProgressHook.store(previous);
}

int64_t CallProgressHook() {
  const TProgressHook hook = gProgressHook.load();
  return hook ? hook() : 0;
}

void SetPlatformSwitch() {
  gPlatformSwitch.store(true);
}

void ClearPlatformSwitch() {
  gPlatformSwitch.store(false);
}

void SetPlatformSwitchFlag(bool value) {
  gPlatformSwitchFlag.store(value);
}

bool IsPlatformSwitchOn() {
  return gPlatformSwitch.load() && gPlatformSwitchFlag.load();
}

TFlagOverride::TFlagOverride(bool value) : mPrevious(gPlatformSwitch.exchange(value)) {}

TFlagOverride::~TFlagOverride() {
  gPlatformSwitch.store(mPrevious);
}

} // namespace kestrix
