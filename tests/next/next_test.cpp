// Source-line stepping on real Go code. Every expected line sequence below
// was written from the fixture's source (and its -N -l code layout) and is
// checked twice: against gdb's `next` on the same binary, and against our
// Next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "_helper/child.h"
#include "dwarf/line/line_parser.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"
#include "proctl/proctl_linux_amd64.h"
#include "tests/common/command.h"

namespace {

using testing_support::Fixture;
using testing_support::RunCommand;

struct Walk {
  const char* name;
  const char* fixture;
  int start;                    // line of the breakpoint the walk starts from
  std::vector<int> moreBreaks;  // further user breakpoints, planted before the run
  int skipHits;                 // hits of the start breakpoint passed over first
  const char* gdbCondition;     // the same hit for gdb, whose hit counts miss under Go's signals
  bool clearStart;              // the start breakpoint goes once it is hit
  std::vector<int> lines;       // the line after each next, in order
  int stepis = 0;               // single instructions stepped before the first next
};

// nextcases.go and testnextprog.go, line by line:
const Walk kWalks[] = {
    // i = 0, 1, 2: the if both ways, then the switch's three arms; the
    // default: line holds a jump of its own. From branches' closing line
    // into run's next line.
    {"IfElseAndSwitch", "nextcases", 18, {}, 0, nullptr, false,
     {19, 20, 21, 25, 26, 27, 19, 20, 23, 25, 26, 28, 29, 19, 20, 21, 25, 26, 28, 30, 31, 19, 34, 35, 94}},
    // i = 0 adds, i = 1 continues, i = 2 adds, i = 3 breaks out.
    {"BreakAndContinue", "nextcases", 39, {}, 0, nullptr, false,
     {40, 41, 44, 47, 40, 41, 42, 40, 41, 44, 47, 40, 41, 44, 45, 49, 50, 95}},
    // early(5) returns from the middle into run; early(-5) meets the user
    // breakpoint at the start line again and ends at the last return.
    {"EarlyReturnAndBreakpointInCall", "nextcases", 54, {}, 0, nullptr, false, {55, 96, 54, 57, 58, 97}},
    // fact(4) steps over its recursive call: the calls below it pass the
    // same lines in deeper frames.
    {"OverRecursiveCall", "nextcases", 65, {}, 0, nullptr, true, {66, 98}},
    // From the base case out through each recursive caller's last line.
    {"OutOfRecursion", "nextcases", 63, {}, 0, nullptr, false, {66, 66, 66, 98}},
    // The second round of deep(64), the stack grown already: gdb, whose
    // frames are stack addresses, runs away (20 s without a stop) when the
    // runtime moves the stack (the first round is checked below).
    {"OverDeepRecursion", "nextcases", 77, {}, 64, "main.round == 2 && n == 64", true, {78, 99}},
    // The call on line 88 holds a user breakpoint on line 82.
    {"BreakpointInSteppedCall", "nextcases", 87, {82}, 0, nullptr, false, {88, 82, 83, 89, 90, 100}},
    // The scenario's walk, then off testnext's last line: main calls it
    // again and meets the start breakpoint.
    // A user breakpoint on the for line: line 19's other rows (the
    // condition, the increment) are still stops of their own.
    {"ForLineBreakpoint", "testnextprog", 17, {19}, 0, nullptr, false, {19, 20, 22, 19, 20, 22, 19, 25}},
    // Two instructions into line 20 (no trap under the tracee): the step
    // still ends at the next line.
    {"FromInsideALine", "testnextprog", 20, {}, 0, nullptr, false, {22, 19, 20}, 2},
    {"TestNextProg", "testnextprog", 17, {}, 0, nullptr, false, {19, 20, 22, 19, 20, 22, 19, 25, 26, 30, 31, 32, 17}},
};

std::string WalkName(const testing::TestParamInfo<Walk>& info) { return info.param.name; }

// The lines gdb reports for the walk: the line of the start breakpoint's
// stop, then one per next. Single steps before the first next (stepi) are
// left out.
std::vector<int> GdbLines(const Walk& w) {
  const std::string src = std::string(w.fixture) + ".go";
  std::string cmd = "gdb -nx -batch -ex 'set pagination off' -ex 'set confirm off'";
  const std::string cond = w.gdbCondition ? std::string(" if ") + w.gdbCondition : "";
  cmd += platform::Sprintf(" -ex '%s %s:%d%s'", w.clearStart ? "tbreak" : "break", src, w.start, cond);
  for (int l : w.moreBreaks) cmd += platform::Sprintf(" -ex 'break %s:%d'", src, l);
  cmd += " -ex run -ex 'echo @start\\n'";
  for (int i = 0; i < w.stepis; ++i) cmd += " -ex stepi";
  cmd += " -ex 'echo @next\\n'";
  for (size_t i = 0; i < w.lines.size(); ++i) cmd += " -ex next";
  cmd += " -ex kill " + Fixture(w.fixture) + " 2>/dev/null";
  std::vector<int> lines;
  bool stepping = false;
  static const std::regex kLine(R"(^(\d+)\t.*)");
  for (const std::string& l : testing_support::Lines(RunCommand("timeout 120 " + cmd).out)) {
    std::smatch m;
    if (l == "@start") stepping = true;
    if (l == "@next") stepping = false;
    if (!stepping && std::regex_match(l, m, kLine)) lines.push_back(std::stoi(m[1]));
  }
  return lines;
}

// A fixture started and attached; killed and reaped when this goes.
struct Traced {
  std::unique_ptr<helper::Child> child;
  std::unique_ptr<proctl::DebuggedProcess> p;
  std::string source;

