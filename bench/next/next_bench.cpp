// One Next, stop to stop, on testnextprog: the walk of its testnext loop
// over and over (main calls testnext forever; the breakpoint on line 17
// stays, so every round starts there again).
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "_helper/child.h"
#include "platform/gosym/go_symbol_table.h"
#include "proctl/proctl_linux_amd64.h"

namespace {

const std::string kFixture = std::string(VANTOR_FIXTURES_DIR) + "/testnextprog";

struct Session {
  std::unique_ptr<helper::Child> child;
  std::unique_ptr<proctl::DebuggedProcess> p;

  Session() {
    auto [c, err] = helper::StartChild(kFixture);
    if (err) throw std::runtime_error(err.Message());
    child = std::move(c);
    auto [proc, aerr] = proctl::NewDebugProcess(child->Pid());
    if (aerr) throw std::runtime_error(aerr.Message());
    p = std::move(proc);
    const uint64_t pc = p->GoSymTable->LineToPC(kFixture + ".go", 17);
    if (auto [bp, berr] = p->Break(pc); berr) throw std::runtime_error(berr.Message());
    if (platform::Error cerr = p->Continue()) throw std::runtime_error(cerr.Message());
  }

  int64_t Line() {
    auto [regs, err] = p->Registers();
    if (err) throw std::runtime_error(err.Message());
    const uint64_t pc = p->TrappedBreakPoint(regs->rip) ? regs->rip - 1 : regs->rip;
    return p->GoSymTable->PCToLine(pc).Line;
  }

  void Next(benchmark::State& state) {
    if (platform::Error err = p->Next()) state.SkipWithError(err.Message().c_str());
  }
};

// Every step of the walk, calls stepped over included: sleepytime sleeps a
// millisecond and helloworld writes a line, so this is what a user waits.
void BM_NextWalk(benchmark::State& state) {
  Session s;
  for (auto _ : state) s.Next(state);
}
BENCHMARK(BM_NextWalk)->Unit(benchmark::kMicrosecond);

// The steps between lines that call nothing (17, 19, 20, 26, 30 on to the
// next line): the cost of Next itself. The other steps run untimed.
void BM_NextNoCall(benchmark::State& state) {
  Session s;
  const std::set<int64_t> noCall = {17, 19, 20, 26, 30};
  for (auto _ : state) {
    while (!noCall.count(s.Line())) {
      state.PauseTiming();
      s.Next(state);
      state.ResumeTiming();
    }
    s.Next(state);
  }
}
BENCHMARK(BM_NextNoCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
