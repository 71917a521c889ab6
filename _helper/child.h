// A fixture process started by the scenarios: killed with SIGKILL and reaped
// however its owner is left, and also when the runner is interrupted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"

namespace helper {

class Child {
 public:
  // Takes a started child and a pidfd for it.
  Child(pid_t pid, int pidfd);
  ~Child();  // Kill()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // SIGKILL, then reap. Idempotent. Signalling goes through the pidfd, so a
  // child that someone else already reaped is never confused with a new
  // process that got its pid.
  void Kill();

  // Sends sig to the child (through the pidfd); error when it is gone.
  [[nodiscard]] platform::Error Signal(int sig) const;

 private:
  pid_t pid_;
  int pidfd_;
};

// Starts the executable at path (taken relative to the working directory, no
// search) with no arguments, this process's environment and working
// directory, and its standard streams on /dev/null. Returns once the child
// has executed the program: a failed exec is reported as the start error.
[[nodiscard]] platform::Result<std::unique_ptr<Child>> StartChild(const std::string& path);

// Lets a freshly started child get through its runtime's start-up: returns
// once its main thread has used 20 ms of CPU time from now on (a Go
// program's start-up takes a fraction of that), once it has ended, or after
// maxWait (a fixture that mostly sleeps never uses them).
void AwaitStartUp(pid_t pid, std::chrono::milliseconds maxWait = std::chrono::milliseconds(150));

// Makes SIGINT, SIGTERM and SIGHUP kill and reap every live child before the
// runner dies of them (only where their disposition is the default). Called
// by StartChild; safe to call again.
void InstallInterruptCleanup();

}  // namespace helper
