// EvalSymbol of a name no variable has: the whole walk of the DWARF entries,
// with its two diagnostic lines per variable going to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "bench/suite/inputs.h"
#include "bench/suite/process_bench.h"

namespace bench {
namespace {

// Standard output on /dev/null for as long as it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_Process_EvalSymbolMissing(benchmark::State& state) {
  Attached a({});
  std::string failure;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      auto [v, err] = a.proc->EvalSymbol("vantorNoSuchVariable");
      if (!err) failure = "EvalSymbol found a variable that does not exist";
      benchmark::DoNotOptimize(v.get());
    }
  }
  if (!failure.empty()) Die(failure);
}
BENCHMARK(BM_Process_EvalSymbolMissing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
