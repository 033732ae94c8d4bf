// Running a piece of a test on a thread of its own, for behaviour that depends on the calling
// thread's kind (logs, assertions, thread-kind rules). The call returns once the thread has ended.
#pragma once

#include <cstdint>
#include <functional>

namespace kestrix::test {

// Runs the function on a new thread whose kind is set to the value first (0: no kind).
void RunOnThreadOfKind(int32_t kind, const std::function<void()>& function);

} // namespace kestrix::test
