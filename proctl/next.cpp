// Next: run to the next source line that execution reaches in the current
// function, stepping over calls, by planting temporary breakpoints at every
// place where another line can begin and continuing until one of them is
// reached in the frame the step started in.
#include <sys/ptrace.h>

#include <cerrno>
#include <set>

#include "dwarf/line/line_parser.h"
#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

using platform::Error;
using platform::Result;

namespace {

Result<uint64_t> readWord(const DebuggedProcess& p, uint64_t addr) {
  auto [bytes, err] = p.ReadMemory(addr, 8);
  if (err) return {0, err};
  if (bytes.size() != 8) return {0, Error(platform::Sprintf("short read at %#v", addr))};
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
  return {v, Error()};
}

// The return address saved at rsp + offset. A stack slot that cannot be
// read is an error: a guessed address would send the step anywhere.
Result<uint64_t> returnAddressAt(const DebuggedProcess& p, const RegisterSet& regs, int64_t offset) {
  const uint64_t slot = regs.rsp + static_cast<uint64_t>(offset);
  auto [ret, err] = readWord(p, slot);
  if (err) return {0, err.Wrap(platform::Sprintf("Could not read the return address at %#v: ", slot))};
  return {ret, Error()};
}

Error setPC(DebuggedProcess& p, uint64_t pc) {
  auto [regs, err] = p.Registers();
  if (err) return err;
  regs->rip = pc;
  if (ptrace(PTRACE_SETREGS, static_cast<pid_t>(p.Pid), nullptr, regs) < 0) {
    return Error::FromErrno("ptrace setregs", errno);
  }
  return Error();
}

// Where a frame stands. Go moves a goroutine's stack when it grows it, and
// every frame keeps its distance from the stack's top; so a frame is told by
// its goroutine and that distance, and by raw addresses only where no
// goroutine can be found.
struct FramePos {
  uint64_t g = 0;        // the goroutine it runs on; 0 when unknown
  uint64_t stackHi = 0;  // top of that goroutine's stack
  uint64_t slot = 0;     // where the frame's return address is saved
};

// The running goroutine and its stack top. Go code keeps the goroutine in
// r14, and the runtime's thread-local slot at fs:-8 holds it too; g begins
// with its stack bounds {lo, hi}, which must hold rsp.
FramePos framePos(const DebuggedProcess& p, const RegisterSet& regs, uint64_t slot) {
  FramePos pos;
  pos.slot = slot;
  auto holdsRSP = [&](uint64_t g) {
    if (!g) return false;
    auto [lo, lerr] = readWord(p, g);
    if (lerr || regs.rsp < lo) return false;
    auto [hi, herr] = readWord(p, g + 8);
    if (herr || regs.rsp >= hi) return false;
    pos.g = g;
    pos.stackHi = hi;
    return true;
  };
  if (holdsRSP(regs.r14) || !regs.fs_base) return pos;
  if (auto [g, err] = readWord(p, regs.fs_base - 8); !err) holdsRSP(g);
  return pos;
}

enum class Relation { Same, Deeper, Shallower, Elsewhere };

Relation relate(const FramePos& start, const FramePos& now) {
  if (start.g && now.g) {
    if (start.g != now.g) return Relation::Elsewhere;
    const uint64_t was = start.stackHi - start.slot, is = now.stackHi - now.slot;
    return is == was ? Relation::Same : is > was ? Relation::Deeper : Relation::Shallower;
  }
  return now.slot == start.slot ? Relation::Same : now.slot < start.slot ? Relation::Deeper : Relation::Shallower;
}

// The row that holds pc: the last row at or below it.
const line::Row* rowAt(const std::vector<line::Row>& rows, uint64_t pc) {
  const line::Row* at = nullptr;
  for (const line::Row& r : rows) {
    if (!r.EndSequence && r.Address <= pc && (!at || r.Address >= at->Address)) at = &r;
  }
  return at;
}

bool isStmtStart(const std::vector<line::Row>& rows, uint64_t pc) {
  for (const line::Row& r : rows) {
    if (!r.EndSequence && r.IsStmt && r.Line != 0 && r.Address == pc) return true;
  }
  return false;
}

// One Next. The breakpoints it plants are its own (the addresses in mine_,
// filed in TempBreakPoints); user breakpoints are never cleared or moved,
// and whichever way it ends, none of its own stays planted.
class Stepper {
 public:
  explicit Stepper(DebuggedProcess& p) : p_(p) {}
  // A parse failure raised from the tables mid-step leaves nothing planted.
  ~Stepper() {
    if (!mine_.empty()) (void)finish();
  }
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  Error Run() {
    auto [regs, err] = p_.Registers();
    if (err) return err;
    if (Error lerr = clearLeftovers(regs->rip)) return lerr;
    // Just after the trap of a planted breakpoint the line is that of the
    // breakpoint's address; anywhere else it is rip's own.
    const uint64_t pc = p_.TrappedBreakPoint(regs->rip) ? regs->rip - 1 : regs->rip;
    if (Error terr = retarget(*regs, pc)) return abandon(terr);
    for (;;) {
      const uint64_t left = standingOn_;
      if (Error cerr = p_.Continue()) return abandon(cerr);
      if (p_.ProcessState.Ended()) {
        forget();
        return Error();
      }
      // The step off the one it stood on planted that one under a new record.
      if (auto it = p_.PlantedBreakPoints().find(left); left && it != p_.PlantedBreakPoints().end()) {
        p_.TempBreakPoints[left] = it->second;
      }
      auto [now, rerr] = p_.Registers();
      if (rerr) return abandon(rerr);
      standingOn_ = 0;
      std::shared_ptr<BreakPoint> bp = p_.TrappedBreakPoint(now->rip);
      // A user's breakpoint, or a stop that is nobody's breakpoint, ends the
      // step where it happened.
      if (!bp || !mine_.count(bp->Addr)) return finish();
      const uint64_t at = bp->Addr;
      standingOn_ = at;
      auto [fde, ferr] = p_.FrameEntries.LookupFDE(at);
      if (ferr) return abandon(ferr);
      const FramePos pos = framePos(p_, *now, now->rsp + static_cast<uint64_t>(fde->ReturnAddressOffset(at)));
      switch (relate(target_.pos, pos)) {
        case Relation::Elsewhere:
        case Relation::Deeper:
          continue;
        case Relation::Same:
          if (rows_.count(at)) return finish();
          continue;  // a call of this function returning into this frame
        case Relation::Shallower: {
          // Returned to the caller. At the start of a line that is the
          // stop; in the middle of one, run on to the start of the next,
          // now in the caller's frame.
          const std::vector<line::Row> rows = p_.DebugLine->SequenceRows(at);
          if (rows.empty() || isStmtStart(rows, at)) return finish();
          if (Error terr = retarget(*now, at)) return abandon(terr);
          continue;
        }
      }
    }
  }

