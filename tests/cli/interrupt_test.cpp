// Ctrl-C on vantor's terminal: while the program runs it stops the program,
// alive, and the prompt comes back; at the prompt it abandons the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  ASSERT_TRUE(s.Started());
  ASSERT_THAT(s.Expect(kPrompt), HasSubstr("stopped at main.main"));
  const pid_t pid = ReportedPid(s.All());
  ASSERT_GT(pid, 0);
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
  s.Send("break testnextprog.go:30\n");
  s.Expect(kPrompt);
  s.Send("continue\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex("Breakpoint 1, main.testnext\\(\\) at .*testnextprog.go:30"));
  s.Send("next\n");
  EXPECT_THAT(s.Expect(kPrompt), ContainsRegex("main.testnext\\(\\) at .*testnextprog.go:31"));
  s.Send("quit\n");
  EXPECT_THAT(s.Expect("Killed process"), testing::Not(testing::IsEmpty()));
  EXPECT_EQ(s.Wait(), 0);
}

TEST(Interrupt, CtrlCAtThePromptAbandonsTheLine) {
  PtySession s({"exec", Fixture("testnextprog")});
  ASSERT_TRUE(s.Started());
  s.Expect(kPrompt);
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

}  // namespace
