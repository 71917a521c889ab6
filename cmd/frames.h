// Call frames for people: the CFA rule and return-address slot of a PC, and
// the chain of callers of a stopped process, both from the frame entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dwarf/frame/frame_entries.h"
#include "proctl/proctl_linux_amd64.h"

namespace cli {

// "function [begin, end)\nCFA = rsp+40\nreturn address at CFA-8 = rsp+32\n"
std::string DescribeFrame(const frame::FrameDescriptionEntry& fde, uint64_t pc);

struct StackFrame {
  uint64_t pc = 0;  // the frame's PC; a caller's is its return address
  uint64_t sp = 0;
};

// The frames from the innermost (pc, sp) outwards, as far as the frame
// entries and the stack can be read, at most `max`.
std::vector<StackFrame> Backtrace(const proctl::DebuggedProcess& process, uint64_t pc,
                                  uint64_t sp, size_t max);

}  // namespace cli
