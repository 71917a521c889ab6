/*
 * Reads frame entries to describe one call frame or to walk a chain of them. DescribeFrame renders
 * the rules an entry gives for a PC. Backtrace applies such rules repeatedly: the PC selects an
 * entry, the entry locates the return address on the stack, and that address with the CFA forms
 * the next frame.
 */
#include "cmd/frames.h"

#include <algorithm>
#include <iterator>

#include "platform/format.h"
#include "platform/gosym/go_symbol_table.h"

namespace cli {
namespace {

// DWARF register numbers of x86-64.
constexpr uint64_t kRSP = 7;
constexpr uint64_t kReturnAddress = 16;

// The index is the DWARF number, whose order differs from the instruction encoding: 1 is rdx, 2 is
// rcx. Number 17 gives "reg17".
std::string regName(uint64_t reg) {
  static const char* const names[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15",
                                      "rip"};
  if (reg < std::size(names)) return names[reg];
  return "reg" + std::to_string(reg);
}

std::string plusOffset(int64_t off) {
  return off < 0 ? std::to_string(off) : "+" + std::to_string(off);
}

}  // namespace

std::string DescribeFrame(const frame::FrameDescriptionEntry& fde, uint64_t pc) {
  frame::FrameContext ctx = fde.EstablishFrame(pc);
  const auto& range = fde.AddressRange;
  // AddressRange.end is used as a length here: begin 0x1000 and end 0x40 print as [0x1000,
  // 0x1040).
  std::string out = platform::Sprintf("FDE [%#v, %#v)\n", range.begin, range.begin + range.end);
  if (ctx.cfa.rule == frame::ExpressionRule) {
    out += "CFA = a DWARF expression\n";
  } else {
    out += "CFA = " + regName(ctx.cfa.register_) + plusOffset(ctx.cfa.offset) + "\n";
  }
  const frame::DWRule* ra = ctx.regs.Find(kReturnAddress);
  if (ra && ra->rule == frame::OffsetRule) {
    out += "return address at CFA" + plusOffset(ra->offset);
  } else {
    out += "return address: no offset rule";
  }
  out += ", offset " + std::to_string(fde.ReturnAddressOffset(pc)) + " from " +
         regName(ctx.cfa.register_) + "\n";
  return out;
}

std::vector<StackFrame> Backtrace(const proctl::DebuggedProcess& process, uint64_t pc,
                                  uint64_t sp, size_t max) {
  // Frames past these are on another stack, or are none.
  static const char* const outermost[] = {"runtime.goexit", "runtime.rt0_go", "runtime.mstart",
                                          "runtime.mcall", "runtime.morestack",
                                          "runtime.systemstack"};
  std::vector<StackFrame> frames{{pc, sp}};
  while (frames.size() < max) {
    const StackFrame& f = frames.back();
    // A caller's PC is a return address: the call that made it ends just before.
    uint64_t at = frames.size() == 1 ? f.pc : f.pc - 1;
    const platform::GoFunc* fn = process.GoSymTable->PCToFunc(at);
    // A matching function ends the walk, but its frame is already in the list and stays as the
    // last one.
    if (!fn || std::find(std::begin(outermost), std::end(outermost), fn->Name) != std::end(outermost)) {
      break;
    }
    auto fde = process.FrameEntries.FDEForPC(at);
    if (fde.err) break;
    frame::FrameContext ctx = fde.value->EstablishFrame(at);
    // The walk carries just pc and sp, so a CFA based on another register cannot be computed.
    if (ctx.cfa.rule == frame::ExpressionRule || ctx.cfa.register_ != kRSP) break;
    int64_t slot = fde.value->ReturnAddressOffset(at);
    auto bytes = process.ReadMemory(f.sp + static_cast<uint64_t>(slot), 8);
    if (bytes.err || bytes.value.size() != 8) break;
    uint64_t ret = 0;
    // The word is little-endian, so the highest byte goes in first: 0x10, 0x20 and six zero bytes
    // give 0x2010.
    for (int i = 7; i >= 0; --i) ret = ret << 8 | bytes.value[static_cast<size_t>(i)];
    if (!process.GoSymTable->PCToFunc(ret - 1)) break;
    // The caller's sp is this frame's CFA: sp 0x1000 with offset 40 gives 0x1028. push_back may
    // reallocate, so f must not be used after it.
    frames.push_back({ret, f.sp + static_cast<uint64_t>(ctx.cfa.offset)});
  }
  return frames;
}

}  // namespace cli
