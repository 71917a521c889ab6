#include "dwarf/_helper/helper.h"

#include "platform/gosym/load.h"

namespace helper {

std::unique_ptr<platform::GoSymbolTable> GosymData(const std::string& testfile,
                                                   platform::scenario::ScenarioContext& ctx) {
  // Opening the file and reading its ELF image are one step of the reader.
  auto exe = platform::ElfFile::Open(testfile);
  if (exe.err) ctx.Fatal(exe.err);
  return parseGoSym(ctx, *exe.value);
}

std::unique_ptr<platform::GoSymbolTable> parseGoSym(platform::scenario::ScenarioContext& ctx,
                                                    const platform::ElfFile& exe) {
  // The same steps as loading a debugged process; the first error, as it is,
  // is the one operand of the fatal failure.
  auto table = platform::LoadGoSymbolTable(exe);
  if (table.err) ctx.Fatal(table.err);
  return std::move(table.value);
}

}  // namespace helper
