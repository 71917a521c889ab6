// The fixture launcher: start errors, the child's streams, and the kill and
// reap whatever way the launcher or the whole runner is left.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traced.h"

namespace {

using namespace proctl_testing;
using platform::scenario::ScenarioAbort;
using platform::scenario::ScenarioContext;

// True when this process has no child at all, running or zombie.
bool noChildren() {
  // WNOWAIT leaves a zombie unreaped, so the check can be repeated without changing what it
  // observes, and WNOHANG keeps it from blocking on a running child. With a child of either kind
  // waitid succeeds, so failure with ECHILD means there is none; __WALL also counts children made
  // by clone.
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) < 0 && errno == ECHILD;
}

TEST(Launcher, ReportsAFailedExecAsTheStartError) {
  const std::string source = testing_support::Fixture("testprog.go");
  struct Case {
    std::string path, text;
  } cases[] = {
      {"../no/such/fixture", "fork/exec ../no/such/fixture: No such file or directory"},
      {source, "fork/exec " + source + ": Permission denied"},
      {testing_support::FixturesDir(), "fork/exec " + testing_support::FixturesDir() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    auto [child, err] = helper::startTestProcess(c.path);
    EXPECT_EQ(child, nullptr) << c.path;
    EXPECT_EQ(err.Message(), c.text);
  }
  // A failed exec must not leave the forked child behind as a zombie either.
  EXPECT_TRUE(noChildren());

  ScenarioContext ctx("missing");
  // The start fails before there is a process to hand to the body, so the helper records one
  // message on the context and aborts the scenario.
  EXPECT_THROW(helper::WithTestProcess("../no/such/fixture", ctx, [](proctl::DebuggedProcess&) {}), ScenarioAbort);
  ASSERT_EQ(ctx.Messages().size(), 1u);
  EXPECT_EQ(ctx.Messages()[0], "Starting test process: fork/exec ../no/such/fixture: No such file or directory");
}

TEST(Launcher, ChildHasExecutedWithItsStreamsOnTheNullDevice) {
  const std::string path = testing_support::Fixture("testprog");
  auto [child, err] = helper::startTestProcess(path);
  ASSERT_FALSE(err) << err.Message();
  const std::string proc = "/proc/" + std::to_string(child->Pid());
  // Checked right after the start returns: the link would still name the test binary if the child
  // had forked but not yet executed. The fixture path is made canonical because the kernel reports
  // the resolved path.
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), std::filesystem::canonical(path));
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  // Copied out first, because the Child object is destroyed by the reset, which is what ends and
  // reaps the process.
  const pid_t pid = child->Pid();
  child.reset();
  EXPECT_FALSE(Exists(pid));
  EXPECT_TRUE(noChildren());
}

TEST(Launcher, KillsAndReapsTheFixtureHoweverItIsLeft) {
  struct Case {
    const char* name;
    std::function<void(ScenarioContext&, proctl::DebuggedProcess&)> body;
  } cases[] = {
      {"return", [](ScenarioContext&, proctl::DebuggedProcess&) {}},
      {"fatal", [](ScenarioContext& ctx, proctl::DebuggedProcess&) { ctx.Fatal("made to fail"); }},
      {"non-fatal", [](ScenarioContext& ctx, proctl::DebuggedProcess&) { ctx.Errorf("made to fail"); }},
      {"exception", [](ScenarioContext&, proctl::DebuggedProcess&) { throw std::runtime_error("thrown"); }},
      {"exited", [](ScenarioContext&, proctl::DebuggedProcess& p) { (void)p.Continue(); }},
  };
  for (const Case& c : cases) {
    ScenarioContext ctx(c.name);
    int64_t pid = 0;
    // The "exited" case needs a program that Continue runs to its end, so that cleanup meets a
    // tracee that is already gone. The other cases leave testprog alive for the helper to kill.
    const char* fixture = std::string(c.name) == "exited" ? "continuetestprog" : "testprog";
    try {
      helper::WithTestProcess(testing_support::Fixture(fixture), ctx, [&](proctl::DebuggedProcess& p) {
        // Saved outside the lambda for the checks after the helper has returned or thrown; a value
        // above 0 also proves that the body was reached.
        pid = p.Pid;
        c.body(ctx, p);
      });
    } catch (const ScenarioAbort&) {
    } catch (const std::runtime_error&) {
    }
    EXPECT_GT(pid, 0) << c.name;
    EXPECT_FALSE(Exists(pid)) << c.name;
    EXPECT_TRUE(noChildren()) << c.name;
  }
}

