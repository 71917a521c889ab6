// One traced Go process on Linux x86-64: its registers, its executable and
// the debugging information loaded from it, its breakpoints, and the
// operations that run, stop and inspect it.
//
// Every operation on one DebuggedProcess must come from the thread that
// attached (the kernel accepts ptrace requests only from the tracer thread);
// there are no locks.
#pragma once

#include <elf.h>
#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dwarf/frame/frame_entries.h"
#include "platform/elf_file.h"
#include "platform/error.h"

namespace platform {
class GoSymbolTable;
}
namespace line {
class DebugLineSection;
}

namespace proctl {

// The single-byte INT3 instruction planted by a software breakpoint.
inline constexpr uint8_t kInt3 = 0xCC;

// The tracee's general-purpose registers in the kernel's layout, as
// PTRACE_GETREGS fills it and PTRACE_SETREGS takes it.
struct RegisterSet {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  uint64_t rax, rcx, rdx, rsi, rdi, orig_rax, rip, cs, eflags, rsp, ss;
  uint64_t fs_base, gs_base, ds, es, fs, gs;
};

// The result of one wait for the tracee: the pid the wait reported, the raw
// status word and the resource usage.
struct WaitResult {
  int64_t Pid = 0;
  int Status = 0;
  struct rusage Rusage {};

  bool Stopped() const;           // a ptrace stop (low byte 0x7f)
  bool Exited() const;            // ended by exit
  bool Success() const;           // ended by exit with status 0
  bool Signaled() const;          // ended by a signal
  bool Ended() const { return Exited() || Signaled(); }
  int StopSignal() const;         // signal of a stop, 0 when not stopped
  int TermSignal() const;         // signal that ended it, 0 when none
  int ExitStatus() const;         // exit status, -1 when it did not exit
  int Event() const;              // PTRACE_EVENT_* of a stop, 0 when none
};

// The handle through which the system waits for the tracee.
struct ProcessHandle {
  int64_t Pid = 0;

  // One wait4(Pid, __WALL); error text "wait: <strerror>".
  [[nodiscard]] platform::Result<WaitResult> Wait() const;
};

struct BreakPoint {
  std::string FunctionName;
  std::string File;
  int64_t Line = 0;
  uint64_t Addr = 0;
  std::vector<uint8_t> OriginalData;  // the one byte that 0xCC replaced
};

// The error Break returns for an address that already holds a trap byte.
// Errors carrying it have kind platform::ErrorKind::BreakPointExists.
struct BreakPointExistsError : platform::ErrorDetail {
  std::string file;
  int64_t line = 0;
  uint64_t addr = 0;

  BreakPointExistsError() = default;
  BreakPointExistsError(std::string f, int64_t l, uint64_t a) : file(std::move(f)), line(l), addr(a) {}

  // "Breakpoint exists at %s:%d at %x"
  std::string Error() const;
  // This record as an error value a caller can test the kind of.
  platform::Error AsError() const;
};

struct Variable {
  std::string Name, Value, Type;
};

// Byte-exact tracee memory access through the 8-byte-aligned words that
// contain the bytes (PTRACE_PEEKDATA / PTRACE_POKEDATA): the other bytes of
// a word keep their values. Errors carry the kernel's text.
[[nodiscard]] platform::Result<std::vector<uint8_t>> ReadMemory(int64_t pid, uint64_t addr, size_t len);
[[nodiscard]] platform::Error WriteMemory(int64_t pid, uint64_t addr, std::span<const uint8_t> data);

class DebuggedProcess {
 public:
  int64_t Pid = 0;
  std::unique_ptr<RegisterSet> Regs;
  ProcessHandle Process;
  WaitResult ProcessState;
  std::unique_ptr<platform::ElfFile> Executable;
  std::vector<Elf64_Sym> Symbols;  // never filled
  std::unique_ptr<platform::GoSymbolTable> GoSymTable;
  frame::FrameDescriptionEntries FrameEntries;
  std::shared_ptr<line::DebugLineSection> DebugLine;
  std::map<std::string, std::shared_ptr<BreakPoint>> BreakPoints;      // by "file:line"
  std::map<uint64_t, std::shared_ptr<BreakPoint>> TempBreakPoints;     // by address

