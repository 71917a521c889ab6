// Loading the Go symbol table of an executable from its sections.
#pragma once

#include <memory>

#include "platform/elf_file.h"
#include "platform/error.h"
#include "platform/gosym/go_symbol_table.h"

namespace platform {

// Reads .gosymtab, .gopclntab and the start address of .text, and builds
// the table. The first failure is returned as it is (a missing section's
// error names it).
[[nodiscard]] Result<std::unique_ptr<GoSymbolTable>> LoadGoSymbolTable(const ElfFile& exe);

}  // namespace platform