TEST(Launcher, KillsAndReapsWhenTheAttachFails) {
  char dir[] = "/tmp/vantor-proctl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string exe = std::string(dir) + "/testprog";
  // The copy still starts without its line table, so the failure comes at the attach, when a live
  // child already exists and has to be cleaned up.
  auto r = testing_support::RunCommand("objcopy --remove-section .debug_line '" +
                                       testing_support::Fixture("testprog") + "' '" + exe + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  ScenarioContext ctx("attach");
  EXPECT_THROW(helper::WithTestProcess(exe, ctx, [](proctl::DebuggedProcess&) {}), ScenarioAbort);
  ASSERT_EQ(ctx.Messages().size(), 1u);
  EXPECT_THAT(ctx.Messages()[0], ::testing::StartsWith("NewDebugProcess(): could not find section .debug_line"));
  EXPECT_TRUE(noChildren());
  std::filesystem::remove_all(dir);
}

// proctl-scenarios interrupted while a fixture runs leaves no process: as
// the subreaper this test inherits anything it would leave, alive or zombie.
class InterruptedRunner : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRunner, LeavesNoFixtureBehind) {
  const int sig = GetParam();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // The runner cleans up only where these signals have their default
    // action, and a test started in the background of a non-interactive
    // shell inherits SIGINT ignored: give it the default and an empty mask.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // 126 and 467's 127 are ordinary exits, so a runner that never got going fails the WIFSIGNALED
    // check below.
    if (chdir(PROCTL_DIR) < 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The high count keeps the runner busy with fixtures long enough for the signal to arrive in
    // the middle of its work.
    execl(PROCTL_SCENARIOS, PROCTL_SCENARIOS, "-run", "TestContinue", "-count", "1000", nullptr);
    _exit(127);
  }
  // Wait until the runner has a fixture running.
  const std::string threads = "/proc/" + std::to_string(runner) + "/task";
  bool started = false;
  for (int i = 0; i < 10000 && !started; ++i) {
    // The kernel lists children per thread, so each task of the runner is searched, whichever
    // thread forked the fixture. The loop polls up to 10000 times with 1 ms pauses, roughly ten
    // seconds or more.
    for (const auto& task : std::filesystem::directory_iterator(threads)) {
      if (!testing_support::ReadFile(task.path().string() + "/children").empty()) started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not an ASSERT: the runner must still be signalled and reaped below even if no fixture was
  // seen.
  EXPECT_TRUE(started);
  kill(runner, sig);
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  // The runner has to die by the signal itself; catching it and exiting, even with a nonzero code,
  // does not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  // The runner is reaped by now, so any child found here is a process it left behind, handed to
  // this subreaper.
  EXPECT_TRUE(noChildren());
  // Whatever was left is ours now: end it so later tests start clean.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The list is read into a string first, so killing and reaping the pids does not disturb the
    // iteration.
    std::istringstream pids(testing_support::ReadFile(task.path().string() + "/children"));
    for (pid_t left; pids >> left;) {
      kill(left, SIGKILL);
      waitpid(left, nullptr, __WALL);
    }
  }
  // The attribute belongs to the whole process and would otherwise carry over into later tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// sigabbrev_np drops the SIG prefix, so SIGINT gives a test name ending in /INT.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunner, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
