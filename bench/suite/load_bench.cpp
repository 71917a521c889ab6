// Loading the large executable as the attach does, step by step and whole.
#include <benchmark/benchmark.h>

#include "bench/suite/inputs.h"
#include "dwarf/frame/frame_parser.h"
#include "platform/gosym/load.h"

namespace bench {
namespace {

// Opening the image and reading the sections the load needs (DWARF ones
// decompressed).
void BM_Load_ELFSections(benchmark::State& state) {
  const std::string& path = GetInputs().exe;
  for (auto _ : state) {
    auto [exe, err] = platform::ElfFile::Open(path);
    if (err) Die(err.Message());
    for (const char* name : {".debug_frame", ".debug_line", ".gosymtab", ".gopclntab"}) {
      auto [data, derr] = exe->SectionData(name);
      if (derr) Die(derr.Message());
      benchmark::DoNotOptimize(data.data());
    }
    auto [text, terr] = exe->SectionAddr(".text");
    if (terr) Die(terr.Message());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Load_ELFSections)->Unit(benchmark::kMillisecond);

void BM_Load_DebugFrame(benchmark::State& state) {
  const Loaded& l = Shared();
  for (auto _ : state) {
    frame::FrameDescriptionEntries entries = frame::Parse(l.debugFrame);
    benchmark::DoNotOptimize(entries.size());
  }
}
BENCHMARK(BM_Load_DebugFrame)->Unit(benchmark::kMillisecond);

std::shared_ptr<const std::vector<uint8_t>> debugLineBytes() {
  static const auto bytes = [] {
    auto [data, err] = Shared().exe->SectionData(".debug_line");
    if (err) Die(err.Message());
    return std::make_shared<const std::vector<uint8_t>>(std::move(data));
  }();
  return bytes;
}

// Every unit's header and file table, as the attach leaves them.
void BM_Load_DebugLineUnits(benchmark::State& state) {
  auto bytes = debugLineBytes();
  for (auto _ : state) {
    auto section = line::DebugLineSection::ParseAll(bytes);
    benchmark::DoNotOptimize(section->Units().size());
  }
}
BENCHMARK(BM_Load_DebugLineUnits)->Unit(benchmark::kMillisecond);

// The units and the PC index that the first query builds (every program
// run once to find its sequences).
void BM_Load_DebugLineRows(benchmark::State& state) {
  auto bytes = debugLineBytes();
  const uint64_t pc = GetInputs().pcs.front();
  for (auto _ : state) {
    auto section = line::DebugLineSection::ParseAll(bytes);
    benchmark::DoNotOptimize(section->LocationInfoForPC(pc).Line);
  }
}
BENCHMARK(BM_Load_DebugLineRows)->Unit(benchmark::kMillisecond);

void BM_Load_GoSymbolTable(benchmark::State& state) {
  const Loaded& l = Shared();
  auto [symtab, serr] = l.exe->SectionData(".gosymtab");
  auto [pclntab, perr] = l.exe->SectionData(".gopclntab");
  auto [text, terr] = l.exe->SectionAddr(".text");
  if (serr || perr || terr) Die("cannot read the Go symbol table's sections");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> copy = pclntab;  // the table takes its bytes over
    state.ResumeTiming();
    auto [table, err] = platform::GoSymbolTable::Build(symtab, std::move(copy), text);
    if (err) Die(err.Message());
    benchmark::DoNotOptimize(table->Funcs().size());
  }
}
BENCHMARK(BM_Load_GoSymbolTable)->Unit(benchmark::kMillisecond);

// Everything, from the path: what the attach does after its stop.
void BM_Load_All(benchmark::State& state) {
  const std::string& path = GetInputs().exe;
  for (auto _ : state) {
    auto loaded = Load(path);
    benchmark::DoNotOptimize(loaded.get());
  }
}
BENCHMARK(BM_Load_All)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
