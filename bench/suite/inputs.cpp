/*
 * Reads the inputs the benchmarks share and loads the executable they query. GetInputs takes three
 * paths from the environment and reads the two text files through ReadPCs and ReadFileLines, which
 * both get their non-empty lines from readLines. Shared hands the executable's path to Load.
 * GetInputs and Shared keep their results in function-local statics, built on the first call and
 * reused until the process ends. Failures go to Die, so callers get no error value to check.
 */
#include "bench/suite/inputs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dwarf/frame/frame_parser.h"
#include "platform/gosym/load.h"

namespace bench {

void Die(const std::string& message) {
  std::fprintf(stderr, "vantor-bench: %s\n", message.c_str());
  std::exit(1);
}

static std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset and gives the fallback.
  return v && *v ? v : fallback;
}

static std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path + " (run scripts/bench, or set VANTOR_BENCH_PCS and VANTOR_BENCH_LINES)");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<uint64_t> ReadPCs(const std::string& path) {
  std::vector<uint64_t> pcs;
  for (const std::string& l : readLines(path)) {
    char* end = nullptr;
    uint64_t pc = std::strtoull(l.c_str(), &end, 16);
    // The whole line must be hexadecimal: 401000 and 0x401000 pass, while 401000z stops at the z
    // and exits.
    if (end == l.c_str() || *end != '\0') Die("bad PC '" + l + "' in " + path);
    pcs.push_back(pc);
  }
  if (pcs.empty()) Die("no PCs in " + path);
  return pcs;
}

std::vector<std::pair<std::string, int64_t>> ReadFileLines(const std::string& path) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const std::string& l : readLines(path)) {
    // The last colon splits, so the path may hold colons itself: a:b.go:12 gives a:b.go and 12.
    size_t colon = l.rfind(':');
    if (colon == std::string::npos) Die("bad file:line '" + l + "' in " + path);
    out.emplace_back(l.substr(0, colon), std::strtoll(l.c_str() + colon + 1, nullptr, 10));
  }
  if (out.empty()) Die("no file:line pairs in " + path);
  return out;
}

const Inputs& GetInputs() {
  static const Inputs inputs = [] {
    Inputs in;
    in.exe = env("VANTOR_BENCH_EXE", VANTOR_FIXTURES_DIR "/large/largeprog");
    in.pcs = ReadPCs(env("VANTOR_BENCH_PCS", ""));
    in.lines = ReadFileLines(env("VANTOR_BENCH_LINES", ""));
    return in;
  }();
  return inputs;
}

std::unique_ptr<Loaded> Load(const std::string& path) {
  auto l = std::make_unique<Loaded>();
  auto [exe, err] = platform::ElfFile::Open(path);
  if (err) Die(err.Message());
  l->exe = std::move(exe);
  auto [frameBytes, ferr] = l->exe->SectionData(".debug_frame");
  if (ferr) Die(ferr.Message());
  l->debugFrame = std::move(frameBytes);
  // Parses the member, not the local buffer: the entries view these bytes, so debugFrame must stay
  // unchanged while frames is in use.
  l->frames = frame::Parse(l->debugFrame);
  auto [lineBytes, lerr] = l->exe->SectionData(".debug_line");
  if (lerr) Die(lerr.Message());
  l->lines = line::DebugLineSection::ParseAll(std::move(lineBytes));
  auto [symbols, serr] = platform::LoadGoSymbolTable(*l->exe);
  if (serr) Die(serr.Message());
  l->symbols = std::move(symbols);
  return l;
}

const Loaded& Shared() {
  static const std::unique_ptr<Loaded> loaded = Load(GetInputs().exe);
  return *loaded;
}

}  // namespace bench
