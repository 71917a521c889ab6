// The questions a debugger asks at every stop, on the large executable, one
// query per iteration, cycling through the shared PCs and lines.
#include <benchmark/benchmark.h>

#include "bench/suite/inputs.h"

namespace bench {
namespace {

// Times the lookup that hands out a shared pointer to the entry, so the cost of the reference
// count is part of the result.
void BM_Frame_FDEForPC(benchmark::State& state) {
  // Shared and GetInputs are called before the loop because the first call in the process does the
  // loading, which must not be timed.
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round: with three PCs the iterations take 0, 1, 2, 0 and so on. ReadPCs
    // exits on an empty list, so the modulus is not zero.
    auto [fde, err] = l.frames.FDEForPC(pcs[i++ % pcs.size()]);
    if (err) Die(err.Message());
    benchmark::DoNotOptimize(fde.get());
  }
}
BENCHMARK(BM_Frame_FDEForPC);

// Times only the work done on an entry already found: the lookups for all PCs run before the timed
// loop.
void BM_Frame_ReturnAddressOffset(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  // Runs parallel to pcs: fdes[k] is the entry that covers pcs[k], so both must be indexed with
  // the same k.
  std::vector<std::shared_ptr<frame::FrameDescriptionEntry>> fdes;
  for (uint64_t pc : pcs) {
    auto [fde, err] = l.frames.FDEForPC(pc);
    if (err) Die(err.Message());
    fdes.push_back(fde);
  }
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % pcs.size();
    benchmark::DoNotOptimize(fdes[k]->ReturnAddressOffset(pcs[k]));
  }
}
BENCHMARK(BM_Frame_ReturnAddressOffset);

void BM_DebugLine_LocationInfoForPC(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  benchmark::DoNotOptimize(l.lines->LocationInfoForPC(pcs[0]));  // builds the index
  size_t i = 0;
  for (auto _ : state) {
    line::Location loc = l.lines->LocationInfoForPC(pcs[i++ % pcs.size()]);
    benchmark::DoNotOptimize(loc.Line);
  }
}
BENCHMARK(BM_DebugLine_LocationInfoForPC);

void BM_DebugLine_NextLocAfterPC(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  // An untimed query first, so that the index built on first use is not charged to the first
  // iteration.
  benchmark::DoNotOptimize(l.lines->LocationInfoForPC(pcs[0]));
  size_t i = 0;
  for (auto _ : state) {
    line::Location loc = l.lines->NextLocAfterPC(pcs[i++ % pcs.size()]);
    benchmark::DoNotOptimize(loc.Line);
  }
}
BENCHMARK(BM_DebugLine_NextLocAfterPC);

void BM_GoSym_PCToLine(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  size_t i = 0;
  for (auto _ : state) {
    platform::GoLine gl = l.symbols->PCToLine(pcs[i++ % pcs.size()]);
    benchmark::DoNotOptimize(gl.Line);
  }
}
BENCHMARK(BM_GoSym_PCToLine);

void BM_GoSym_LineToPC(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& lines = GetInputs().lines;
  size_t i = 0;
  for (auto _ : state) {
    const auto& [file, ln] = lines[i++ % lines.size()];
    uint64_t pc = l.symbols->LineToPC(file, ln);
    // Address 0 is taken as no match, so a pair that the symbol table cannot resolve ends the run.
    if (pc == 0) Die("no PC for " + file + ":" + std::to_string(ln));
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_GoSym_LineToPC);

void BM_GoSym_LookupFunc(benchmark::State& state) {
  const Loaded& l = Shared();
  for (auto _ : state) {
    const platform::GoFunc* f = l.symbols->LookupFunc("main.tick");
    // Without main.tick in the executable, each iteration times two lookups, a miss and then a
    // hit.
    if (!f) f = l.symbols->LookupFunc("main.main");
    if (!f) Die("no main.main");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_GoSym_LookupFunc);

}  // namespace
}  // namespace bench