  explicit DebuggedProcess(int64_t pid);
  ~DebuggedProcess();
  DebuggedProcess(const DebuggedProcess&) = delete;
  DebuggedProcess& operator=(const DebuggedProcess&) = delete;

  // Loads executable, call-frame entries, line table and Go symbol table, in
  // that order; stops at the first error.
  [[nodiscard]] platform::Error LoadInformation();

  // Refills Regs in place and returns it (the same record every time).
  [[nodiscard]] platform::Result<RegisterSet*> Registers();
  [[nodiscard]] platform::Result<uint64_t> CurrentPC();

  // Plants a trap byte at addr and files it under its source line.
  [[nodiscard]] platform::Result<std::shared_ptr<BreakPoint>> Break(uint64_t addr);
  // Restores the byte of the breakpoint planted at pc, or else of the one
  // filed for pc's source line, and forgets it.
  [[nodiscard]] platform::Result<std::shared_ptr<BreakPoint>> Clear(uint64_t pc);
  // The breakpoint filed for pc's source line.
  std::pair<std::shared_ptr<BreakPoint>, bool> PCtoBP(uint64_t pc) const;

  // Executes one instruction, stepping off a breakpoint just trapped on
  // (its trap byte is planted again). Signals the tracee receives meanwhile
  // are held back for the next run, faults of the instruction delivered.
  // Stopped inside a blocking system call, the thread first completes that
  // call (which may block), then executes the instruction at rip.
  // Fails ("step failed: ...") when the tracee ends instead.
  [[nodiscard]] platform::Error Step();
  // Steps once, then runs until a trap, an exit or a signal that ends the
  // tracee, delivering the tracee's own signals on the way. Ending is no
  // error: ProcessState tells how it ended.
  [[nodiscard]] platform::Error Continue();
  // Runs to the next source line of the current function (proctl/next.cpp).
  [[nodiscard]] platform::Error Next();
  // The caller's return address saved at rsp + offset (proctl/next.cpp).
  uint64_t ReturnAddressFromOffset(int64_t offset);
  // Looks a variable up by name in the DWARF information (proctl/eval_symbol.cpp).
  [[nodiscard]] platform::Result<std::unique_ptr<Variable>> EvalSymbol(const std::string& name);

  // Tracee memory of this process, byte-exact (see ReadMemory/WriteMemory).
  [[nodiscard]] platform::Result<std::vector<uint8_t>> ReadMemory(uint64_t addr, size_t len) const;
  [[nodiscard]] platform::Error WriteMemory(uint64_t addr, std::span<const uint8_t> data) const;

  // Every trap byte this record has planted and not cleared, by address:
  // also those whose line record a later Break replaced in BreakPoints.
  const std::map<uint64_t, std::shared_ptr<BreakPoint>>& PlantedBreakPoints() const { return planted_; }

  // True when the current stop is the trap of a breakpoint this record
  // planted at rip - 1; gives that breakpoint.
  std::shared_ptr<BreakPoint> TrappedBreakPoint(uint64_t rip) const;

 private:
  platform::Error findExecutable();
  platform::Error parseDebugFrame();
  platform::Error parseDebugLine();
  platform::Error obtainGoSymbols();

  // Takes the error of a resume request; unless it failed, waits for the
  // tracee's next state change and records it in ProcessState.
  platform::Error handleResult(platform::Error err);

  // Resumes with request (PTRACE_CONT or PTRACE_SINGLESTEP) until a trap,
  // an exit or a fatal signal, delivering the tracee's own signals.
  platform::Error resume(int request);

  std::vector<uint8_t> debugFrame_;  // the bytes FrameEntries views
  std::map<uint64_t, std::shared_ptr<BreakPoint>> planted_;
};

[[nodiscard]] platform::Result<std::unique_ptr<DebuggedProcess>> NewDebugProcess(int64_t pid);

}  // namespace proctl
