// What every benchmark of the suite reads: the executable, and the PCs and
// file:line pairs that the peers' programs read too (one file each, written
// by `peers gen`), so both sides answer the same questions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dwarf/frame/frame_entries.h"
#include "dwarf/line/line_parser.h"
#include "platform/elf_file.h"
#include "platform/gosym/go_symbol_table.h"

namespace bench {

struct Inputs {
  std::string exe;                                   // VANTOR_BENCH_EXE
  std::vector<uint64_t> pcs;                         // VANTOR_BENCH_PCS
  std::vector<std::pair<std::string, int64_t>> lines;  // VANTOR_BENCH_LINES
};

// The inputs named by the environment (the executable defaults to the large
// fixture); exits with a message when a file cannot be read.
const Inputs& GetInputs();

std::vector<uint64_t> ReadPCs(const std::string& path);
std::vector<std::pair<std::string, int64_t>> ReadFileLines(const std::string& path);

// What a debugger holds after loading an executable: the steps and their
// order are those of the attach (ELF image, .debug_frame, .debug_line, Go
// symbol table).
struct Loaded {
  std::unique_ptr<platform::ElfFile> exe;
  std::vector<uint8_t> debugFrame;  // the bytes the frame entries view
  frame::FrameDescriptionEntries frames;
  std::shared_ptr<line::DebugLineSection> lines;
  std::unique_ptr<platform::GoSymbolTable> symbols;
};

// Loads path; exits with the error's message on failure.
std::unique_ptr<Loaded> Load(const std::string& path);

// The large executable loaded once, for the query benchmarks.
const Loaded& Shared();

[[noreturn]] void Die(const std::string& message);

}  // namespace bench
