// The line-table reader on the go command's .debug_line (about 270 units,
// 456,000 rows): parsing every unit, the first query (which indexes the
// sequences), and the four queries over PCs spread through its functions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dwarf/line/line_parser.h"
#include "platform/elf_file.h"

namespace {

[[noreturn]] void fail(const platform::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(1);
}

// The go command's .debug_line, read once.
const std::shared_ptr<const std::vector<uint8_t>>& Section() {
  static const auto data = [] {
    auto exe = platform::ElfFile::Open(std::string(VANTOR_FIXTURES_DIR) + "/gocmd");
    if (exe.err) fail(exe.err);
    auto bytes = exe.value->SectionData(".debug_line");
    if (bytes.err) fail(bytes.err);
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes.value));
  }();
  return data;
}

const line::DebugLineSection& Parsed() {
  static const auto sec = [] {
    auto s = line::DebugLineSection::ParseAll(Section());
    (void)s->LocationInfoForPC(0);  // index once, outside the timing
    return s;
  }();
  return *sec;
}

// n PCs spread over the functions of every unit, each a third of the way
// into its function, so that most fall inside rows rather than on their
// starts.
std::vector<uint64_t> SpreadPCs(size_t n) {
  std::vector<uint64_t> all;
  for (const auto& u : Parsed().Units())
    for (const auto& s : u->Sequences()) all.push_back(s.LowPC + (s.HighPC - s.LowPC) / 3);
  std::vector<uint64_t> pcs;
  for (size_t i = 0; i < n && !all.empty(); ++i) pcs.push_back(all[i * all.size() / n]);
  return pcs;
}

void BM_ParseAll(benchmark::State& state) {
  const auto& data = Section();
  size_t units = 0;
  for (auto _ : state) {
    auto sec = line::DebugLineSection::ParseAll(data);
    units = sec->Units().size();
    benchmark::DoNotOptimize(sec);
  }
  state.counters["units"] = static_cast<double>(units);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}
BENCHMARK(BM_ParseAll)->Unit(benchmark::kMillisecond);

// Parsing and the first query, which runs every program once to index its
// sequences.
void BM_ParseAllAndFirstQuery(benchmark::State& state) {
  const uint64_t pc = SpreadPCs(1)[0];
  for (auto _ : state) {
    auto sec = line::DebugLineSection::ParseAll(Section());
    benchmark::DoNotOptimize(sec->LocationInfoForPC(pc));
  }
}
BENCHMARK(BM_ParseAllAndFirstQuery)->Unit(benchmark::kMillisecond);

template <class Query>
void runQuery(benchmark::State& state, Query query) {
  const auto& sec = Parsed();
  const auto pcs = SpreadPCs(1024);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(query(sec, pcs[i]));
    i = (i + 1) % pcs.size();
  }
}

void BM_LocationInfoForPC(benchmark::State& state) {
  runQuery(state, [](const line::DebugLineSection& s, uint64_t pc) { return s.LocationInfoForPC(pc); });
}
BENCHMARK(BM_LocationInfoForPC);

void BM_NextLocAfterPC(benchmark::State& state) {
  runQuery(state, [](const line::DebugLineSection& s, uint64_t pc) { return s.NextLocAfterPC(pc); });
}
BENCHMARK(BM_NextLocAfterPC);

// Scans the whole unit of the PC from its start, as the loop entry must.
void BM_LoopEntryLocation(benchmark::State& state) {
  runQuery(state, [](const line::DebugLineSection& s, uint64_t pc) {
    return s.LoopEntryLocation(pc, s.LocationInfoForPC(pc).Line);
  });
}
BENCHMARK(BM_LoopEntryLocation);

void BM_LoopExitLocation(benchmark::State& state) {
  runQuery(state, [](const line::DebugLineSection& s, uint64_t pc) { return s.LoopExitLocation(pc); });
}
BENCHMARK(BM_LoopExitLocation);

void BM_SequenceRows(benchmark::State& state) {
  runQuery(state, [](const line::DebugLineSection& s, uint64_t pc) { return s.SequenceRows(pc).size(); });
}
BENCHMARK(BM_SequenceRows);

}  // namespace

BENCHMARK_MAIN();
