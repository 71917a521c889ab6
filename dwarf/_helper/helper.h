// The Go symbol table of a fixture executable, for the line-table scenarios:
// every failure ends the scenario through its context.
#pragma once

#include <memory>
#include <string>

#include "platform/elf_file.h"
#include "platform/gosym/go_symbol_table.h"
#include "platform/scenario/context.h"

namespace helper {

// The Go symbol table of the executable at testfile.
std::unique_ptr<platform::GoSymbolTable> GosymData(const std::string& testfile,
                                                   platform::scenario::ScenarioContext& ctx);

// Builds the table from the sections of exe.
std::unique_ptr<platform::GoSymbolTable> parseGoSym(platform::scenario::ScenarioContext& ctx,
                                                    const platform::ElfFile& exe);

}  // namespace helper
