#include "_helper/helper.h"

#include "platform/gosym/go_symbol_table.h"

namespace helper {

using platform::Result;

// The attach then finds the fixture running its own code, as a debugger
// attaching to a running program does, and not at the ELF entry point where
// the exec left it (whose first instruction jumps back to a lower address).
Result<std::unique_ptr<Child>> startTestProcess(const std::string& name) {
  auto started = StartChild(name);
  if (!started.err) AwaitStartUp(started.value->Pid());
  return started;
}

void WithTestProcess(const std::string& name, ScenarioContext& ctx, const testfunc& fn) {
  // The scenario already runs on a thread of its own that nothing else
  // uses: that is the pin the kernel's one-tracer-thread rule needs.
  auto [child, err] = startTestProcess(name);
  if (err) ctx.Fatal("Starting test process:", err);
  // From here on child's destructor kills and reaps, also when the attach
  // fails or a fatal failure unwinds through fn.
  auto [p, aerr] = proctl::NewDebugProcess(child->Pid());
  if (aerr) ctx.Fatal("NewDebugProcess():", aerr);
  fn(*p);
}

proctl::RegisterSet GetRegisters(proctl::DebuggedProcess& p, ScenarioContext& ctx) {
  auto [regs, err] = p.Registers();
  if (err) ctx.Fatal("Registers():", err);
  return *regs;
}

void assertNoError(const platform::Error& err, ScenarioContext& ctx, const std::string& s) {
  if (err) ctx.Fatal(s, ":", err);
}

uint64_t currentPC(proctl::DebuggedProcess& p, ScenarioContext& ctx) {
  auto [pc, err] = p.CurrentPC();
  if (err) ctx.Fatal(err);
  return pc;
}

int currentLineNumber(proctl::DebuggedProcess& p, ScenarioContext& ctx) {
  const uint64_t pc = currentPC(p, ctx);
  return static_cast<int>(p.GoSymTable->PCToLine(pc).Line);
}

Result<std::vector<uint8_t>> dataAtAddr(int64_t pid, uint64_t addr) { return proctl::ReadMemory(pid, addr, 1); }

}  // namespace helper
