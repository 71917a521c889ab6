// Step and Continue: stepping off breakpoints, running to the end, a tracee
// that signals itself, and a tracee that dies under the operations.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traced.h"

namespace {

using namespace proctl_testing;
using ::testing::HasSubstr;

// Kills the child when the test has not finished in time, so that a hang
// shows as a failure.
class Watchdog {
 public:
  Watchdog(helper::Child& child, std::chrono::seconds limit)
      : thread_([this, &child, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            (void)child.Signal(SIGKILL);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

uint64_t rip(proctl::DebuggedProcess& p) {
  auto [pc, err] = p.CurrentPC();
  EXPECT_FALSE(err) << err.Message();
  return pc;
}

TEST(Step, OffABreakpointExecutesItsInstructionAndPlantsItAgain) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  auto code = Instructions(testing_support::Fixture("testprog"), entry, entry + 32);
  ASSERT_GE(code.size(), 3u);
  ASSERT_EQ(code[0], entry);
  ASSERT_FALSE(t.p->Break(entry).err);
  ASSERT_FALSE(t.p->Continue());
  ASSERT_EQ(rip(*t.p), entry + 1);

  ASSERT_FALSE(t.p->Step());
  EXPECT_EQ(rip(*t.p), code[1]);
  EXPECT_EQ(ProcMem(t.p->Pid, entry, 1), std::vector<uint8_t>{0xCC});
  ASSERT_EQ(t.p->BreakPoints.size(), 1u);
  EXPECT_EQ(t.p->BreakPoints.begin()->second->Addr, entry);
  EXPECT_EQ(t.p->PlantedBreakPoints().count(entry), 1u);

  // The line's record now lies ahead of rip, not at rip - 1: the next Step
  // executes the instruction at rip and lands on that trap without running it.
  ASSERT_EQ(t.p->GoSymTable->PCToLine(code[2]).Line, t.p->GoSymTable->PCToLine(entry).Line);
  ASSERT_FALSE(t.p->Break(code[2]).err);
  ASSERT_FALSE(t.p->Step());
  EXPECT_EQ(rip(*t.p), code[2]);
  // Continue runs that trap at once and stops just past it.
  ASSERT_FALSE(t.p->Continue());
  EXPECT_EQ(rip(*t.p), code[2] + 1);
  EXPECT_TRUE(t.p->ProcessState.Stopped());
}

TEST(Continue, RunsATraceeWithoutBreakpointsToItsEnd) {
  Traced t = Launch("continuetestprog");
  ASSERT_TRUE(t.p);
  Watchdog dog(*t.child, std::chrono::seconds(30));
  ASSERT_FALSE(t.p->Continue());
  EXPECT_TRUE(t.p->ProcessState.Exited());
  EXPECT_TRUE(t.p->ProcessState.Success());
  EXPECT_EQ(t.p->ProcessState.Pid, t.p->Pid);

  // Everything after the end fails at once and keeps the final status.
  EXPECT_THAT(t.p->Registers().err.Message(), HasSubstr("Registers(): No such process"));
  EXPECT_TRUE(t.p->Step());
  EXPECT_TRUE(t.p->Continue());
  EXPECT_TRUE(t.p->Break(Entry(*t.p, "main.sleepytime")).err);
  EXPECT_TRUE(t.p->ProcessState.Success());
  EXPECT_FALSE(dog.Fired());
}

TEST(Continue, StopsAtBreakpointsOfATraceeThatSignalsItself) {
  Traced t = Launch("signalprog");
  ASSERT_TRUE(t.p);
  Watchdog dog(*t.child, std::chrono::seconds(60));
  // main.handled runs only after a signal has reached the program's handler.
  for (const char* fn : {"main.handled", "main.sleepytime"}) {
    const uint64_t entry = Entry(*t.p, fn);
    ASSERT_FALSE(t.p->Break(entry).err) << fn;
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(t.p->Continue()) << fn << " " << i;
      ASSERT_TRUE(t.p->ProcessState.Stopped()) << fn << " " << i << " status " << t.p->ProcessState.Status;
      ASSERT_EQ(rip(*t.p), entry + 1) << fn << " " << i;
    }
    ASSERT_FALSE(t.p->Clear(entry).err);
  }
  EXPECT_FALSE(dog.Fired());
}

TEST(Step, HoldsBackTheTraceesSignalsUntilTheNextContinue) {
  Traced t = Launch("signalprog");
  ASSERT_TRUE(t.p);
  Watchdog dog(*t.child, std::chrono::seconds(60));
  const platform::GoFunc* tramp = t.p->GoSymTable->LookupFunc("runtime.sigtramp");
  ASSERT_NE(tramp, nullptr);
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(t.p->Step()) << i;
    // A signal delivered under the step would end it at the handler's
    // entry, which no instruction of the program jumps to. (The attach may
    // stop the thread inside a handler, and steps then go on through it.)
    ASSERT_NE(rip(*t.p), tramp->Entry) << "step " << i << " entered the signal handler";
  }
  // The signals held back reach the program once it runs.
  const uint64_t handled = Entry(*t.p, "main.handled");
  ASSERT_FALSE(t.p->Break(handled).err);
  ASSERT_FALSE(t.p->Continue());
  EXPECT_EQ(rip(*t.p), handled + 1);
  EXPECT_FALSE(dog.Fired());
}

// Attached while blocked in a system call (continuetestprog's locked main
// thread parks in a futex between its sleeps), the thread stands past the
// syscall instruction, which the kernel runs again on resume. The step
// completes that call and also executes the instruction at rip.
TEST(Step, OutOfABlockingSystemCallExecutesTheInstructionAtRip) {
  const std::string exe = testing_support::Fixture("continuetestprog");
  for (int attempt = 0; attempt < 20; ++attempt) {
    Traced t = Launch("continuetestprog");
    ASSERT_TRUE(t.p);
    Watchdog dog(*t.child, std::chrono::seconds(30));
    auto [regs, err] = t.p->Registers();
    ASSERT_FALSE(err) << err.Message();
    const auto rax = static_cast<int64_t>(regs->rax);
    if (static_cast<int64_t>(regs->orig_rax) < 0 || (rax != -512 && rax != -513 && rax != -514 && rax != -516)) {
      continue;  // stopped while running: try another attach
    }
    const uint64_t pc = regs->rip;
    auto code = Instructions(exe, pc - 2, pc + 16);
    ASSERT_GE(code.size(), 3u);
    ASSERT_EQ(code[0], pc - 2);
    ASSERT_EQ(code[1], pc);
    // The oracle's text of the two instructions: the syscall behind rip, and
    // at rip one that falls through to the next.
    auto dis = testing_support::RunCommand(platform::Sprintf(
        "objdump -d --no-show-raw-insn --start-address=%d --stop-address=%d '%s'", pc - 2, pc + 1, exe));
    ASSERT_THAT(dis.out, ::testing::ContainsRegex("syscall"));
    ASSERT_THAT(dis.out, ::testing::Not(::testing::ContainsRegex("\\s(j[a-z]+|call|ret)\\s")));
    ASSERT_FALSE(t.p->Step());
    EXPECT_EQ(rip(*t.p), code[2]);
    EXPECT_TRUE(t.p->ProcessState.Stopped());
    EXPECT_FALSE(dog.Fired());
    return;
  }
  FAIL() << "no attach in 20 found the main thread blocked in a system call";
}

TEST(DeadTracee, EveryOperationFails) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  ASSERT_FALSE(t.p->Break(entry).err);
  ASSERT_FALSE(t.child->Signal(SIGKILL));
  // Dead but not reaped: a zombie until the launcher's reap.
  for (int i = 0; i < 1000 && ThreadStates(t.p->Pid).size() > 0 && ThreadStates(t.p->Pid)[0].second != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct Op {
    const char* name;
    std::function<platform::Error()> run;
  } ops[] = {
      {"Registers", [&] { return t.p->Registers().err; }},
      {"CurrentPC", [&] { return t.p->CurrentPC().err; }},
      {"Break", [&] { return t.p->Break(entry + 4).err; }},
      {"Clear", [&] { return t.p->Clear(entry).err; }},
      {"Step", [&] { return t.p->Step(); }},
      {"Continue", [&] { return t.p->Continue(); }},
  };
  for (const Op& op : ops) {
    platform::Error err = op.run();
    EXPECT_TRUE(err) << op.name;
    EXPECT_THAT(err.Message(), HasSubstr("No such process")) << op.name;
  }
}

TEST(DeadTracee, KilledWhileContinuedEndsTheContinue) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const int64_t pid = t.p->Pid;
  std::thread killer([&] {
    // Kill once the thread has run for 20 samples in a row: past the single
    // step, in the run that Continue waits for.
    for (int running = 0, i = 0; running < 20 && i < 10000; ++i) {
      auto states = ThreadStates(pid);
      running = !states.empty() && states[0].second != 't' ? running + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)t.child->Signal(SIGKILL);
  });
  platform::Error err = t.p->Continue();
  killer.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(t.p->ProcessState.Signaled());
  EXPECT_EQ(t.p->ProcessState.TermSignal(), SIGKILL);
  EXPECT_THAT(t.p->Step().Message(), HasSubstr("No such process"));
}

}  // namespace

