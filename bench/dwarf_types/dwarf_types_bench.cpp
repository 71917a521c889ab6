// The cost of a variable lookup that finds nothing: a fresh open of the
// DWARF data and a walk over every entry, decoding the type of every named
// variable, on a large Go executable (the go command) and on the small
// variables fixture. The diagnostic lines go to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/dwarf_types/dwarf_types.h"

namespace {

void lookupMissing(benchmark::State& state, const std::string& path) {
  auto [exe, err] = platform::ElfFile::Open(path);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (!devnull) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    auto found = platform::LookupVariable(*exe, "noSuchVariable", devnull);
    benchmark::DoNotOptimize(found);
  }
  std::fclose(devnull);
}

// The walk alone, without decoding or printing.
void walkEntries(benchmark::State& state, const std::string& path) {
  auto [exe, err] = platform::ElfFile::Open(path);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto [data, derr] = platform::DwarfData::Open(*exe);
    if (derr) {
      state.SkipWithError(derr.Message().c_str());
      return;
    }
    platform::DwarfReader reader = data->NewReader();
    size_t entries = 0;
    for (;;) {
      auto [entry, rerr] = reader.Next();
      if (rerr || !entry) break;
      entries++;
    }
    state.counters["entries"] = static_cast<double>(entries);
  }
}

const std::string kGoCmd = std::string(VANTOR_FIXTURES_DIR) + "/gocmd";
const std::string kVariables = std::string(VANTOR_FIXTURES_DIR) + "/testvariables";

BENCHMARK_CAPTURE(lookupMissing, gocmd, kGoCmd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lookupMissing, testvariables, kVariables)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(walkEntries, gocmd, kGoCmd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
