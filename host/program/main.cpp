// The updater program: runs the updater's Python package (see host/updaterentry.h).

#include "core/platformstartup.h"
#include "host/updaterentry.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter and Boost.Python keep some of their start-up allocations until the process
// ends; sanitizer builds do not report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11\nleak:lib-dynload\nleak:boost::python::\n";
}
#endif

int main(int argc, char** argv) {
  return kestrix::RunUpdaterEntry(argc, argv);
}
