// The large fixture as a running process for the process benchmarks:
// started with its arguments, waited for until its libraries have run (it
// writes "ready"), killed with SIGKILL and reaped when the owner goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

class RunningFixture {
 public:
  // Starts path with args; exits the benchmark with a message on failure.
  static std::unique_ptr<RunningFixture> Start(const std::string& path, const std::vector<std::string>& args);
  ~RunningFixture();
  RunningFixture(const RunningFixture&) = delete;
  RunningFixture& operator=(const RunningFixture&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  explicit RunningFixture(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace bench
