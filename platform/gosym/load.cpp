/*
 * Looks up three sections in turn and passes them to GoSymbolTable::Build, whose own result, error
 * included, goes back to the caller unchanged.
 */
#include "platform/gosym/load.h"

namespace platform {

Result<std::unique_ptr<GoSymbolTable>> LoadGoSymbolTable(const ElfFile& exe) {
  auto symtab = exe.SectionData(".gosymtab");
  if (symtab.err) return {nullptr, symtab.err};
  auto pclntab = exe.SectionData(".gopclntab");
  if (pclntab.err) return {nullptr, pclntab.err};
  auto text = exe.SectionAddr(".text");
  if (text.err) return {nullptr, text.err};
  return GoSymbolTable::Build(symtab.value, std::move(pclntab.value), text.value);
}

}  // namespace platform
