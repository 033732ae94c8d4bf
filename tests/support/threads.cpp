/*
 * Runs a callable on a temporary thread and joins it.
 */
#include "tests/support/threads.h"

#include <thread>

#include "core/threadkind.h"

namespace kestrix::test {

void RunOnThreadOfKind(int32_t kind, const std::function<void()>& function) {
  // The by-reference captures stay valid because join() blocks; an escaping exception calls
  // std::terminate.
  std::thread([&] {
    if (kind != 0)
      SetCurrentThreadKind(kind);
    function();
  }).join();
}

} // namespace kestrix::test
