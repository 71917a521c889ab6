// The program under the debugger: the core's DebuggedProcess, how it was
// started, and the stops of its resumes told apart for people (breakpoint,
// step, Ctrl-C, exit). The resumes themselves are the core's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "proctl/proctl_linux_amd64.h"

namespace cli {

struct Stop {
  enum class Kind { Breakpoint, Step, Interrupted, Signal, Exited, Killed };
  Kind kind = Kind::Step;
  uint64_t pc = 0;  // where it stands: a breakpoint's address after its trap
  int signal = 0;   // Signal, Killed
  int status = 0;   // Exited
  std::shared_ptr<proctl::BreakPoint> breakpoint;
};

class Target {
 public:
  // Starts program (searched in PATH when it has no slash) with args,
  // stopped at the entry of main.main. launch.cpp.
  [[nodiscard]] static platform::Result<std::unique_ptr<Target>> Exec(
      const std::string& program, const std::vector<std::string>& args);
  // Attaches to a running Go program. launch.cpp.
  [[nodiscard]] static platform::Result<std::unique_ptr<Target>> Attach(int64_t pid);

  // Ends the session with the program: a program we started is killed and
  // reaped; one we attached to gets its bytes back and is detached, running.
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  proctl::DebuggedProcess& Process() { return *process_; }
  pid_t Pid() const { return static_cast<pid_t>(process_->Pid); }
  bool Launched() const { return launched_; }
  bool Alive() const { return !process_->ProcessState.Ended(); }
  const Stop& LastStop() const { return stop_; }

  // The core's Continue, Step and Next, with Ctrl-C armed; the stop they
  // ended at.
  [[nodiscard]] platform::Result<Stop> Continue();
  [[nodiscard]] platform::Result<Stop> StepInstruction();
  [[nodiscard]] platform::Result<Stop> Next();

  // Plants a user breakpoint; removes one, putting rip back on the
  // instruction when the tracee stands just after its trap.
  [[nodiscard]] platform::Result<std::shared_ptr<proctl::BreakPoint>> Break(uint64_t addr);
  [[nodiscard]] platform::Error Clear(uint64_t addr);

  [[nodiscard]] platform::Error SetPC(uint64_t pc);
  // The stack pointer of the current stop.
  [[nodiscard]] platform::Result<uint64_t> SP();

  // Kills (started) or detaches (attached) now; the destructor does the same.
  void End();

 private:
  Target(std::unique_ptr<proctl::DebuggedProcess> process, bool launched)
      : process_(std::move(process)), launched_(launched) {}

  template <class Op>
  platform::Result<Stop> run(Op op);
  // The stop as it stands now; `interrupted` when Ctrl-C made it.
  Stop examine(bool interrupted);
  // When rip is the address of a planted trap byte that has not run yet,
  // runs it, so that the core's resumes step off it as after any trap.
  platform::Error enterTrapAtPC();
  // After a failed request: when the program has ended meanwhile (killed
  // from outside while stopped), its end becomes the stop.
  void noticeEnd();
  void detach();

  std::unique_ptr<proctl::DebuggedProcess> process_;
  bool launched_ = false;
  bool ended_ = false;
  Stop stop_;
};

const char* SignalName(int sig);

}  // namespace cli
