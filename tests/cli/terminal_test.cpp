// vantor on a terminal: Ctrl-C while the program runs stops the program,
// alive, and the prompt comes back; at the prompt it abandons the line. Tab
// completion; attach refusals; what a started program gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/cli/vantor_process.h"
#include "tests/common/command.h"

namespace {

using cli_test::PtySession;
using cli_test::ReportedPid;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing_support::Fixture;

const char* const kPrompt = "(vantor) ";

// The regex of a stop of testnext at a line of testnextprog.go.
std::string atLine(int line, bool breakpoint = false) {
  return std::string(breakpoint ? "Breakpoint [0-9]+, " : "") + "main.testnext\\(\\) at .*testnextprog.go:" +
         std::to_string(line) + "\r?\n";
}

// Plants a breakpoint at that line of testnextprog.go and continues to it;
// what the terminal showed of the stop.
std::string runToLine(PtySession& s, int line) {
  s.Send("break testnextprog.go:" + std::to_string(line) + "\n");
  s.Expect(kPrompt);
  s.Send("continue\n");
  return s.Expect(kPrompt);
}

// Waits for the first prompt of `vantor exec`; the started program's pid.
pid_t startedAtMain(PtySession& s) {
  if (!s.Started()) return 0;
  if (s.Expect(kPrompt).find("stopped at main.main") == std::string::npos) return 0;
  return ReportedPid(s.All());
}

// The State line of /proc/PID/status ("t (tracing stop)", ...).
std::string state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "";
}

TEST(Interrupt, CtrlCStopsTheRunningProgramAndThePromptReturns) {
  PtySession s({"exec", Fixture("testnextprog")});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  // Twice: the second interrupt works like the first.
  for (int round = 0; round < 2; ++round) {
    s.Send("continue\n");
    // The program prints this on every pass of its loop: it is running.
    ASSERT_THAT(s.Expect("Hello, World!"), HasSubstr("Continuing."));
    s.Send("\x03");
    std::string stop = s.Expect(kPrompt);
    ASSERT_THAT(stop, HasSubstr("Program interrupted.")) << s.All();
    EXPECT_THAT(stop, ContainsRegex("0x[0-9a-f]+ in \\S+\\(\\) at "));
    EXPECT_THAT(state(pid), HasSubstr("tracing stop"));
  }
  s.Send("where\n");
  EXPECT_THAT(s.Expect(kPrompt), HasSubstr("#0  0x"));
  // Stopped anywhere, it still steps and breaks.
  EXPECT_THAT(runToLine(s, 30), ContainsRegex(atLine(30, true)));
  s.Send("next\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex(atLine(31)));
  s.Send("quit\n");
  EXPECT_THAT(s.Expect("Killed process"), testing::Not(testing::IsEmpty()));
  EXPECT_EQ(s.Wait(), 0);
}

// Someone stops the whole program (SIGSTOP to the process) while it runs
// under vantor: Ctrl-C still brings the prompt back.
TEST(Interrupt, CtrlCStopsAGroupStoppedProgram) {
  PtySession s({"exec", Fixture("testnextprog")});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  s.Send("continue\n");
  ASSERT_THAT(s.Expect("Hello, World!"), HasSubstr("Continuing."));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  s.Send("\x03");
  ASSERT_THAT(s.Expect(kPrompt), HasSubstr("Program interrupted.")) << s.All();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  s.Send("continue\n");
  ASSERT_THAT(s.Expect("Hello, World!"), HasSubstr("Continuing."));
  s.Send("\x03");
  ASSERT_THAT(s.Expect(kPrompt), HasSubstr("Program interrupted.")) << s.All();
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

// A program traced by another session: the refusal names that tracer.
TEST(Attach, ToAProgramAnotherSessionTraces) {
  PtySession s({"exec", Fixture("testnextprog")});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  auto r = cli_test::RunVantor({"attach", std::to_string(pid)});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot attach to process " + std::to_string(pid) +
                               ": it is already traced by process " + std::to_string(s.Pid()) + " (vantor)"));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

// vantor run by a user who may not trace the program: the reason says whose
// it is.
TEST(Attach, ToAnotherUsersProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vantor as another user";
  PtySession s({"exec", Fixture("testnextprog")});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  const uid_t nobody = 65534;
  auto r = cli_test::RunVantor({"attach", std::to_string(pid)}, "", false, std::chrono::seconds(60), nobody);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot attach to process " + std::to_string(pid)));
  EXPECT_THAT(r.err, HasSubstr("process " + std::to_string(pid) +
                               " belongs to user 0; run vantor as that user or as root"));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

TEST(Interrupt, CtrlCAtThePromptAbandonsTheLine) {
  PtySession s({"exec", Fixture("testnextprog")});
  ASSERT_GT(startedAtMain(s), 0) << s.All();
  s.Send("frobnica");
  s.Expect("frobnica");  // echoed by the line editor: the line is being typed
  s.Send("\x03");
  s.Expect(kPrompt);
  s.Send("help quit\n");
  std::string answer = s.Expect(kPrompt);
  EXPECT_THAT(answer, HasSubstr("quit, q, exit"));
  EXPECT_THAT(answer, testing::Not(HasSubstr("Undefined command")));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

TEST(Terminal, TabCompletesCommandsAndFunctionNames) {
  PtySession s({"exec", Fixture("testnextprog")});
  ASSERT_GT(startedAtMain(s), 0) << s.All();
  s.Send("bre\t");
  s.Expect("ak");  // the part "break" and "breakpoints" share
  s.Send("\t");    // nothing more to add: the choices are listed
  EXPECT_THAT(s.Expect(kPrompt), HasSubstr("\nbreak\r\nbreakpoints\r\n"));
  s.Send(" main.testn\t\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex("Breakpoint 1 at 0x[0-9a-f]+: main.testnext\\(\\)"));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

// Up-arrow recalls the last command from the history; an empty line repeats
// a command that moves on.
TEST(Terminal, HistoryAndRepeat) {
  PtySession s({"exec", Fixture("testnextprog")});
  ASSERT_GT(startedAtMain(s), 0) << s.All();
  ASSERT_THAT(runToLine(s, 17), ContainsRegex(atLine(17, true)));
  s.Send("next\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex(atLine(19)));
  s.Send("\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex(atLine(20)));
  s.Send("\x1b[A\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex(atLine(22)));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

// The program killed from outside while it stands at the prompt: the next
// command reports its end, and nothing runs after it.
TEST(Terminal, ProgramKilledFromOutside) {
  PtySession s({"exec", Fixture("testnextprog")});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  s.Send("next\n");
  EXPECT_THAT(s.Expect(kPrompt), HasSubstr("Process " + std::to_string(pid) + " was killed by SIGKILL."));
  s.Send("continue\n");
  EXPECT_THAT(s.Expect(kPrompt), HasSubstr("The program is not being run."));
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

// The program gets the arguments after its name, and reads /dev/null (the
// terminal's input is the prompt's).
TEST(Exec, ProgramArgumentsAndInput) {
  PtySession s({"exec", Fixture("testnextprog"), "one", "two words"});
  const pid_t pid = startedAtMain(s);
  ASSERT_GT(pid, 0) << s.All();
  std::string cmdline = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, Fixture("testnextprog") + std::string("\0one\0two words\0", 15));
  char target[256] = {};
  EXPECT_GT(readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  s.Send("quit\n");
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
