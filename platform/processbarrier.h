// Process-wide memory barriers: after `EnableProcessBarrier`, `ProcessBarrier` runs a full memory
// barrier on every thread of this process that is running at that moment (a thread that is not
// running passes one before it runs again). Threads that store a flag and then load another's
// may then do both plainly, without a barrier of their own, as long as the rare thread on the
// other side calls ProcessBarrier between its store and its load: the rare side pays for both
// (the kernel's expedited private membarrier, some microseconds).
//
//   platform::EnableProcessBarrier();          // once, at start
//   request.store(true);
//   if (platform::ProcessBarrier() && !busy.load()) TakeOver();
//
// Thread-safety: any thread.
#pragma once

namespace kestrix::platform {

// Registers the process for ProcessBarrier; false when the kernel does not offer it. Calling it
// again is harmless.
[[nodiscard]] bool EnableProcessBarrier();
// Runs the barrier; false when the process is not registered (then nothing was done).
[[nodiscard]] bool ProcessBarrier();

} // namespace kestrix::platform
