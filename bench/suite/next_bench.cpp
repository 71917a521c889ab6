// "next" from the breakpoint at main.tick's entry to its next line.
#include <benchmark/benchmark.h>

#include "bench/suite/inputs.h"
#include "bench/suite/process_bench.h"
#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"

namespace bench {
namespace {

// Where a Next from the breakpoint stopped, as "file:line"; it must be
// another line of main.tick, as gdb's "next" from there gives.
std::string nextStop(Attached& a) {
  auto [pc, err] = a.proc->CurrentPC();
  if (err) Die(err.Message());
  platform::GoLine at = a.proc->GoSymTable->PCToLine(pc);
  platform::GoLine start = a.proc->GoSymTable->PCToLine(a.breakAddr);
  if (!at.Func || at.Func->Name != "main.tick" || at.Line == start.Line) {
    Die(platform::Sprintf("Next from %s:%d stopped at %s:%d", start.File, start.Line, at.File, at.Line));
  }
  return platform::Sprintf("to line %d", at.Line);
}

// One Next, stop to stop; the continue back to the breakpoint is not timed.
void BM_Process_Next(benchmark::State& state) {
  Attached a({"0"});
  a.ContinueToBreakpoint();
  if (platform::Error err = a.proc->Next()) Die(err.Message());
  state.SetLabel(nextStop(a));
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
