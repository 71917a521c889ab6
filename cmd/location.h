// What people type for a place in the program: FILE:LINE, LINE (in the
// current file), FUNCTION or *ADDRESS, resolved on the Go symbol table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/gosym/go_symbol_table.h"

namespace cli {

struct CodeLocation {
  uint64_t pc = 0;
  std::string file;
  int64_t line = 0;
  std::string function;  // "" when no function covers pc
};

class Locator {
 public:
  explicit Locator(const platform::GoSymbolTable& symbols) : symbols_(symbols) {}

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
  mutable std::vector<std::string> files_;  // the file table, read on first use
};

}  // namespace cli
