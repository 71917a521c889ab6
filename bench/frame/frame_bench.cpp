// The call-frame reader on the go command's .debug_frame (about 11,000 FDEs):
// one parse, FDE lookups with the sorted index and with the scan in section
// order, with and without a reference count, and return-address offsets,
// over PCs spread through .text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dwarf/frame/frame_parser.h"
#include "platform/elf_file.h"

namespace {

struct GoCommand {
  std::vector<uint8_t> frame;
  uint64_t textStart = 0, textSize = 0;

  GoCommand() {
    const std::string path = std::string(VANTOR_FIXTURES_DIR) + "/gocmd";
    auto exe = platform::ElfFile::Open(path);
    if (exe.err) Fail(exe.err);
    auto data = exe.value->SectionData(".debug_frame");
    if (data.err) Fail(data.err);
    frame = std::move(data.value);
    const platform::ElfSection* text = exe.value->Section(".text");
    if (!text) Fail(platform::Error("no .text in " + path));
    textStart = text->addr;
    textSize = text->size;
  }

  [[noreturn]] static void Fail(const platform::Error& err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(1);
  }

  // n PCs evenly spread over .text, at odd offsets so that they fall inside
  // functions rather than on their entries.
  std::vector<uint64_t> SpreadPCs(size_t n) const {
    std::vector<uint64_t> pcs;
    for (size_t i = 0; i < n; ++i) pcs.push_back(textStart + (textSize / n) * i + 7);
    return pcs;
  }
};

const GoCommand& Go() {
  static const GoCommand go;
  return go;
}

void BM_Parse(benchmark::State& state) {
  const auto& go = Go();
  for (auto _ : state) {
    auto entries = frame::Parse(go.frame);
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * go.frame.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

// Lookups of the spread PCs with lookup(entries, pc), which gives a Result.
template <class Lookup>
void lookups(benchmark::State& state, const frame::FrameDescriptionEntries& entries, Lookup lookup) {
  const auto pcs = Go().SpreadPCs(1024);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto r = lookup(entries, pcs[i++ & 1023]);
    found += r.value != nullptr;
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

// Arg 1: the sorted index that Parse builds; arg 0: the same entries
// appended one by one, which lookups scan in section order.
void BM_FDEForPC(benchmark::State& state) {
  frame::FrameDescriptionEntries entries = frame::Parse(Go().frame);
  if (state.range(0) == 0) {
    frame::FrameDescriptionEntries scanned;
    for (const auto& fde : entries) scanned.push_back(fde);
    entries = std::move(scanned);
  }
  lookups(state, entries, [](const auto& e, uint64_t pc) { return e.FDEForPC(pc); });
}
BENCHMARK(BM_FDEForPC)->Arg(1)->Arg(0);

// The same lookups without the reference count that FDEForPC's copy takes.
void BM_LookupFDE(benchmark::State& state) {
  lookups(state, frame::Parse(Go().frame), [](const auto& e, uint64_t pc) { return e.LookupFDE(pc); });
}
BENCHMARK(BM_LookupFDE);

void BM_ReturnAddressOffset(benchmark::State& state) {
  const auto& go = Go();
  const frame::FrameDescriptionEntries entries = frame::Parse(go.frame);
  std::vector<std::pair<const frame::FrameDescriptionEntry*, uint64_t>> queries;
  for (uint64_t pc : go.SpreadPCs(1024)) {
    auto r = entries.FDEForPC(pc);
    if (r.value) queries.emplace_back(r.value.get(), pc);
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& [fde, pc] = queries[i++ % queries.size()];
    benchmark::DoNotOptimize(fde->ReturnAddressOffset(pc));
  }
}
BENCHMARK(BM_ReturnAddressOffset);

// What a debugger asks at a stop: the entry for a PC, then the offset of
// the return address there.
void BM_LookupAndReturnAddressOffset(benchmark::State& state) {
  const auto& go = Go();
  const frame::FrameDescriptionEntries entries = frame::Parse(go.frame);
  std::vector<uint64_t> pcs;
  for (uint64_t pc : go.SpreadPCs(1024)) {
    if (entries.LookupFDE(pc).value) pcs.push_back(pc);
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t pc = pcs[i++ % pcs.size()];
    benchmark::DoNotOptimize(entries.LookupFDE(pc).value->ReturnAddressOffset(pc));
  }
}
BENCHMARK(BM_LookupAndReturnAddressOffset);

}  // namespace

BENCHMARK_MAIN();
