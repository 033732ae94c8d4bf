// Included by exactly one file of a program that embeds the interpreter: the interpreter and
// Boost.Python keep some of their allocations until the process ends, and the address sanitizer's
// leak check does not report them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11\nleak:lib-dynload\nleak:boost::python::\n";
}
#endif
