// The main function of the benchmark programs that have none of their own.
#include "bench/support/runbenchmarks.h"

int main(int argc, char** argv) {
  return kestrix::bench::RunBenchmarks(argc, argv);
}