namespace {

// A SIGSTOP to the whole tracee stops every thread until a SIGCONT; Continue
// keeps the traced thread stopped with them and returns at the breakpoint
// only after the SIGCONT.
TEST(Continue, WaitsOutAGroupStop) {
  Traced t = Launch("signalprog");
  ASSERT_TRUE(t.p);
  Watchdog dog(*t.child, std::chrono::seconds(60));
  const uint64_t entry = Entry(*t.p, "main.handled");
  ASSERT_FALSE(t.p->Break(entry).err);
  ASSERT_FALSE(t.p->Continue());
  const int64_t pid = t.p->Pid;
  std::atomic<bool> allStopped{false}, continued{false};
  std::thread resumer([&] {
    for (int i = 0; i < 5000 && !allStopped; ++i) {
      auto states = ThreadStates(pid);
      bool all = states.size() > 1;
      for (auto [tid, state] : states) all = all && state == (tid == pid ? 't' : 'T');
      allStopped = all;
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    continued = true;
    (void)t.child->Signal(SIGCONT);
  });
  ASSERT_FALSE(t.child->Signal(SIGSTOP));
  platform::Error err = t.p->Continue();
  const bool returnedAfterCont = continued;
  resumer.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(allStopped);
  EXPECT_TRUE(returnedAfterCont);
  EXPECT_EQ(rip(*t.p), entry + 1);
  EXPECT_FALSE(dog.Fired());
}

}  // namespace
