// Installs the acceptance-test report hook of the core: a failed assertion becomes a non-fatal
// failure of the running test at the assertion's file and line.
#include <gtest/gtest.h>

#include "core/assert.h"

namespace kestrix {
namespace {

void ReportToRunningTest(const char* file, int32_t line, const char* message) {
  ADD_FAILURE_AT(file, line) << message;
}

const bool kInstalled = (SetAcceptanceTestReportHook(&ReportToRunningTest), true);

} // namespace
} // namespace kestrix
