// The framework start-up and shut-down: the second half of every program's start, after the
// identity, the application environment, the debug options, the platform layer and the log.
//
//   InitFramework();    // start-up report on "Init", error handling, default services
//   ...
//   ExitFramework();    // an orderly end (the updater ends through the process exit instead)
//
// Thread-safety: start-up and shut-down run once on the main thread, before and after any other
// framework thread. The handlers run on whichever thread failed; they and the memory reserve stay
// for the life of the process. What the start-up does: startup/design.md.
#pragma once

#include <cstdint>

#include "core/memory.h"

namespace kestrix {

// The framework's range constants: the float and double values that mark "no value" (the largest
// finite value) and the valid range around zero (the next value below it, and its negation).
inline constexpr float FloatMax = 3.4028232635611926e38f;
inline constexpr float FloatMin = -FloatMax;
inline constexpr float FloatInvalid = 3.4028234663852886e38f;
inline constexpr double DoubleMax = 1.7976931348623155e308;
inline constexpr double DoubleMin = -DoubleMax;
inline constexpr double DoubleInvalid = 1.7976931348623157e308;

// The start-up, in its fixed order; throws `TException` when a range constant is wrong.
void InitFramework();
// The shut-down: executors released, the library file system shut down (a `TException` of it is
// logged on "Exit"), the metadata readers removed, the crash-dump stage removed.
void ExitFramework();

// The start-up report on channel "Init": version, build, system and processor lines.
void LogStartupLines();
// "GraphicsDevice: '<name>'" for every display attached to the desktop.
void LogGraphicsDevices();
// "Disk <path> <free> free of <total>" for every volume ("Disk <path>" for removable ones);
// a failure is logged as "Logging disc space failed: <message>" and the start-up goes on.
void LogDiskSpace();

// Allocates the emergency reserve (see the sizes below): one mapping of fresh pages that holds
// every block, never touched until it is given back.
void AllocateEmergencyReserve();
// Gives every block of the reserve back to the system.
void ReleaseEmergencyReserve();

// The block sizes of the reserve, in the order they are allocated; each size gets as many blocks
// as fit in KEmergencyReserveBytesPerSize.
inline constexpr uint32_t KEmergencyReserveBlockSizes[] = {120, 2040, 65500, 1047552};
inline constexpr uint32_t KEmergencyReserveBytesPerSize = 0x280000;
// The number of blocks the reserve holds now, for each size of KEmergencyReserveBlockSizes.
void CountEmergencyReserveBlocks(int32_t counts[4]);

// The terminate handler: "Uncaught exception" on channel "FatalError", then FatalError.
[[noreturn]] void GTerminateHandler();
// The handler of failed allocations: the out-of-memory stop.
void FrameworkNewHandler();
// The out-of-memory handler: frees the reserve, reports the abort (on the main thread's kind),
// logs the memory line, then FatalError with the message.
void FrameworkOutOfMemoryHandler(TOutOfMemoryMessage message);

// Compares the six range constants with their bit patterns; throws `TException` at the first
// wrong one.
void CheckRangeConstants();

} // namespace kestrix
