// What people type for a place in the program: FILE:LINE, LINE (in the
// current file), FUNCTION or *ADDRESS, resolved on the Go symbol table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/gosym/go_symbol_table.h"

namespace line {
class DebugLineSection;
}

namespace cli {

struct CodeLocation {
  uint64_t pc = 0;
  std::string file;
  int64_t line = 0;
  std::string function;  // "" when no function covers pc
};

// Where a breakpoint on a function goes, as gdb places it: the first
// instruction after the prologue (the line table's prologue_end row within
// the function), else the entry. A Go function's prologue is its stack check:
// when the stack must grow, the runtime runs the function again from its
// entry, so a trap there would be hit twice for one call.
uint64_t AfterPrologue(const line::DebugLineSection* lines, const platform::GoFunc& fn);

class Locator {
 public:
  // With a line table, a FUNCTION resolves past its prologue; without one,
  // to its entry.
  explicit Locator(const platform::GoSymbolTable& symbols, const line::DebugLineSection* lines = nullptr)
      : symbols_(symbols), lines_(lines) {}

  // The table's file that `name` means: the file itself, or the one file
  // whose path ends in "/" + name.
  [[nodiscard]] platform::Result<std::string> ResolveFile(std::string_view name) const;

  // A location typed by a person. `currentFile` serves a bare LINE.
  [[nodiscard]] platform::Result<CodeLocation> Resolve(std::string_view place,
                                                       const std::string& currentFile) const;

  // File, line and function of pc.
  CodeLocation At(uint64_t pc) const;

 private:
  [[nodiscard]] platform::Result<CodeLocation> fileLine(const std::string& file, int64_t line) const;

  const platform::GoSymbolTable& symbols_;
  const line::DebugLineSection* lines_;
  mutable std::vector<std::string> files_;  // the file table, read on first use
};

}  // namespace cli
