// Software breakpoints: one INT3 byte over the first byte of an instruction.
#include <sys/ptrace.h>

#include <csignal>

#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

using platform::Error;
using platform::Result;

namespace {

std::string lineKey(const std::string& file, int64_t line) { return platform::Sprintf("%s:%d", file, line); }

}  // namespace

std::string BreakPointExistsError::Error() const {
  return platform::Sprintf("Breakpoint exists at %s:%d at %x", file, line, addr);
}

platform::Error BreakPointExistsError::AsError() const {
  return platform::Error(Error(), platform::ErrorKind::BreakPointExists,
                         std::make_shared<BreakPointExistsError>(*this));
}

Result<std::shared_ptr<BreakPoint>> DebuggedProcess::Break(uint64_t addr) {
  const platform::GoLine loc = GoSymTable ? GoSymTable->PCToLine(addr) : platform::GoLine{};
  auto [original, err] = ReadMemory(addr, 1);
  if (err) return {nullptr, err};
  // Outside every function the byte may be data, and no record could name
  // its place: refuse before writing anything.
  if (!loc.Func) return {nullptr, Error(platform::Sprintf("No function covers address %#v", addr))};
  if (original[0] == kInt3) return {nullptr, BreakPointExistsError(loc.File, loc.Line, addr).AsError()};
  if (Error werr = WriteMemory(addr, std::span<const uint8_t>(&kInt3, 1))) return {nullptr, werr};
  auto bp = std::make_shared<BreakPoint>(BreakPoint{loc.Func->Name, loc.File, loc.Line, addr, original});
  // A line holds one record; an earlier trap of the line stays in planted_,
  // where Clear finds it by address and later by line again.
  BreakPoints[lineKey(bp->File, bp->Line)] = bp;
  planted_[addr] = bp;
  return {bp, Error()};
}

Result<std::shared_ptr<BreakPoint>> DebuggedProcess::Clear(uint64_t pc) {
  std::shared_ptr<BreakPoint> bp;
  if (auto it = planted_.find(pc); it != planted_.end()) {
    bp = it->second;
  } else if (auto [found, ok] = PCtoBP(pc); ok) {
    bp = found;
  } else {
    const platform::GoLine loc = GoSymTable ? GoSymTable->PCToLine(pc) : platform::GoLine{};
    const std::string where = loc.Func ? lineKey(loc.File, loc.Line) : platform::GoHex(pc);
    return {nullptr, Error(platform::Sprintf("No breakpoint currently set for %s", where))};
  }
  if (Error err = WriteMemory(bp->Addr, bp->OriginalData)) return {nullptr, err};
  planted_.erase(bp->Addr);
  const std::string key = lineKey(bp->File, bp->Line);
  if (auto it = BreakPoints.find(key); it != BreakPoints.end() && it->second == bp) {
    BreakPoints.erase(it);
    for (const auto& [addr, other] : planted_) {
      if (other->File == bp->File && other->Line == bp->Line) {
        BreakPoints[key] = other;
        break;
      }
    }
  }
  return {bp, Error()};
}

std::pair<std::shared_ptr<BreakPoint>, bool> DebuggedProcess::PCtoBP(uint64_t pc) const {
  if (!GoSymTable) return {nullptr, false};
  const platform::GoLine loc = GoSymTable->PCToLine(pc);
  auto it = BreakPoints.find(lineKey(loc.File, loc.Line));
  if (it == BreakPoints.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<BreakPoint> DebuggedProcess::TrappedBreakPoint(uint64_t rip) const {
  auto it = planted_.find(rip - 1);
  if (it == planted_.end()) return nullptr;
  // rip - 1 may also be where a single step over a one-byte instruction
  // ended; only the kernel's report of an INT3 trap tells them apart.
  siginfo_t si{};
  if (ptrace(PTRACE_GETSIGINFO, static_cast<pid_t>(Pid), nullptr, &si) < 0) return nullptr;
  if (si.si_signo != SIGTRAP || si.si_code != SI_KERNEL) return nullptr;
  return it->second;
}

}  // namespace proctl