 private:
  struct Target {
    std::string file;
    int64_t line = 0;
    FramePos pos;
  };

  // Takes the frame that holds pc (with registers regs) as the one to step
  // in, and plants the breakpoints that step needs: every statement row of
  // its function that begins another line, and its return address.
  Error retarget(const RegisterSet& regs, uint64_t pc) {
    auto [fde, err] = p_.FrameEntries.LookupFDE(pc);
    if (err) return err;
    const int64_t offset = fde->ReturnAddressOffset(pc);
    auto [ret, rerr] = returnAddressAt(p_, regs, offset);
    if (rerr) return rerr;
    const std::vector<line::Row> rows = p_.DebugLine->SequenceRows(pc);
    const line::Row* here = rowAt(rows, pc);
    target_ = Target{here ? here->File : "", here ? here->Line : 0,
                     framePos(p_, regs, regs.rsp + static_cast<uint64_t>(offset))};
    rows_.clear();
    for (const line::Row& r : rows) {
      if (r.EndSequence || !r.IsStmt || r.Line == 0 || !fde->AddressRange.Cover(r.Address)) continue;
      if (r.Line == target_.line && r.File == target_.file) continue;
      rows_.insert(r.Address);
    }
    std::set<uint64_t> wanted = rows_;
    // A return address outside every function (the top of a goroutine) has
    // nothing to come back to.
    if (p_.GoSymTable && p_.GoSymTable->PCToFunc(ret)) wanted.insert(ret);
    for (auto it = mine_.begin(); it != mine_.end();) {
      const uint64_t addr = *it++;
      if (!wanted.count(addr)) {
        if (Error uerr = unplant(addr)) return uerr;
      }
    }
    for (uint64_t addr : wanted) {
      if (mine_.count(addr)) continue;
      auto [bp, berr] = p_.Break(addr);
      // A trap byte is there already: a user's breakpoint, which ends the
      // step wherever it is reached.
      if (berr.Kind() == platform::ErrorKind::BreakPointExists) continue;
      if (berr) return berr;
      mine_.insert(addr);
      p_.TempBreakPoints[addr] = bp;
    }
    return Error();
  }

  // Restores the byte under one of ours; when the tracee stands just after
  // its trap, puts rip back on the instruction, which has not run yet.
  Error unplant(uint64_t addr) {
    if (p_.PlantedBreakPoints().count(addr)) {
      if (auto [bp, err] = p_.Clear(addr); err) return err;
    }
    mine_.erase(addr);
    p_.TempBreakPoints.erase(addr);
    if (addr == standingOn_) {
      standingOn_ = 0;
      return setPC(p_, addr);
    }
    return Error();
  }

  // Ends the step where the tracee stands, with none of ours planted.
  Error finish() {
    Error first;
    for (auto it = mine_.begin(); it != mine_.end();) {
      const uint64_t addr = *it++;
      if (Error err = unplant(addr); err && !first) first = err;
    }
    return first;
  }

  Error abandon(Error err) {
    (void)finish();
    return err;
  }

  // The tracee is gone, and with it every trap byte.
  void forget() {
    for (uint64_t addr : mine_) p_.TempBreakPoints.erase(addr);
    mine_.clear();
  }

  // Temporary breakpoints still planted from an earlier step that ended
  // without removing them (its clean-up failed) are removed first.
  Error clearLeftovers(uint64_t rip) {
    for (const auto& [addr, bp] : p_.TempBreakPoints) {
      auto it = p_.PlantedBreakPoints().find(addr);
      if (it != p_.PlantedBreakPoints().end() && it->second == bp) mine_.insert(addr);
    }
    if (auto bp = p_.TrappedBreakPoint(rip); bp && mine_.count(bp->Addr)) standingOn_ = bp->Addr;
    p_.TempBreakPoints.clear();
    return finish();
  }

  DebuggedProcess& p_;
  Target target_;
  std::set<uint64_t> rows_;  // the candidate rows of target_'s function
  std::set<uint64_t> mine_;  // addresses where this step planted a breakpoint
  uint64_t standingOn_ = 0;  // ours that the tracee has just trapped on
};

}  // namespace

Error DebuggedProcess::Next() { return Stepper(*this).Run(); }

uint64_t DebuggedProcess::ReturnAddressFromOffset(int64_t offset) {
  auto [regs, err] = Registers();
  if (err) throw platform::ParseFailure("Could not obtain register values");
  auto [ret, rerr] = returnAddressAt(*this, *regs, offset);
  if (rerr) throw platform::ParseFailure(rerr.Message());
  return ret;
}

}  // namespace proctl
