// Running this program with its code at the same addresses in every run. The programs are
// position-independent, so the kernel places each run at a random address; two processes that
// share engine memory compare their code addresses, though (the engine area refuses an attach
// from a process whose code lies elsewhere). Such a process turns address randomisation off for
// itself (the personality flag ADDR_NO_RANDOMIZE) and runs its program again: the flag takes
// effect at the next exec and the children it starts inherit it.
//
//   if (!platform::RunWithFixedAddresses())
//     ... stay on your own: a second process would not share this one's code addresses
//
// Thread-safety: call before the process starts threads (it replaces the process image).
#pragma once

namespace kestrix::platform {

// True when address randomisation is off for this process.
bool AddressRandomisationIsOff();
// Turns address randomisation off and runs this program again from its start, with the same
// arguments and environment; returns only when randomisation was off already (true) or when the
// kernel refuses the flag or the program cannot be run again (false, the flag restored).
[[nodiscard]] bool RunWithFixedAddresses();

} // namespace kestrix::platform
