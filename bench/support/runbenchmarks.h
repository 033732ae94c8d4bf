// `RunBenchmarks`: what a benchmark program's main function does once it knows it is not a child of
// its own benchmarks: runs the benchmarks the arguments select and reports them.
#pragma once

namespace kestrix::bench {

// Runs the selected benchmarks; the program's exit code (1 for arguments it does not know).
int RunBenchmarks(int argc, char** argv);

} // namespace kestrix::bench