  // Attaches after the fixture has run for settle.
  explicit Traced(const std::string& fixture, std::chrono::milliseconds settle = {})
      : source(Fixture(fixture) + ".go") {
    auto [c, err] = helper::StartChild(Fixture(fixture));
    if (err) throw std::runtime_error("start: " + err.Message());
    child = std::move(c);
    std::this_thread::sleep_for(settle);
    auto [proc, aerr] = proctl::NewDebugProcess(child->Pid());
    if (aerr) throw std::runtime_error("attach: " + aerr.Message());
    p = std::move(proc);
  }

  uint64_t PC(int line) const { return p->GoSymTable->LineToPC(source, line); }

  // Where the tracee stands: the breakpoint just trapped on, or rip.
  uint64_t StopPC() const {
    auto [regs, err] = p->Registers();
    if (err) throw std::runtime_error(err.Message());
    return p->TrappedBreakPoint(regs->rip) ? regs->rip - 1 : regs->rip;
  }
  int Line() const { return static_cast<int>(p->GoSymTable->PCToLine(StopPC()).Line); }
  uint64_t SP() const {
    auto [regs, err] = p->Registers();
    if (err) throw std::runtime_error(err.Message());
    return regs->rsp;
  }
  void Continue() {
    platform::Error err = p->Continue();
    if (err) throw std::runtime_error("continue: " + err.Message());
    if (!p->ProcessState.Stopped()) throw std::runtime_error("the fixture ended");
  }
  uint64_t Word(uint64_t addr) const {
    auto [b, err] = p->ReadMemory(addr, 8);
    if (err) throw std::runtime_error(err.Message());
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }
  uint8_t Byte(uint64_t addr) const {
    auto [b, err] = p->ReadMemory(addr, 1);
    if (err) throw std::runtime_error(err.Message());
    return b[0];
  }
};

// Plants the walk's breakpoints and runs to its start; gives the addresses
// of the breakpoints that stay.
std::set<uint64_t> RunToStart(Traced& t, const Walk& w) {
  std::set<uint64_t> user;
  // Without its breakpoint the run below would never stop.
  auto plant = [&](int line) {
    const uint64_t pc = t.PC(line);
    auto [bp, err] = t.p->Break(pc);
    if (err) throw std::runtime_error(platform::Sprintf("break at line %d: %s", line, err.Message()));
    return pc;
  };
  const uint64_t start = plant(w.start);
  if (!w.clearStart) user.insert(start);
  for (int l : w.moreBreaks) user.insert(plant(l));
  for (int i = 0; i <= w.skipHits; ++i) {
    do {
      t.Continue();
    } while (t.StopPC() != start);
  }
  if (w.clearStart) {
    auto [cleared, cerr] = t.p->Clear(start);
    if (cerr) throw std::runtime_error("clear: " + cerr.Message());
  }
  return user;
}

// Runs to the first hit of a breakpoint on line, which stays unless clear.
void RunToLine(Traced& t, int line, bool clear = false) {
  RunToStart(t, Walk{"", "", line, {}, 0, nullptr, clear, {}});
}

class NextWalk : public testing::TestWithParam<Walk> {};

TEST_P(NextWalk, GdbAgrees) {
  if (RunCommand("gdb --version >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no gdb to compare with";
  const Walk& w = GetParam();
  std::vector<int> want{w.start};
  want.insert(want.end(), w.lines.begin(), w.lines.end());
  EXPECT_EQ(GdbLines(w), want);
}

TEST_P(NextWalk, OursAgrees) {
  const Walk& w = GetParam();
  Traced t(w.fixture);
  const std::set<uint64_t> user = RunToStart(t, w);
  ASSERT_EQ(t.Line(), w.start);
  for (int i = 0; i < w.stepis; ++i) ASSERT_FALSE(t.p->Step());
  std::vector<int> got;
  for (size_t i = 0; i < w.lines.size(); ++i) {
    platform::Error err = t.p->Next();
    ASSERT_FALSE(err) << err.Message();
    got.push_back(t.Line());
    // None of Next's own breakpoints outlives it; the user's all stay.
    std::set<uint64_t> planted;
    for (const auto& [addr, bp] : t.p->PlantedBreakPoints()) planted.insert(addr);
    EXPECT_EQ(planted, user) << "after next " << i + 1;
    EXPECT_TRUE(t.p->TempBreakPoints.empty());
    for (uint64_t addr : user) {
      EXPECT_EQ(t.Byte(addr), proctl::kInt3);
      auto [bp, found] = t.p->PCtoBP(addr);
      EXPECT_TRUE(found && bp->Addr == addr) << "the record of the breakpoint at " << addr << " is gone";
    }
  }
  EXPECT_EQ(got, w.lines);
}

INSTANTIATE_TEST_SUITE_P(Walks, NextWalk, testing::ValuesIn(kWalks), WalkName);

}  // namespace

namespace {

// A Continue after Next stops at the user's breakpoints only: from line 22
// the loop passes lines 19, 20 and 22 again and testnext runs to its end
// before main calls it again and line 17 traps.
TEST(Next, ContinueAfterNextStopsOnlyAtUserBreakpoints) {
  Traced t("testnextprog");
  RunToLine(t, 17);
  for (int want : {19, 20, 22}) {
    ASSERT_FALSE(t.p->Next());
    ASSERT_EQ(t.Line(), want);
  }
  t.Continue();
  EXPECT_EQ(t.Line(), 17);
  EXPECT_EQ(t.StopPC(), t.PC(17));
  ASSERT_FALSE(t.p->Next());
  EXPECT_EQ(t.Line(), 19);
}

// The first deep(64) grows the goroutine stack while Next steps over its
// recursive call: the runtime copies the frames elsewhere, and the step
// still ends in the frame it started in.
TEST(Next, StackMovedDuringStep) {
  Traced t("nextcases");
  RunToLine(t, 77, true);
  const uint64_t sp = t.SP();
  ASSERT_FALSE(t.p->Next());
  EXPECT_EQ(t.Line(), 78);
  EXPECT_NE(t.SP(), sp) << "the stack did not move: the case shows nothing";
  ASSERT_FALSE(t.p->Next());
  EXPECT_EQ(t.Line(), 99);
}

// The address read must be the one just after the CALL that entered the
// function: e8 and a 32-bit displacement that leads to the callee's entry.
void ExpectReturnInto(const Traced& t, uint64_t ret, const char* caller, uint64_t calleeEntry) {
  const platform::GoFunc* fn = t.p->GoSymTable->PCToFunc(ret);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->Name, caller);
  EXPECT_EQ(t.Byte(ret - 5), 0xe8);
  const auto rel = static_cast<int32_t>(static_cast<uint32_t>(t.Word(ret - 4)));
  EXPECT_EQ(ret + static_cast<int64_t>(rel), calleeEntry);
}

TEST(ReturnAddressFromOffset, AtEntryAndInsideTheBody) {
  Traced t("testnextprog");
  const platform::GoFunc* sleepy = t.p->GoSymTable->LookupFunc("main.sleepytime");
  const platform::GoFunc* testnext = t.p->GoSymTable->LookupFunc("main.testnext");
  ASSERT_TRUE(sleepy && testnext);
  auto [bp, err] = t.p->Break(sleepy->Entry);
  ASSERT_FALSE(err);
  t.Continue();
  ASSERT_EQ(t.StopPC(), sleepy->Entry);
  // Before the prologue the return address is at rsp itself.
  ExpectReturnInto(t, t.p->ReturnAddressFromOffset(0), "main.testnext", sleepy->Entry);
  ASSERT_FALSE(t.p->Clear(sleepy->Entry).err);

  const uint64_t body = t.PC(20);
  ASSERT_FALSE(t.p->Break(body).err);
  t.Continue();
  ASSERT_EQ(t.StopPC(), body);
  auto [fde, ferr] = t.p->FrameEntries.FDEForPC(body);
  ASSERT_FALSE(ferr);
  ExpectReturnInto(t, t.p->ReturnAddressFromOffset(fde->ReturnAddressOffset(body)), "main.main", testnext->Entry);
}

// An unreadable stack slot is an error, not a return address of 0: Next
// fails before it plants anything, and leaves the tracee where it was.
TEST(Next, UnreadableStackIsAnError) {
  Traced t("testnextprog");
  RunToLine(t, 17);
  auto [regs, err] = t.p->Registers();
  ASSERT_FALSE(err);
  const proctl::RegisterSet saved = *regs;
  proctl::RegisterSet bad = saved;
  bad.rsp = 0x8;
  ASSERT_EQ(ptrace(PTRACE_SETREGS, t.child->Pid(), nullptr, &bad), 0);

  platform::Error nerr = t.p->Next();
  EXPECT_THAT(nerr.Message(), testing::StartsWith("Could not read the return address at 0x"));
  EXPECT_EQ(t.p->PlantedBreakPoints().size(), 1u);
  EXPECT_TRUE(t.p->TempBreakPoints.empty());
  EXPECT_EQ(t.StopPC(), t.PC(17));
  EXPECT_THROW((void)t.p->ReturnAddressFromOffset(0), platform::ParseFailure);

  // Put back, the same stop steps on normally.
  ASSERT_EQ(ptrace(PTRACE_SETREGS, t.child->Pid(), nullptr, &saved), 0);
  ASSERT_FALSE(t.p->Next());
  EXPECT_EQ(t.Line(), 19);
}

TEST(Next, GoneProcess) {
  Traced t("testnextprog");
  RunToLine(t, 17);
  t.child->Kill();
  EXPECT_TRUE(t.p->Next());
  try {
    (void)t.p->ReturnAddressFromOffset(0);
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::ParseFailure& f) {
    EXPECT_STREQ(f.what(), "Could not obtain register values");
  }
}

}  // namespace

namespace {

// From the stop of the attach, wherever it fell (not after a trap, mostly
// inside a line of testprog's straight-line sleepytime, once its start-up is
// over: only the main thread is traced, and a trap planted in the runtime's
// start-up code that another thread runs would end the program), Next ends
// at the start of a statement row of another line, with nothing of its own
// left.
TEST(Next, FromTheAttachStop) {
  for (int round = 0; round < 10; ++round) {
    Traced t("testprog", std::chrono::milliseconds(100));
    const uint64_t before = t.StopPC();
    const platform::GoLine from = t.p->GoSymTable->PCToLine(before);
    ASSERT_FALSE(t.p->Next());
    const uint64_t after = t.StopPC();
    const platform::GoLine to = t.p->GoSymTable->PCToLine(after);
    EXPECT_TRUE(to.File != from.File || to.Line != from.Line) << from.File << ":" << from.Line;
    bool rowStart = false;
    for (const line::Row& r : t.p->DebugLine->SequenceRows(after)) rowStart |= r.Address == after && r.IsStmt;
    EXPECT_TRUE(rowStart) << platform::Sprintf("%#v", after) << " from " << from.File << ":" << from.Line;
    EXPECT_TRUE(t.p->PlantedBreakPoints().empty());
  }
}

}  // namespace
