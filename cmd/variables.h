// Looking a variable up by name through the core, for `print` and `var`.
#pragma once

#include <string>

#include "platform/error.h"
#include "proctl/proctl_linux_amd64.h"

namespace cli {

// EvalSymbol on the process's executable, without the diagnostic lines the
// lookup writes to standard output (they are the library's trace, not an
// answer for a person). A plain name that is not found is tried again as a
// global of package main. Parse failures of the DWARF data come back as
// errors.
[[nodiscard]] platform::Result<proctl::Variable> LookUpVariable(proctl::DebuggedProcess& process,
                                                                const std::string& name);

// "var NAME TYPE"
std::string FormatVariable(const proctl::Variable& v);

}  // namespace cli
