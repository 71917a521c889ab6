// The large fixture running with a record attached to it and a breakpoint
// at main.tick, shared by the process benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/suite/fixture.h"
#include "proctl/proctl_linux_amd64.h"

namespace bench {

struct Attached {
  // Starts the fixture with args, attaches, plants the breakpoint.
  explicit Attached(const std::vector<std::string>& args);
  ~Attached();
  // Continues until the tracee stands just after the breakpoint's trap.
  void ContinueToBreakpoint();

  std::unique_ptr<RunningFixture> fixture;
  std::unique_ptr<proctl::DebuggedProcess> proc;
  uint64_t breakAddr = 0;
};

}  // namespace bench
