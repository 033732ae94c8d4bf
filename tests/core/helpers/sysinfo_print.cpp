// Prints the answer of every system query, one per line, so that a reader can compare them with
// the machine by eye (free -b, nproc, getconf PAGESIZE, uname -r, /etc/os-release, ps).
//
//   build/tests/sysinfo_print [arguments...]
#include <cinttypes>
#include <cstdio>

#include "core/commandline.h"
#include "core/platformstartup.h"
#include "core/processes.h"
#include "core/systeminfo.h"

using namespace kestrix;

namespace {

// The shift by 20 divides by 1048576 and drops the remainder: 1572864 bytes print as 1 MiB, and
// less than 1048576 bytes print as 0 MiB. The exact byte count stands beside it for that reason.
void PrintBytes(const char* label, uint64_t bytes) {
  std::printf("%-28s %" PRIu64 " (%" PRIu64 " MiB)\n", label, bytes, bytes >> 20);
}

} // namespace

int main(int argc, char** argv) {
  std::printf("%-28s %s\n", "OS description:", GetOsDescription());
  std::printf("%-28s %d\n", "Platform id:", GetPlatformId());
  std::printf("%-28s %s\n", "CPU brand string:", GetCpuBrandString().ToUtf8StdString().c_str());
  std::printf("%-28s %d\n", "CPU count (machine keys):", GetCpuCountFromRegistry());
  std::printf("%-28s %d\n", "Processor count:", GetProcessorCount());
  std::printf("%-28s %zu\n", "Page size:", GetPageSize());

  // The queries fill these through their parameters. Starting at 0 keeps the output defined even
  // for a value that a query leaves alone.
  uint64_t totalPhysical = 0;
  uint64_t totalVirtual = 0;
  GetTotalMemory(totalPhysical, totalVirtual);
  PrintBytes("Physical memory:", totalPhysical);
  PrintBytes("Address space:", totalVirtual);
  uint64_t workingSet = 0;
  uint64_t usedAddressSpace = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(workingSet, usedAddressSpace, privateBytes);
  PrintBytes("Process working set:", workingSet);
  PrintBytes("Process address space:", usedAddressSpace);
  PrintBytes("Process private bytes:", privateBytes);

  std::printf("%-28s %d\n", "Process id:", GetCurrentProcessIdCached());
  std::printf("%-28s %s\n", "Executable base name:", GetExecutableBaseName().c_str());
  std::printf("%-28s %s\n", "Parent process gone:", IsParentProcessGone() ? "yes" : "no");
  std::printf("%-28s %s\n", "Another instance running:", IsAnotherInstanceRunning() ? "yes" : "no");
  std::printf("%-28s %s\n", "Debugger attached:", IsDebuggerAttached() ? "yes" : "no");
  std::printf("%-28s %s\n", "Language code:", GetDefaultLanguageCode());
  std::printf("%-28s %d ms\n", "Double-click time:", GetDoubleClickTime());
  // The cast matters because printf converts nothing by itself: the argument must have exactly the
  // int type that %d expects.
  std::printf("%-28s %d\n", "Graphics devices:", static_cast<int>(GetGraphicsDevices().Count()));

  const TFpuState defaults = GetFpuDefaults();
  const TFpuState current = SaveFpuState();
  // At least four hexadecimal digits are printed, so a control word of 0x37F shows as 037F and
  // lines up with wider ones.
  std::printf("%-28s x87 %04" PRIX32 ", MXCSR %04" PRIX32 "\n",
              "FPU defaults:", defaults.x87ControlWord, defaults.mxcsr);
  std::printf("%-28s x87 %04" PRIX32 ", MXCSR %04" PRIX32 " (%s)\n",
              "FPU now:", current.x87ControlWord, current.mxcsr,
              IsFpuInDefaultMode() ? "default mode" : "not default mode");

  const std::vector<std::string> arguments = ArgvToAnsi(argc, argv);
  // The star takes its width from the int before the empty string, which pads the line to the 28
  // columns of the other labels: 9 for the word and its space, the digits of the index, 1 for the
  // colon, then 18 minus those digits. Index 10 has two digits and gets 16 blanks. The cast is
  // needed because a star width must be an int.
  for (size_t i = 0; i < arguments.size(); ++i)
    std::printf("Argument %zu:%*s %s\n", i, static_cast<int>(18 - std::to_string(i).size()), "",
                arguments[i].c_str());
  return 0;
}
