/*
 * Opens a file as a Go executable in stages: ELF header, machine type, presence of .gopclntab,
 * then the symbol table. Each stage returns its own error and the later ones rely on it. The DWARF
 * check stands apart, so an executable without debugging information can still be opened.
 */
#include "cmd/program.h"

#include <gelf.h>

#include "platform/gosym/load.h"

namespace cli {

platform::Result<GoExecutable> OpenGoExecutable(const std::string& path) {
  auto elf = platform::ElfFile::Open(path);
  if (elf.err) return {{}, elf.err};
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf.value->Handle(), &ehdr)) {
    return {{}, platform::Error(path + ": cannot read the ELF header")};
  }
  if (ehdr.e_machine != EM_X86_64) {
    return {{}, platform::Error(path + " is not an x86-64 executable (ELF machine " +
                                std::to_string(ehdr.e_machine) + ")")};
  }
  if (!elf.value->Section(".gopclntab")) {
    return {{}, platform::Error(path + " is not a Go executable: it has no .gopclntab section")};
  }
  auto symbols = platform::LoadGoSymbolTable(*elf.value);
  if (symbols.err) return {{}, symbols.err.Wrap(path + ": ")};
  return {{std::move(elf.value), std::move(symbols.value)}, {}};
}

platform::Error CheckDebugInfo(const platform::ElfFile& elf) {
  // The first missing section, in this order, is the one the error names.
  for (const char* name : {".debug_frame", ".debug_line", ".debug_info"}) {
    if (!elf.Section(name)) {
      return platform::Error(elf.Path() + " has no debugging information (no " + name +
                             " section); build it without -ldflags=-w or -s");
    }
  }
  return {};
}

}  // namespace cli
