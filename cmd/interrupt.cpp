#include "cmd/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace cli {
namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t terminating = 0;
// Ctrl-C came while the core resumes: until it returns, a timer tries again.
volatile sig_atomic_t wanted = 0;
std::atomic<pid_t> runningTid{0};
std::atomic<uint64_t> armedAt{0};     // where the hardware breakpoint waits
std::atomic<bool> armed{false};
std::atomic<bool> endTaken{false};
std::atomic<int> endStatus{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// Ctrl-C, the two requests to end, and the timer of the retries.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};

constexpr long kDR0 = offsetof(struct user, u_debugreg[0]);
constexpr long kDR7 = offsetof(struct user, u_debugreg[7]);
constexpr int kTrapHardware = 4;  // TRAP_HWBKPT

// The address the stopped thread executes next. A system call that the stop
// interrupted is restarted on resume: the kernel moves rip back onto the
// two-byte syscall instruction.
uint64_t resumeAddress(const user_regs_struct& r) {
  const auto rax = static_cast<int64_t>(r.rax);
  const bool restart = rax == -512 || rax == -513 || rax == -514 || rax == -516;
  return static_cast<int64_t>(r.orig_rax) >= 0 && restart ? r.rip - 2 : r.rip;
}

bool armAt(pid_t tid, uint64_t addr) {
  if (ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(kDR0), reinterpret_cast<void*>(addr)) < 0) {
    return false;
  }
  // L0 enable, an execution breakpoint of length 1.
  if (ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(kDR7), reinterpret_cast<void*>(1L)) < 0) {
    return false;
  }
  armedAt.store(addr);
  armed.store(true);
  return true;
}

void resume(pid_t tid, int sig) {
  ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

enum class Attempt {
  Ended,        // the tracee is gone: nothing more to do
  Armed,        // the trap waits at the next instruction
  NoStop,       // no stop came (see below)
  Unsupported,  // the kernel refuses debug registers (some virtual machines)
};

// Runs inside the handler, on the tracer thread, while the core waits for
// the tracee (or just before or after its wait). Every stop taken here is
// passed on so that the core still sees the stop it waits for.
Attempt stopTracee(pid_t tid) {
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) < 0) return Attempt::NoStop;
  // The stop comes within microseconds. None comes when the signal arrived
  // just as the core's wait returned with another stop, whose status is the
  // core's now: the caller tries again once the core waits again.
  for (int polls = 0; polls < 20;) {
    int st = 0;
    pid_t got = waitpid(tid, &st, __WALL | WNOHANG);
    if (got < 0) return Attempt::Ended;
    if (got == 0) {
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
      ++polls;
      continue;
    }
    if (!WIFSTOPPED(st)) {  // it ended: keep the status for the session
      endStatus.store(st);
      endTaken.store(true);
      return Attempt::Ended;
    }
    const int sig = WSTOPSIG(st);
    const int event = (st >> 16) & 0xff;
    if (event == PTRACE_EVENT_STOP) {
      // Our interrupt, or a group-stop (someone stopped the program), which
      // the core would sit out until a SIGCONT: either way the traced thread
      // goes on just far enough to trap.
      user_regs_struct regs;
      const bool read = ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0;
      const bool ok = read && armAt(tid, resumeAddress(regs));
      resume(tid, 0);
      return ok ? Attempt::Armed : read ? Attempt::Unsupported : Attempt::NoStop;
    }
    if (event != 0) {
      resume(tid, 0);
      continue;
    }
    siginfo_t si{};
    if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) < 0) return Attempt::NoStop;
    if (sig == SIGTRAP && si.si_code > 0) {
      // A trap the core waits for happened first: make it happen again.
      user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
        if (si.si_code == SI_KERNEL) {  // an INT3: run it once more
          regs.rip -= 1;
          ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
        } else {
          armAt(tid, regs.rip);
        }
      }
      resume(tid, 0);
      return Attempt::Armed;
    }
    // The program's own signal: hand it on, as the core does, and wait for
    // the interrupt's stop, which follows.
    resume(tid, sig);
  }
  return Attempt::NoStop;
}

void retryIn(long microseconds) {
  struct itimerval t = {};
  t.it_value.tv_usec = microseconds;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void onInterrupt(int sig) {
  const int saved = errno;
  if (sig != SIGALRM) {
    interrupted = 1;
    wanted = 1;
    if (sig != SIGINT) terminating = 1;
  }
  // Until the core's resume returns (InterruptBreaksRead ends this), try
  // again: armed is not yet stopped, as a group-stop (someone's SIGSTOP) can
  // hold the thread before it reaches the trap, and a trap reached during
  // the single step that starts a Continue ends only that step.
  if (pid_t tid = runningTid.load(); tid && wanted) {
    switch (stopTracee(tid)) {
      case Attempt::Ended:
        wanted = 0;
        break;
      case Attempt::Armed:
        retryIn(50000);
        break;
      case Attempt::NoStop:
        retryIn(10000);
        break;
      case Attempt::Unsupported: {
        wanted = 0;
        static const char text[] =
            "\nvantor: cannot stop the program: the kernel refuses a hardware breakpoint\n";
        (void)!write(STDERR_FILENO, text, sizeof text - 1);
        break;
      }
    }
  }
  errno = saved;
}

sigset_t handled() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandled) sigaddset(&set, sig);
  return set;
}

void install(int flags) {
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sa.sa_mask = handled();
  sa.sa_flags = flags;
  for (int sig : kHandled) sigaction(sig, &sa, nullptr);
}

void mask(int how) {
  sigset_t set = handled();
  sigprocmask(how, &set, nullptr);
}

}  // namespace

void InstallInterruptHandler() { InterruptBreaksRead(); }

void InterruptStopsTracee(pid_t tid) {
  endTaken.store(false);
  runningTid.store(tid);
  install(SA_RESTART);
  mask(SIG_UNBLOCK);
}

void InterruptBreaksRead() {
  mask(SIG_BLOCK);
  retryIn(0);
  wanted = 0;
  runningTid.store(0);
  install(0);
}

int WaitForInput(int fd) {
  sigset_t open;
  sigprocmask(SIG_SETMASK, nullptr, &open);
  for (int sig : kHandled) sigdelset(&open, sig);
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int n = ppoll(&p, 1, nullptr, &open);
    if (n > 0) return 1;
    if (n < 0 && errno == EINTR && InterruptPending()) return -1;
    if (n < 0 && errno != EINTR) return 1;  // let the read report it
  }
}

bool InterruptPending() { return interrupted != 0; }

bool TerminationRequested() { return terminating != 0; }

bool TakeInterrupt() {
  bool was = interrupted != 0;
  interrupted = 0;
  return was;
}

InterruptOutcome CollectInterrupt(pid_t tid, bool stoppedNow, uint64_t rip, int trapCode) {
  InterruptOutcome out;
  if (endTaken.exchange(false)) {
    out.ended = true;
    out.endStatus = endStatus.load();
  }
  if (armed.exchange(false)) {
    out.stopped = stoppedNow && trapCode == kTrapHardware && rip == armedAt.load();
    if (stoppedNow) {
      ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(kDR7), nullptr);
    }
  }
  return out;
}

}  // namespace cli
