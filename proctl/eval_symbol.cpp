// Variable lookup by name over the executable's DWARF information. Reads no
// tracee memory, so Value stays empty.
#include <cstdio>

#include "platform/dwarf_types/dwarf_types.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

platform::Result<std::unique_ptr<Variable>> DebuggedProcess::EvalSymbol(const std::string& name) {
  if (!Executable) return {nullptr, platform::Error("No executable loaded")};
  auto [found, err] = platform::LookupVariable(*Executable, name, stdout);
  // The diagnostic lines go out now, ahead of whatever the caller prints.
  std::fflush(stdout);
  if (err) return {nullptr, err};
  return {std::make_unique<Variable>(Variable{found.Name, "", found.Type}), {}};
}

}  // namespace proctl
