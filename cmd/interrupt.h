// Ctrl-C. At the prompt it abandons the line being typed; while the program
// runs it stops the program where it is and hands control back to the
// prompt, the program alive.
//
// The tracee runs in a process group of its own (or is someone else's), so
// the terminal's SIGINT reaches only us. The core's resume loop returns only
// at a trap the kernel reports (si_code > 0), at an exit, or at an error: a
// signal sent by a process would be handed to the Go program, and a
// PTRACE_INTERRUPT stop is resumed. So the handler, which runs on the thread
// that traces, makes a trap of the kernel's: it interrupts the traced thread
// (PTRACE_INTERRUPT), takes that stop itself, arms a hardware execution
// breakpoint (per thread: no other thread of the program can hit it) at the
// instruction the thread resumes at, and lets it go on. The thread traps
// before it executes anything, and the core's wait returns. Where no stop
// can be taken (the core's wait has just taken one) or the trap is not
// reached (a group-stop holds the thread), a timer (SIGALRM) tries again
// until the core's resume returns. Afterwards CollectInterrupt disarms the
// breakpoint and says whether it made the stop.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace cli {

// Installs the handler of SIGINT, and of SIGTERM and SIGHUP, which stop the
// program the same way and then end the session as quit does (so that an
// attached program is not left with trap bytes in it). Prompt mode.
void InstallInterruptHandler();

// While the core resumes the traced thread `tid`: Ctrl-C stops it, and
// interrupted system calls of ours (the core's wait) restart.
void InterruptStopsTracee(pid_t tid);

// At the prompt: the signals stay blocked but in WaitForInput, which they
// interrupt; a Ctrl-C during a command waits for the next prompt.
void InterruptBreaksRead();

// Waits until fd can be read (1), or a signal came (-1): the signals are
// let in only inside the wait, so none slips in between a check and a read.
int WaitForInput(int fd);

// Whether Ctrl-C was pressed since the last TakeInterrupt.
bool InterruptPending();
bool TakeInterrupt();
// Whether SIGTERM or SIGHUP asked us to end.
bool TerminationRequested();

struct InterruptOutcome {
  bool stopped = false;    // the tracee stands where Ctrl-C stopped it
  bool ended = false;      // the handler took the wait status of its end
  int endStatus = 0;       // that status
};

// After the resume, with the tracee stopped or gone: the interrupt's part in
// the stop, the hardware breakpoint disarmed. `rip` is the stopped rip and
// `trapCode` the stop's si_code (0 when unknown).
InterruptOutcome CollectInterrupt(pid_t tid, bool stoppedNow, uint64_t rip, int trapCode);

}  // namespace cli
