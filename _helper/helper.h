// The fixture launcher and the helpers that the process scenarios share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "_helper/child.h"
#include "platform/error.h"
#include "platform/scenario/context.h"
#include "proctl/proctl_linux_amd64.h"

namespace helper {

using platform::scenario::ScenarioContext;
using testfunc = std::function<void(proctl::DebuggedProcess&)>;

// Starts the fixture at name, attaches to it and runs fn with the attached
// process. However this is left (fn returning, or a fatal failure anywhere)
// the fixture is killed with SIGKILL and reaped. Every scenario runs on a
// thread of its own, and all ptrace requests for the fixture come from it.
void WithTestProcess(const std::string& name, ScenarioContext& ctx, const testfunc& fn);

// Starts the fixture executable name (a path relative to the working
// directory) with its streams on /dev/null.
[[nodiscard]] platform::Result<std::unique_ptr<Child>> startTestProcess(const std::string& name);

proctl::RegisterSet GetRegisters(proctl::DebuggedProcess& p, ScenarioContext& ctx);
void assertNoError(const platform::Error& err, ScenarioContext& ctx, const std::string& s);
uint64_t currentPC(proctl::DebuggedProcess& p, ScenarioContext& ctx);
int currentLineNumber(proctl::DebuggedProcess& p, ScenarioContext& ctx);
// The one byte of the tracee's memory at addr.
[[nodiscard]] platform::Result<std::vector<uint8_t>> dataAtAddr(int64_t pid, uint64_t addr);

}  // namespace helper
