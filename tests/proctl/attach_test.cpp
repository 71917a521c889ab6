// Attaching and loading: bad pids, the state right after the attach, the
// register record, and executables that lack a section the load needs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dwarf/line/line_parser.h"
#include "traced.h"

namespace {

using namespace proctl_testing;
using ::testing::HasSubstr;

TEST(Attach, PidsThatNameNoProcessAreRefused) {
  // A pid that surely names no process: a child that has been reaped.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  // A live child whose pid, widened beyond pid_t, must not wrap onto it.
  auto [child, err] = helper::startTestProcess(testing_support::Fixture("testprog"));
  ASSERT_FALSE(err) << err.Message();
  const int64_t wide = (int64_t{1} << 32) + child->Pid();
  for (int64_t pid : {int64_t{gone}, int64_t{0}, int64_t{-1}, wide}) {
    auto [p, aerr] = proctl::NewDebugProcess(pid);
    EXPECT_EQ(p, nullptr) << pid;
    EXPECT_EQ(aerr.Message(), "attach: No such process") << pid;
  }
  EXPECT_THAT(testing_support::ReadFile("/proc/" + std::to_string(child->Pid()) + "/status"),
              HasSubstr("TracerPid:\t0\n"));
}

TEST(Attach, LeavesTheMainThreadStoppedAndTheOthersRunning) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const proctl::DebuggedProcess& p = *t.p;
  EXPECT_TRUE(p.ProcessState.Stopped());
  EXPECT_EQ(p.ProcessState.Status & 0xff, 0x7f);
  EXPECT_EQ(p.ProcessState.Pid, p.Pid);
  EXPECT_TRUE(p.Symbols.empty());
  EXPECT_TRUE(p.BreakPoints.empty());
  EXPECT_TRUE(p.TempBreakPoints.empty());
  EXPECT_FALSE(p.FrameEntries.empty());
  ASSERT_TRUE(p.DebugLine);
  EXPECT_FALSE(p.DebugLine->Units().empty());
  EXPECT_NE(p.GoSymTable->LookupFunc("main.sleepytime"), nullptr);
  EXPECT_EQ(p.Executable->Path(), "/proc/" + std::to_string(p.Pid) + "/exe");

  // PTRACE_ATTACH's SIGSTOP would put the untraced threads in group-stop
  // ('T'); only the traced thread may be stopped, in a tracing stop ('t').
  auto states = ThreadStates(p.Pid);
  ASSERT_GT(states.size(), 1u);
  EXPECT_EQ(states[0].second, 't');
  for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i].second, 'T') << "thread " << states[i].first;
}

TEST(Registers, RefillTheOneRecord) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  auto [first, err] = t.p->Registers();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first, t.p->Regs.get());
  // The PC lies in an executable mapping of the tracee.
  bool mapped = false;
  for (const auto& line : testing_support::Lines(
           testing_support::ReadFile("/proc/" + std::to_string(t.p->Pid) + "/maps"))) {
    unsigned long long lo = 0, hi = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3 && perms[2] == 'x' && first->rip >= lo &&
        first->rip < hi) {
      mapped = true;
    }
  }
  EXPECT_TRUE(mapped) << std::hex << first->rip;

  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  ASSERT_FALSE(t.p->Break(entry).err);
  ASSERT_FALSE(t.p->Continue());
  auto [second, err2] = t.p->Registers();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->rip, entry + 1);  // read through the first reference
  auto [pc, perr] = t.p->CurrentPC();
  EXPECT_FALSE(perr);
  EXPECT_EQ(pc, entry + 1);
}

// Copies of testprog whose section of that name is renamed: the program
// still runs, but the load cannot find the section.
class MissingSection : public ::testing::TestWithParam<const char*> {};

TEST_P(MissingSection, FailsTheLoadNamingIt) {
  const std::string section = GetParam();
  char dir[] = "/tmp/vantor-proctl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string exe = std::string(dir) + "/testprog";
  auto r = testing_support::RunCommand("objcopy --rename-section " + section + "=.renamed '" +
                                       testing_support::Fixture("testprog") + "' '" + exe + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  {
    auto [child, err] = helper::startTestProcess(exe);
    ASSERT_FALSE(err) << err.Message();
    auto [p, aerr] = proctl::NewDebugProcess(child->Pid());
    EXPECT_EQ(p, nullptr);
    EXPECT_THAT(aerr.Message(), HasSubstr("could not find section " + section));
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sections, MissingSection,
                         ::testing::Values(".debug_frame", ".debug_line", ".gosymtab", ".gopclntab", ".text"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace

namespace {

TEST(WaitResult, ReadsTheStatusWord) {
  struct Case {
    int status;
    bool stopped, exited, success, signaled;
    int stopSig, termSig, exitStatus, event;
  } cases[] = {
      {0x0000, false, true, true, false, 0, 0, 0, 0},          // exit(0)
      {0x0300, false, true, false, false, 0, 0, 3, 0},         // exit(3)
      {0x0009, false, false, false, true, 0, 9, -1, 0},        // SIGKILL
      {0x0086, false, false, false, true, 0, 6, -1, 0},        // SIGABRT, core dumped
      {0x057f, true, false, false, false, 5, 0, -1, 0},        // SIGTRAP stop
      {0x0a7f, true, false, false, false, 10, 0, -1, 0},       // SIGUSR1 stop
      {0x80057f, true, false, false, false, 5, 0, -1, 0x80},   // PTRACE_EVENT_STOP (interrupt)
      {0x80137f, true, false, false, false, 19, 0, -1, 0x80},  // group-stop by SIGSTOP
  };
  for (const Case& c : cases) {
    proctl::WaitResult w;
    w.Status = c.status;
    EXPECT_EQ(w.Stopped(), c.stopped) << std::hex << c.status;
    EXPECT_EQ(w.Exited(), c.exited) << std::hex << c.status;
    EXPECT_EQ(w.Success(), c.success) << std::hex << c.status;
    EXPECT_EQ(w.Signaled(), c.signaled) << std::hex << c.status;
    EXPECT_EQ(w.Ended(), c.exited || c.signaled) << std::hex << c.status;
    EXPECT_EQ(w.StopSignal(), c.stopSig) << std::hex << c.status;
    EXPECT_EQ(w.TermSignal(), c.termSig) << std::hex << c.status;
    EXPECT_EQ(w.ExitStatus(), c.exitStatus) << std::hex << c.status;
    EXPECT_EQ(w.Event(), c.event) << std::hex << c.status;
  }
}

}  // namespace
