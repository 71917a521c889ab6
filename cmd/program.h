// A Go executable opened for inspection: its ELF image and Go symbol table,
// with errors that say what is wrong with a file that is not one.
#pragma once

#include <memory>
#include <string>

#include "platform/elf_file.h"
#include "platform/error.h"
#include "platform/gosym/go_symbol_table.h"

namespace cli {

struct GoExecutable {
  std::unique_ptr<platform::ElfFile> elf;
  std::unique_ptr<platform::GoSymbolTable> symbols;
};

// Opens path, checks that it is an x86-64 Go executable and loads its Go
// symbol table.
[[nodiscard]] platform::Result<GoExecutable> OpenGoExecutable(const std::string& path);

// The error when the DWARF sections a debugging session loads are missing
// (a program linked with -ldflags=-w); empty when they are there.
[[nodiscard]] platform::Error CheckDebugInfo(const platform::ElfFile& elf);

}  // namespace cli
