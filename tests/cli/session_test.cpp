// Debugging sessions driven through standard input: breakpoints, continue,
// the next walk of testnextprog, print, where, list, attach and detach, and
// the messages of commands typed wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/format.h"
#include "tests/cli/vantor_process.h"
#include "tests/common/command.h"

namespace {

using cli_test::KillAndReap;
using cli_test::ReportedPid;
using cli_test::RunVantor;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using testing_support::Fixture;
using testing_support::Lines;

// The lines of `file` at which the session reports a stop of `function`.
std::vector<int64_t> stopLines(const std::string& out, const std::string& function, const std::string& file) {
  std::vector<int64_t> lines;
  const RE2 stop("^(?:Breakpoint \\d+, )?" + RE2::QuoteMeta(function) + "\\(\\) at .*/" + RE2::QuoteMeta(file) +
                 ":(\\d+)$");
  for (const std::string& l : Lines(out)) {
    int64_t n;
    if (RE2::FullMatch(l, stop, &n)) lines.push_back(n);
  }
  return lines;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(Session, NextWalkThroughTestnext) {
  std::string script = "break testnextprog.go:17\ncontinue\n";
  for (int i = 0; i < 11; ++i) script += "next\n";
  script += "quit\n";
  auto r = RunVantor({"exec", Fixture("testnextprog")}, script, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("Started process [0-9]+, stopped at main.main"));
  EXPECT_THAT(r.out, ContainsRegex("Breakpoint 1 at 0x[0-9a-f]+: main.testnext\\(\\) .*/testnextprog.go:17"));
  // Written from the source: the loop runs twice, the if is not taken.
  EXPECT_EQ(stopLines(r.out, "main.testnext", "testnextprog.go"),
            (std::vector<int64_t>{17, 19, 20, 22, 19, 20, 22, 19, 25, 26, 30, 31}));
  EXPECT_THAT(r.out, ContainsRegex("Breakpoint 1, main.testnext\\(\\) at .*testnextprog.go:17\n=> +17\t\tj := 1\n"));
  EXPECT_THAT(r.out, ContainsRegex("Killed process [0-9]+\\.\n$"));
  EXPECT_FALSE(alive(ReportedPid(r.out)));
}

TEST(Session, PrintWhereAndListAtABreakpoint) {
  const std::string script =
      "break main.foobar\n"
      "c\n"
      "b testvariables.go:21\n"
      "c\n"
      "p bar\n"
      "print aMap\n"
      "print nosuch\n"
      "where\n"
      "list\n"
      "breakpoints\n"
      "q\n";
  auto r = RunVantor({"exec", Fixture("testvariables")}, script, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(stopLines(r.out, "main.foobar", "testvariables.go"), (std::vector<int64_t>{18, 21}));
  EXPECT_THAT(r.out, HasSubstr("\nvar bar string\n"));
  EXPECT_THAT(r.out, HasSubstr("\nvar aMap map[string]int\n"));
  EXPECT_THAT(r.out, HasSubstr("No symbol \"nosuch\" in the program."));
  EXPECT_THAT(r.out, ContainsRegex("#0  0x[0-9a-f]+ in main.foobar\\(\\) at .*testvariables.go:21\n"
                                   "#1  0x[0-9a-f]+ in main.main\\(\\) at .*testvariables.go:79\n"));
  // Ten lines around the current one, marked.
  EXPECT_THAT(r.out, HasSubstr("\n     16\t}\n     17\t\n     18\tfunc foobar(baz string) {\n"
                               "     19\t\tvar bar = \"bar\" + baz\n     20\t\tfmt.Fprintln(devnull, baz, bar)\n"
                               "=>   21\t\tkinds(len(bar))\n     22\t}\n     23\t\n"
                               "     24\t// Globals, found by their package-qualified names.\n     25\tvar (\n"));
  EXPECT_THAT(r.out, ContainsRegex("1   0x[0-9a-f]+ main.foobar\\(\\) .*testvariables.go:18\n"
                                   "2   0x[0-9a-f]+ main.foobar\\(\\) .*testvariables.go:21\n"));
}

TEST(Session, StepOneInstructionAndClear) {
  const std::string script =
      "break main.sleepytime\n"
      "continue\n"
      "regs\n"
      "si\n"
      "clear\n"
      "breakpoints\n"
      "continue\n";  // no breakpoint left: the program runs to its end
  auto r = RunVantor({"exec", Fixture("continuetestprog")}, script, true);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string bp;
  ASSERT_TRUE(RE2::PartialMatch(r.out, "Breakpoint 1 at (0x[0-9a-f]+)", &bp)) << r.out;
  // A function breakpoint goes past the prologue: the first prologue_end row
  // that llvm-dwarfdump shows after the entry that go tool nm gives.
  const uint64_t entry = std::stoull(
      testing_support::RunCommand(VANTOR_GO_TOOL " tool nm '" + Fixture("continuetestprog") +
                                  "' | awk '$3 == \"main.sleepytime\" {print $1}'").out, nullptr, 16);
  std::string prologueEnd;
  ASSERT_TRUE(RE2::PartialMatch(
      testing_support::RunCommand("llvm-dwarfdump --debug-line '" + Fixture("continuetestprog") + "'").out,
      platform::Sprintf("\n0x0*%x +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +is_stmt\n0x0*([0-9a-f]+) .* prologue_end", entry),
      &prologueEnd)) << "entry " << entry;
  const uint64_t bpAddr = std::stoull(bp, nullptr, 16);
  EXPECT_EQ(bpAddr, std::stoull(prologueEnd, nullptr, 16));
  EXPECT_THAT(r.out, HasSubstr(platform::Sprintf("\nrip      %#v <main.sleepytime+%d> (just after the breakpoint at %s)\n",
                                                 bpAddr + 1, bpAddr + 1 - entry, bp)));
  std::string stepped;
  ASSERT_TRUE(RE2::PartialMatch(r.out, "\n(0x[0-9a-f]+) in main.sleepytime\\(\\) at ", &stepped)) << r.out;
  EXPECT_GT(std::stoull(stepped, nullptr, 16), bpAddr);
  EXPECT_THAT(r.out, ContainsRegex("Deleted breakpoint 1 at .*continuetestprog.go:12\nNo breakpoints.\n"));
  EXPECT_THAT(r.out, ContainsRegex("Process [0-9]+ exited with status 0.\n"));
}

// A breakpoint where the program stands (main.main's entry, after exec)
// does not stop the continue that starts there.
TEST(Session, AfterTheEndNothingRuns) {
  auto r = RunVantor({"exec", Fixture("continuetestprog")}, "break main.main\ncontinue\nnext\nbreak main.main\nwhere\n",
                     true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Breakpoint 1 at "));
  EXPECT_THAT(r.out, Not(HasSubstr("Breakpoint 1, ")));
  EXPECT_THAT(r.out, ContainsRegex("Process [0-9]+ exited with status 0.\n"
                                   "The program is not being run.\n"
                                   "The program is not being run.\n"
                                   "The program is not being run.\n"));
}

// Mistakes a person makes, each answered so that the fix is plain.
TEST(Session, CommandsTypedWrong) {
  const std::string script =
      "frobnicate\n"
      "br\n"
      "break\n"
      "break testnextprog.go:18\n"
      "break nosuch.go:3\n"
      "break nosuchfunction\n"
      "break *0x10\n"
      "break main.testnext\n"
      "break main.testnext\n"
      "clear 7\n"
      "print\n"
      "help next\n"
      "help\n"
      "quit\n";
  auto r = RunVantor({"exec", Fixture("testnextprog")}, script, true);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* want :
       {"Undefined command: \"frobnicate\". Try \"help\".\n",
        "Ambiguous command \"br\": break, breakpoints.\n",
        "usage: break FILE:LINE | LINE | FUNCTION | *ADDRESS\n",
        "has no code; the next line with code is 19.\n", "No source file named nosuch.go.\n",
        "Function \"nosuchfunction\" not defined.\n", "No function contains address 0x10.\n",
        "is already at ", "No breakpoint number 7.\n", "usage: print NAME\n",
        "next, n\n    Run to the next source line of this function, over calls.\n"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  EXPECT_THAT(r.out, ContainsRegex("\nquit, q, exit +Leave"));
}

// Attach to a running program, stop it at a breakpoint, leave: the program
// runs on untraced, without the trap byte.
TEST(Session, AttachAndDetach) {
  const pid_t child = cli_test::StartProgram(Fixture("testnextprog"));
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { KillAndReap(pid); }
  } reap{child};
  const std::string script = "break testnextprog.go:20\ncontinue\nnext\nwhere\nquit\n";
  auto r = RunVantor({"attach", std::to_string(child)}, script, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(platform::Sprintf("Attached to process %d.\n", int64_t{child})));
  EXPECT_EQ(stopLines(r.out, "main.testnext", "testnextprog.go"), (std::vector<int64_t>{20, 22}));
  EXPECT_THAT(r.out, ContainsRegex("#1  0x[0-9a-f]+ in main.main\\(\\) at .*testnextprog.go:62\n"));
  EXPECT_THAT(r.out, HasSubstr(platform::Sprintf("Detached from process %d.\n", int64_t{child})));
  // Still running, traced by no one; a trap byte left behind would have
  // killed it by now, as testnext runs every few milliseconds.
  usleep(200000);
  int st = 0;
  EXPECT_EQ(waitpid(child, &st, WNOHANG), 0) << "status " << st << "\n" << r.out;
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  std::string line, tracer;
  while (std::getline(status, line)) {
    if (line.starts_with("TracerPid:")) tracer = line;
  }
  EXPECT_EQ(tracer, "TracerPid:\t0");
}

}  // namespace
