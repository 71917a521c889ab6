// The operations on a live process: attach and load, a breakpoint round
// trip. They run on the large fixture, on the benchmark's own thread (the
// one that attaches makes every ptrace call).
#include <benchmark/benchmark.h>
#include <sys/ptrace.h>

#include "bench/suite/fixture.h"
#include "bench/suite/inputs.h"
#include "bench/suite/process_bench.h"
#include "platform/gosym/go_symbol_table.h"

namespace bench {

Attached::Attached(const std::vector<std::string>& args) {
  fixture = RunningFixture::Start(GetInputs().exe, args);
  auto [p, err] = proctl::NewDebugProcess(fixture->Pid());
  if (err) Die(err.Message());
  proc = std::move(p);
  const platform::GoFunc* tick = proc->GoSymTable->LookupFunc("main.tick");
  if (!tick) Die("no main.tick in " + GetInputs().exe);
  auto [bp, berr] = proc->Break(tick->Entry);
  if (berr) Die(berr.Message());
  breakAddr = bp->Addr;
}

Attached::~Attached() {
  proc.reset();
  fixture.reset();  // kills the tracee
}

void Attached::ContinueToBreakpoint() {
  for (;;) {
    if (platform::Error err = proc->Continue()) Die(err.Message());
    auto [pc, err] = proc->CurrentPC();
    if (err) Die(err.Message());
    if (pc - 1 == breakAddr) return;
  }
}

namespace {

// From a running process to its record with everything loaded; the detach
// that lets the next round attach again is not timed.
void BM_Process_AttachLoad(benchmark::State& state) {
  auto fixture = RunningFixture::Start(GetInputs().exe, {});
  const pid_t pid = fixture->Pid();
  for (auto _ : state) {
    auto [p, err] = proctl::NewDebugProcess(pid);
    if (err) Die(err.Message());
    state.PauseTiming();
    if (ptrace(PTRACE_DETACH, pid, nullptr, nullptr) < 0) Die("detach failed");
    p.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Process_AttachLoad)->Unit(benchmark::kMillisecond);

// The real load of the attach (LoadInformation) on the live fixture, which
// need not be traced for it: the same steps as BM_Load_All, from
// /proc/<pid>/exe.
void BM_Process_LoadInformation(benchmark::State& state) {
  auto fixture = RunningFixture::Start(GetInputs().exe, {});
  for (auto _ : state) {
    proctl::DebuggedProcess p(fixture->Pid());
    if (platform::Error err = p.LoadInformation()) Die(err.Message());
  }
}
BENCHMARK(BM_Process_LoadInformation)->Unit(benchmark::kMillisecond);

// Continue to the breakpoint at main.tick (hit once per round of the
// fixture's loop, which does not sleep), then step off it.
void BM_Process_BreakpointRoundTrip(benchmark::State& state) {
  Attached a({"0"});
  for (auto _ : state) {
    a.ContinueToBreakpoint();
    if (platform::Error err = a.proc->Step()) Die(err.Message());
  }
}
BENCHMARK(BM_Process_BreakpointRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
