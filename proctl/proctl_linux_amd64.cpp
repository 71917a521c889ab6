// Attaching, loading the debugging information, registers and waits.
#include "proctl/proctl_linux_amd64.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "dwarf/frame/frame_parser.h"
#include "dwarf/line/line_parser.h"
#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"
#include "platform/gosym/load.h"

namespace proctl {

using platform::Error;
using platform::Result;

static_assert(sizeof(RegisterSet) == sizeof(user_regs_struct));
static_assert(offsetof(RegisterSet, rip) == offsetof(user_regs_struct, rip));
static_assert(offsetof(RegisterSet, rsp) == offsetof(user_regs_struct, rsp));
static_assert(offsetof(RegisterSet, gs) == offsetof(user_regs_struct, gs));

bool WaitResult::Stopped() const { return WIFSTOPPED(Status); }
bool WaitResult::Exited() const { return WIFEXITED(Status); }
bool WaitResult::Success() const { return Exited() && WEXITSTATUS(Status) == 0; }
bool WaitResult::Signaled() const { return WIFSIGNALED(Status); }
int WaitResult::StopSignal() const { return Stopped() ? WSTOPSIG(Status) : 0; }
int WaitResult::TermSignal() const { return Signaled() ? WTERMSIG(Status) : 0; }
int WaitResult::ExitStatus() const { return Exited() ? WEXITSTATUS(Status) : -1; }
int WaitResult::Event() const { return Stopped() ? (Status >> 16) & 0xff : 0; }

Result<WaitResult> ProcessHandle::Wait() const {
  WaitResult r;
  for (;;) {
    // __WALL: the tracee need not be our child, nor its main thread a
    // plain child.
    pid_t got = wait4(static_cast<pid_t>(Pid), &r.Status, __WALL, &r.Rusage);
    if (got >= 0) {
      r.Pid = got;
      return {r, Error()};
    }
    if (errno != EINTR) return {WaitResult{}, Error::FromErrno("wait", errno)};
  }
}

DebuggedProcess::DebuggedProcess(int64_t pid)
    : Pid(pid), Regs(std::make_unique<RegisterSet>()), Process{pid} {}

DebuggedProcess::~DebuggedProcess() = default;

Result<std::unique_ptr<DebuggedProcess>> NewDebugProcess(int64_t pid) {
  // pid_t is 32 bits: a wider value must not wrap onto another process.
  if (pid <= 0 || pid > INT_MAX) return {nullptr, Error::FromErrno("attach", ESRCH)};
  const auto tid = static_cast<pid_t>(pid);
  // PTRACE_ATTACH would send a process-wide SIGSTOP that an untraced thread
  // may take, leaving the other threads in group-stop while the traced one
  // waits for them. SEIZE + INTERRUPT stops only the thread we trace.
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) < 0) return {nullptr, Error::FromErrno("attach", errno)};
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) < 0) {
    return {nullptr, Error::FromErrno("attach", errno)};
  }
  auto p = std::make_unique<DebuggedProcess>(pid);
  for (;;) {
    auto [state, err] = p->Process.Wait();
    if (err) return {nullptr, err};
    p->ProcessState = state;
    if (!state.Stopped() || state.Event() != 0) break;
    // A signal dequeued just before the interrupt took effect stops the
    // thread first. Resuming that stop with 0 would discard the signal:
    // queue it again and go on to the interrupt's stop, which comes before
    // the thread takes any signal.
    syscall(SYS_tgkill, tid, tid, state.StopSignal());
    if (ptrace(PTRACE_CONT, tid, nullptr, nullptr) < 0) return {nullptr, Error::FromErrno("attach", errno)};
  }
  if (Error lerr = p->LoadInformation()) return {nullptr, lerr};
  return {std::move(p), Error()};
}

Error DebuggedProcess::LoadInformation() {
  if (Error err = findExecutable()) return err;
  if (Error err = parseDebugFrame()) return err;
  if (Error err = parseDebugLine()) return err;
  return obtainGoSymbols();
}

Error DebuggedProcess::findExecutable() {
  auto [exe, err] = platform::ElfFile::Open(platform::Sprintf("/proc/%d/exe", Pid));
  if (err) return err;
  Executable = std::move(exe);
  return Error();
}

Error DebuggedProcess::parseDebugFrame() {
  auto [data, err] = Executable->SectionData(".debug_frame");
  if (err) return err;
  debugFrame_ = std::move(data);
  FrameEntries = frame::Parse(debugFrame_);
  return Error();
}

Error DebuggedProcess::parseDebugLine() {
  auto [data, err] = Executable->SectionData(".debug_line");
  if (err) return err;
  DebugLine = line::DebugLineSection::ParseAll(std::move(data));
  return Error();
}

Error DebuggedProcess::obtainGoSymbols() {
  auto [table, err] = platform::LoadGoSymbolTable(*Executable);
  if (err) return err;
  GoSymTable = std::move(table);
  return Error();
}

Result<RegisterSet*> DebuggedProcess::Registers() {
  if (ptrace(PTRACE_GETREGS, static_cast<pid_t>(Pid), nullptr, Regs.get()) < 0) {
    return {nullptr, Error(platform::Join("Registers():", std::strerror(errno)))};
  }
  return {Regs.get(), Error()};
}

Result<uint64_t> DebuggedProcess::CurrentPC() {
  auto [regs, err] = Registers();
  if (err) return {0, err};
  return {regs->rip, Error()};
}

Error DebuggedProcess::handleResult(Error err) {
  if (err) return err;
  auto [state, werr] = Process.Wait();
  if (werr) return werr;
  ProcessState = state;
  return Error();
}

}  // namespace proctl
