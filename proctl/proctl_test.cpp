/*
 * Drives a debugged process through attach, single step, continue, breakpoint and symbol lookup,
 * one scenario per function. Each scenario hands a lambda to WithTestProcess, which supplies a
 * DebuggedProcess for its fixture, so no state passes between scenarios. Inside the lambda, an
 * operation's error is checked before its result is used, and the outcome is then read back from
 * registers, process memory or the process's own records. Breakpoints are planted before Continue,
 * since nothing else here would stop the program at a chosen address.
 */
#include "proctl/proctl_test.h"

#include <string>
#include <vector>

#include "_helper/helper.h"
#include "platform/gosym/go_symbol_table.h"
#include "platform/path.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

using helper::dataAtAddr;
using helper::GetRegisters;
using helper::WithTestProcess;

namespace {

// Entry of main.sleepytime; a fixture without it cannot run the scenario.
uint64_t sleepytimeEntry(DebuggedProcess& p, ScenarioContext& ctx) {
  const platform::GoFunc* fn = p.GoSymTable->LookupFunc("main.sleepytime");
  // Fatal must not return here, as fn is null and the next line dereferences it.
  if (!fn) ctx.Fatal("Fixture has no function main.sleepytime");
  return fn->Entry;
}

}  // namespace

void TestAttachProcess(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/testprog", ctx, [&](DebuggedProcess& p) {
    if (!p.ProcessState.Stopped()) ctx.Errorf("Process was not stopped correctly");
  });
}

void TestStep(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/testprog", ctx, [&](DebuggedProcess& p) {
    if (p.ProcessState.Ended()) ctx.Fatal("Process already exited");
    const uint64_t pc = GetRegisters(p, ctx).rip;
    if (platform::Error err = p.Step()) ctx.Fatal("Step():", err);
    const uint64_t now = GetRegisters(p, ctx).rip;
    // An equal address means that nothing ran. A backward jump would fail too, so the instruction
    // at the starting point has to lead forward.
    if (now <= pc) ctx.Errorf("Expected %#v to be greater than %#v", now, pc);
  });
}

void TestContinue(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/continuetestprog", ctx, [&](DebuggedProcess& p) {
    if (p.ProcessState.Ended()) ctx.Fatal("Process already exited");
    if (platform::Error err = p.Continue()) ctx.Fatal("Continue():", err);
    // No breakpoint is set, so Continue is expected to come back only once the program has ended,
    // with its exit state already recorded.
    if (!p.ProcessState.Success()) ctx.Fatal("Process did not exit successfully");
  });
}

void TestBreakPoint(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/testprog", ctx, [&](DebuggedProcess& p) {
    auto [bp, err] = p.Break(sleepytimeEntry(p, ctx));
    if (err) ctx.Fatal("Break():", err);
    // The x86 trap instruction is one byte and leaves rip just after it: a breakpoint at 0x401000
    // stops with rip at 0x401001.
    const uint64_t breakpc = bp->Addr + 1;
    if (platform::Error cerr = p.Continue()) ctx.Fatal("Continue():", cerr);
    uint64_t pc = GetRegisters(p, ctx).rip;
    if (pc != breakpc) ctx.Fatalf("Break not respected:\nPC:%d\nFN:%d\n", pc, breakpc);
    if (platform::Error serr = p.Step()) ctx.Fatal(serr);
    pc = GetRegisters(p, ctx).rip;
    if (pc == breakpc) ctx.Fatalf("Step not respected:\nPC:%d\nFN:%d\n", pc, breakpc);
  });
}

void TestBreakPointWithNonExistantFunction(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/testprog", ctx, [&](DebuggedProcess& p) {
    auto [bp, err] = p.Break(0);
    if (!err) ctx.Fatal("Should not be able to break at non existant function");
  });
}

void TestClearBreakPoint(ScenarioContext& ctx) {
  WithTestProcess("../_fixtures/testprog", ctx, [&](DebuggedProcess& p) {
    const uint64_t entry = sleepytimeEntry(p, ctx);
    auto [bp, err] = p.Break(entry);
    if (err) ctx.Fatal("Break():", err);
    // Read while the breakpoint is still planted, so int3 holds the patched contents that the read
    // after Clear must differ from.
    auto [int3, rerr] = dataAtAddr(p.Pid, bp->Addr);
    if (rerr) ctx.Fatal(rerr);
    auto [cleared, cerr] = p.Clear(entry);
    if (cerr) ctx.Fatal(cerr);
    auto [data, derr] = dataAtAddr(p.Pid, cleared->Addr);
    if (derr) ctx.Fatal(derr);
    if (data == int3) ctx.Fatalf("Breakpoint was not cleared data: %#v, int3: %#v", data, int3);
    // Restoring the memory is only half of clearing; the process's own table must be empty as
    // well.
    if (!p.BreakPoints.empty()) ctx.Fatal("Breakpoint not removed internally");
  });
}

namespace {

}  // namespace

void TestVariableEvaluation(ScenarioContext& ctx) {
  struct varTest {
    std::string name;
    std::string varType;
  };
  const std::vector<varTest> testcases = {
      {"bar", "string"},
  };
  const std::string fixture = "../_fixtures/testvariables";
  auto [fp, err] = platform::AbsolutePath(fixture + ".go");
  if (err) ctx.Fatal(err);

  WithTestProcess(fixture, ctx, [&](DebuggedProcess& p) {
    // The line number is tied to the fixture's source: edits that shift its lines must be matched
    // here.
    const uint64_t pc = p.GoSymTable->LineToPC(fp, 19);
    auto [bp, berr] = p.Break(pc);
    helper::assertNoError(berr, ctx, "Break() returned an error");
    // The fixture is not resumed: the lookup reads only the executable.
    for (const varTest& tc : testcases) {
      auto [variable, verr] = p.EvalSymbol(tc.name);
      helper::assertNoError(verr, ctx, "Variable() returned an error");
      if (variable->Name != tc.name) ctx.Fatalf("Expected %s got %s\n", tc.name, variable->Name);
      if (variable->Type != tc.varType) {
        ctx.Fatalf("Expected %s got %s\n", tc.varType, variable->Type);
      }
    }
  });
}

}  // namespace proctl
