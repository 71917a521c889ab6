// Building the go command's Go symbol table and asking it, the work a
// debugger does at every attach and every stop. peer/main.go measures Go's
// debug/gosym on the same file and questions; compare.sh prints both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/gosym/workload.h"
#include "platform/gosym/load.h"

namespace {

using platform::GoSymbolTable;

const std::string& GoCmd() {
  static const std::string path = std::string(VANTOR_FIXTURES_DIR) + "/gocmd";
  return path;
}

struct Sections {
  std::vector<uint8_t> gosymtab, gopclntab;
  uint64_t text = 0;
};

[[noreturn]] void Die(const platform::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(1);
}

const Sections& GoCmdSections() {
  static const Sections s = [] {
    auto exe = platform::ElfFile::Open(GoCmd());
    if (exe.err) Die(exe.err);
    Sections r;
    auto a = exe.value->SectionData(".gosymtab");
    auto b = exe.value->SectionData(".gopclntab");
    auto c = exe.value->SectionAddr(".text");
    if (a.err || b.err || c.err) Die(a.err ? a.err : b.err ? b.err : c.err);
    r.gosymtab = std::move(a.value);
    r.gopclntab = std::move(b.value);
    r.text = c.value;
    return r;
  }();
  return s;
}

std::unique_ptr<GoSymbolTable> BuildGoCmd() {
  const Sections& s = GoCmdSections();
  auto t = GoSymbolTable::Build(s.gosymtab, s.gopclntab, s.text);
  if (t.err) Die(t.err);
  return std::move(t.value);
}

const GoSymbolTable& GoCmdTable() {
  static const auto t = BuildGoCmd();
  return *t;
}

// A table from the section bytes in memory; their copy, which the table
// takes over, is not timed.
std::unique_ptr<GoSymbolTable> FreshTable(benchmark::State& state) {
  const Sections& s = GoCmdSections();
  state.PauseTiming();
  std::vector<uint8_t> pcln = s.gopclntab;
  state.ResumeTiming();
  auto t = GoSymbolTable::Build(s.gosymtab, std::move(pcln), s.text);
  if (t.err) Die(t.err);
  return std::move(t.value);
}

void Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FreshTable(state));
}

// Open the executable, read the sections, build.
void Load(benchmark::State& state) {
  for (auto _ : state) {
    auto exe = platform::ElfFile::Open(GoCmd());
    auto t = platform::LoadGoSymbolTable(*exe.value);
    benchmark::DoNotOptimize(t.value);
  }
}

void PCToLine(benchmark::State& state) {
  const GoSymbolTable& t = GoCmdTable();
  const auto pcs = gosym_bench::QueryPCs(t);
  size_t i = 0;
  for (auto _ : state) {
    auto l = t.PCToLine(pcs[i]);
    benchmark::DoNotOptimize(l);
    if (++i == pcs.size()) i = 0;
  }
}

void LineToPC(benchmark::State& state) {
  const GoSymbolTable& t = GoCmdTable();
  const auto lines = gosym_bench::QueryLines();
  (void)t.LineToPC(lines[0].first, lines[0].second);  // the file index is built once per table
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.LineToPC(lines[i].first, lines[i].second));
    if (++i == lines.size()) i = 0;
  }
}

// A fresh table's first line question, which builds the file index.
void BuildAndLineToPC(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(FreshTable(state)->LineToPC("/usr/lib/go-1.19/src/cmd/go/main.go", 90));
  }
}

void LookupFunc(benchmark::State& state) {
  const GoSymbolTable& t = GoCmdTable();
  const auto names = gosym_bench::QueryNames(t);
  (void)t.LookupFunc(names[0]);  // the name index is built once per table
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.LookupFunc(names[i]));
    if (++i == names.size()) i = 0;
  }
}

}  // namespace

BENCHMARK(Build);
BENCHMARK(Load);
BENCHMARK(PCToLine);
BENCHMARK(LineToPC);
BENCHMARK(BuildAndLineToPC);
BENCHMARK(LookupFunc);

BENCHMARK_MAIN();
