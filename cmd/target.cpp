#include "cmd/target.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/interrupt.h"

namespace cli {

using platform::Error;
using platform::Result;

const char* SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  static thread_local std::string name;
  name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  return name.c_str();
}

Target::~Target() { End(); }

Error Target::SetPC(uint64_t pc) {
  auto regs = process_->Registers();
  if (regs.err) return regs.err;
  regs.value->rip = pc;
  if (ptrace(PTRACE_SETREGS, Pid(), nullptr, regs.value) < 0) {
    return Error::FromErrno("ptrace setregs", errno);
  }
  return {};
}

Result<uint64_t> Target::SP() {
  auto regs = process_->Registers();
  if (regs.err) return {0, regs.err};
  return {regs.value->rsp, {}};
}

Error Target::enterTrapAtPC() {
  auto regs = process_->Registers();
  if (regs.err) return regs.err;
  const uint64_t rip = regs.value->rip;
  if (process_->TrappedBreakPoint(rip) || !process_->PlantedBreakPoints().count(rip)) return {};
  return process_->Step();
}

Stop Target::examine(bool interrupted) {
  const proctl::WaitResult& st = process_->ProcessState;
  Stop s;
  if (st.Exited()) {
    s.kind = Stop::Kind::Exited;
    s.status = st.ExitStatus();
    return s;
  }
  if (st.Signaled()) {
    s.kind = Stop::Kind::Killed;
    s.signal = st.TermSignal();
    return s;
  }
  auto regs = process_->Registers();
  const uint64_t rip = regs.err ? 0 : regs.value->rip;
  s.pc = rip;
  if (interrupted) {
    s.kind = Stop::Kind::Interrupted;
  } else if (auto bp = process_->TrappedBreakPoint(rip)) {
    s.kind = Stop::Kind::Breakpoint;
    s.pc = bp->Addr;
    s.breakpoint = bp;
  } else if (st.StopSignal() == SIGTRAP) {
    s.kind = Stop::Kind::Step;
  } else {
    s.kind = Stop::Kind::Signal;
    s.signal = st.StopSignal();
  }
  return s;
}

template <class Op>
Result<Stop> Target::run(Op op) {
  if (!Alive()) return {{}, Error("The program is not being run.")};
  if (Error err = enterTrapAtPC()) {
    noticeEnd();
    stop_ = examine(false);
    return {stop_, err};
  }
  // Ctrl-C stops the tracee for as long as the core resumes it, however the
  // resume ends (a parse failure leaves it as an exception).
  struct Running {
    explicit Running(pid_t tid) { InterruptStopsTracee(tid); }
    ~Running() { InterruptBreaksRead(); }
  };
  Error err;
  {
    Running running(Pid());
    err = op();
  }

  const bool stopped = process_->ProcessState.Stopped();
  uint64_t rip = 0;
  int code = 0;
  if (stopped) {
    if (auto regs = process_->Registers(); !regs.err) rip = regs.value->rip;
    siginfo_t si{};
    if (ptrace(PTRACE_GETSIGINFO, Pid(), nullptr, &si) == 0 && si.si_signo == SIGTRAP) code = si.si_code;
  }
  InterruptOutcome io = CollectInterrupt(Pid(), stopped, rip, code);
  TakeInterrupt();
  if (io.ended) {
    // The Ctrl-C handler took the wait status of the program's end, so the
    // core's wait found nothing: the end is the stop.
    process_->ProcessState.Pid = Pid();
    process_->ProcessState.Status = io.endStatus;
    err = Error();
  }
  if (err) noticeEnd();
  stop_ = examine(io.stopped);
  return {stop_, err};
}

void Target::noticeEnd() {
  // A tracee that ptrace no longer finds is dying; its end is reported to
  // the wait within moments.
  for (int tries = 0; tries < 200; ++tries) {
    int st = 0;
    pid_t got = waitpid(Pid(), &st, __WALL | WNOHANG);
    if (got == Pid() && !WIFSTOPPED(st)) {
      process_->ProcessState.Pid = Pid();
      process_->ProcessState.Status = st;
      return;
    }
    errno = 0;
    ptrace(PTRACE_PEEKUSER, Pid(), nullptr, nullptr);
    if (errno != ESRCH || got < 0) return;  // still there, or not ours to wait for
    usleep(1000);
  }
}

Result<Stop> Target::Continue() {
  return run([this] { return process_->Continue(); });
}

Result<Stop> Target::StepInstruction() {
  return run([this] { return process_->Step(); });
}

Result<Stop> Target::Next() {
  return run([this] { return process_->Next(); });
}

Result<std::shared_ptr<proctl::BreakPoint>> Target::Break(uint64_t addr) {
  if (!Alive()) return {nullptr, Error("The program is not being run.")};
  return process_->Break(addr);
}

Error Target::Clear(uint64_t addr) {
  if (!Alive()) return Error("The program is not being run.");
  auto regs = process_->Registers();
  const bool standingOn = !regs.err && regs.value->rip == addr + 1 &&
                          process_->TrappedBreakPoint(regs.value->rip) != nullptr;
  auto cleared = process_->Clear(addr);
  if (cleared.err) return cleared.err;
  // The trap has run, the instruction under it not yet.
  if (standingOn) return SetPC(addr);
  return {};
}

void Target::detach() {
  // Every trap byte goes, or the program would die of the next one it meets.
  std::vector<uint64_t> planted;
  for (const auto& [addr, bp] : process_->PlantedBreakPoints()) planted.push_back(addr);
  auto regs = process_->Registers();
  uint64_t rip = regs.err ? 0 : regs.value->rip;
  bool trapped = !regs.err && process_->TrappedBreakPoint(rip) != nullptr;
  for (uint64_t addr : planted) (void)process_->Clear(addr);
  if (trapped) (void)SetPC(rip - 1);
  ptrace(PTRACE_DETACH, Pid(), nullptr, nullptr);
}

void Target::End() {
  if (ended_) return;
  ended_ = true;
  if (launched_) {
    if (!Alive()) return;  // already reaped by the wait that saw its end
    kill(Pid(), SIGKILL);
    int st;
    while (waitpid(Pid(), &st, __WALL) < 0 && errno == EINTR) {
    }
    return;
  }
  if (Alive()) detach();
}

}  // namespace cli
