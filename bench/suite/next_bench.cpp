// "next" from the breakpoint at main.tick's entry to its next line.
#include <benchmark/benchmark.h>

#include "bench/suite/inputs.h"
#include "bench/suite/process_bench.h"

namespace bench {
namespace {

// One Next, stop to stop; the continue back to the breakpoint is not timed.
void BM_Process_Next(benchmark::State& state) {
  Attached a({"0"});
  for (auto _ : state) {
    state.PauseTiming();
    a.ContinueToBreakpoint();
    state.ResumeTiming();
    if (platform::Error err = a.proc->Next()) Die(err.Message());
  }
}
BENCHMARK(BM_Process_Next)->Unit(benchmark::kMicrosecond);

// Continue to the breakpoint, then Next: the cycle gdb's "continue; next"
// makes.
void BM_Process_BreakpointNext(benchmark::State& state) {
  Attached a({"0"});
  for (auto _ : state) {
    a.ContinueToBreakpoint();
    if (platform::Error err = a.proc->Next()) Die(err.Message());
  }
}
BENCHMARK(BM_Process_BreakpointNext)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
