// The updater program: runs the updater's Python package (see host/updaterentry.h).

#include "core/platformstartup.h"
#include "host/updaterentry.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter and Boost.Python keep some of their start-up allocations until the process
// ends; sanitizer builds do not report them. The interpreter linked into the program is known by
// its functions' names (its C interface), a shared one by its library's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11\nleak:lib-dynload\nleak:boost::python::\nleak:^Py\nleak:^_Py\n";
}
#endif

int main(int argc, char** argv) {
  return kestrix::RunUpdaterEntry(argc, argv);
}
