// Letting the tracee run again: one instruction, or until it stops.
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/format.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

using platform::Error;

namespace {

bool isStopSignal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

const char* requestName(int request) {
  switch (request) {
    case PTRACE_CONT: return "ptrace cont";
    case PTRACE_SINGLESTEP: return "ptrace singlestep";
    case PTRACE_LISTEN: return "ptrace listen";
  }
  return "ptrace";
}

std::string endText(const WaitResult& st) {
  if (st.Exited()) return platform::Sprintf("process %d exited with status %d", st.Pid, st.ExitStatus());
  return platform::Sprintf("process %d was killed by signal %d", st.Pid, st.TermSignal());
}

// True when the thread stopped inside a system call that the kernel restarts
// once the thread runs again (it was blocked in it, e.g. a futex wait): rip
// then lies past the syscall instruction, which runs once more first.
bool inRestartedSyscall(const RegisterSet& r) {
  const auto rax = static_cast<int64_t>(r.rax);
  const bool restart = rax == -512 || rax == -513 || rax == -514 || rax == -516;  // -ERESTART*
  return static_cast<int64_t>(r.orig_rax) >= 0 && restart;
}

}  // namespace

// Go programs signal themselves (SIGURG preemption, profiling, their own
// kill calls) and each signal stops the traced thread. Those signals belong
// to the tracee: they are handed on and the wait goes on. A single step
// holds back asynchronous ones (sent by a process, si_code <= 0) until the
// instruction has executed, then queues them again, so that the step ends
// after that instruction and not at a signal handler's entry; a fault the
// instruction raised is delivered at once, and the step ends where the
// handler starts.
Error DebuggedProcess::resume(int request) {
  const auto tid = static_cast<pid_t>(Pid);
  std::vector<int> heldBack;
  int req = request;
  int sig = 0;
  Error result;
  for (;;) {
    Error err;
    if (ptrace(static_cast<__ptrace_request>(req), tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) < 0) {
      const int e = errno;
      err = Error::FromErrno(requestName(req), e);
      // Only a SIGKILL takes the thread out of the stop we saw: it is dying,
      // and its end is ours to collect like any other end of the run.
      if (e == ESRCH && ProcessState.Stopped()) {
        if (auto [state, werr] = Process.Wait(); !werr) {
          ProcessState = state;
          if (state.Ended()) break;
        }
      }
    }
    if ((result = handleResult(err))) break;
    req = request;
    sig = 0;
    const WaitResult& st = ProcessState;
    if (!st.Stopped()) break;  // exited or killed
    const int stopSig = st.StopSignal();
    if (st.Event() == PTRACE_EVENT_STOP) {
      // A group-stop (someone stopped the whole process) lasts until a
      // SIGCONT: listen for it without running. Any other event stop is an
      // interrupt: just go on.
      if (isStopSignal(stopSig)) req = PTRACE_LISTEN;
      continue;
    }
    if (st.Event() != 0) continue;
    siginfo_t si{};
    const bool haveInfo = ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) == 0;
    if (stopSig == SIGTRAP && (!haveInfo || si.si_code > 0)) break;  // our trap or step
    if (request == PTRACE_SINGLESTEP && haveInfo && si.si_code <= 0) {
      if (std::find(heldBack.begin(), heldBack.end(), stopSig) == heldBack.end()) heldBack.push_back(stopSig);
      continue;
    }
    sig = stopSig;
  }
  if (!ProcessState.Stopped()) return result;
  for (int s : heldBack) syscall(SYS_tgkill, tid, tid, s);
  return result;
}

Error DebuggedProcess::Step() {
  auto [regs, err] = Registers();
  if (err) return err;
  std::shared_ptr<BreakPoint> bp = TrappedBreakPoint(regs->rip);
  if (bp) {
    if (auto [cleared, cerr] = Clear(bp->Addr); cerr) return cerr;
    regs->rip = bp->Addr;
    if (ptrace(PTRACE_SETREGS, static_cast<pid_t>(Pid), nullptr, regs) < 0) {
      return Error::FromErrno("ptrace setregs", errno);
    }
  }
  const bool endedBefore = ProcessState.Ended();
  const uint64_t from = regs->rip;
  const bool restarting = !bp && inRestartedSyscall(*regs);
  Error stepErr = resume(PTRACE_SINGLESTEP);
  // Stopped inside a system call, the first step only completes that call
  // and traps where it started: step again to execute the instruction at rip.
  if (!stepErr && restarting && ProcessState.Stopped()) {
    if (auto [now, nerr] = CurrentPC(); !nerr && now == from) stepErr = resume(PTRACE_SINGLESTEP);
  }
  if (!stepErr && !endedBefore && ProcessState.Ended()) stepErr = Error(endText(ProcessState));
  if (stepErr) stepErr = stepErr.Wrap("step failed: ");
  if (bp) {
    auto [replanted, berr] = Break(bp->Addr);
    if (stepErr) return stepErr;
    return berr;
  }
  return stepErr;
}

Error DebuggedProcess::Continue() {
  const bool endedBefore = ProcessState.Ended();
  Error err = Step();
  if (!endedBefore && ProcessState.Ended()) return Error();  // it ran to its end within the step
  if (err) return err;
  // The instruction just stepped may itself have been a planted trap.
  if (auto [regs, rerr] = Registers(); !rerr && TrappedBreakPoint(regs->rip)) return Error();
  return resume(PTRACE_CONT);
}

}  // namespace proctl
