// vantor-bench: the suite's Google Benchmark cases. The inputs come from the
// environment (see inputs.h); scripts/bench sets them and runs everything.
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
