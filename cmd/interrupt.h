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
// before it executes anything, and the core's wait returns. Afterwards
// CollectInterrupt disarms the breakpoint and says whether this was the stop.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace cli {

// Installs the SIGINT handler, in prompt mode.
void InstallInterruptHandler();

// While the core resumes the traced thread `tid`: Ctrl-C stops it, and
// interrupted system calls of ours (the core's wait) restart.
void InterruptStopsTracee(pid_t tid);

// At the prompt: Ctrl-C makes the read in progress fail with EINTR.
void InterruptBreaksRead();

// Whether Ctrl-C was pressed since the last TakeInterrupt.
bool InterruptPending();
bool TakeInterrupt();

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
