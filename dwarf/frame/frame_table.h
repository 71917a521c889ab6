// The call-frame instruction interpreter: runs a CIE's initial instructions,
// then an FDE's instructions up to a PC, and leaves the CFA rule and the
// register rules of the row that holds that PC in a FrameContext.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/byte_buffer.h"

namespace frame {

struct CommonInformationEntry;
struct FrameDescriptionEntry;

// Kind codes of DWRule::rule.
enum : uint8_t {
  UndefinedRule = 0,
  SameValueRule = 1,
  OffsetRule = 2,
  ValueOffsetRule = 3,
  RegisterRule = 4,
  ExpressionRule = 5,
  ValueExpressionRule = 6,
};

// The rule for one register. Fields a kind does not use stay zero or empty.
struct DWRule {
  uint8_t rule = UndefinedRule;
  int64_t offset = 0;                    // from the CFA, already data-aligned
  uint64_t newreg = 0;                   // RegisterRule: where the value is
  std::span<const uint8_t> expression;   // the expression kinds, unevaluated
};

// Rules by DWARF register number. A register without an entry reads as the
// zero rule. Frames carry a handful of rules, so a sorted vector beats a map.
class RegisterRules {
 public:
  using value_type = std::pair<uint64_t, DWRule>;

  const DWRule* Find(uint64_t reg) const;
  DWRule Get(uint64_t reg) const;  // the zero rule when there is none
  bool Has(uint64_t reg) const { return Find(reg) != nullptr; }
  void Set(uint64_t reg, const DWRule& rule);

  size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  auto begin() const { return rules_.begin(); }
  auto end() const { return rules_.end(); }

 private:
  std::vector<value_type> rules_;  // sorted by register
};

// The CFA rule: register + offset, or an expression once
// DW_CFA_def_cfa_expression has run (rule == ExpressionRule).
struct CurrentFrameAddress {
  uint64_t register_ = 0;  // DWARF register number ("register" is a C++ keyword)
  int64_t offset = 0;
  std::span<const uint8_t> expression;
  uint8_t rule = 0;
};

// The interpreter's state for one query; it reads the entries' instruction
// bytes in place and never writes to them.
struct FrameContext {
  uint64_t loc = 0;      // code address of the current row
  uint64_t address = 0;  // the PC whose row is wanted
  CurrentFrameAddress cfa;
  RegisterRules regs;
  RegisterRules initialRegs;  // as the CIE's initial instructions left them
  // Rows saved by DW_CFA_remember_state, innermost last. The CFA rule is
  // saved with the register rules: compilers bracket an epilogue's CFA
  // change with remember/restore and expect it undone.
  struct SavedRow {
    RegisterRules regs;
    CurrentFrameAddress cfa;
  };
  std::vector<SavedRow> prevRegs;
  // Held by pointer so that a context can be moved out of the functions
  // that build it (a ByteBuffer cannot be moved).
  std::unique_ptr<platform::ByteBuffer> buf = std::make_unique<platform::ByteBuffer>();
  std::shared_ptr<const CommonInformationEntry> cie;
  uint64_t codeAlignment = 0;
  int64_t dataAlignment = 0;

  // Points the cursor at instructions, dropping what it held.
  void ResetCursor(std::span<const uint8_t> instructions);

  // Executes instructions until the cursor is empty, whatever loc is.
  void ExecuteDwarfProgram();

  // Points the cursor at instructions and executes them while the row's
  // location is at or below address: the advance that moves loc past
  // address is the last instruction run, so the rules are those of the row
  // that holds address.
  void ExecuteUntilPC(std::span<const uint8_t> instructions);
};

// A handler: reads its own operands from ctx.buf and updates ctx.
using instruction = void (*)(FrameContext& ctx);

// Handlers by opcode key (the whole byte for the extended opcodes, the top
// two bits for advance_loc, offset and restore); null where DWARF 3 defines
// no instruction. A constant table, complete before any query runs.
extern const std::array<instruction, 256> fnlookup;

// Runs the CIE's initial instructions and records the initial rules.
FrameContext executeCIEInstructions(const std::shared_ptr<const CommonInformationEntry>& cie);

// The rules in force at pc under fde. Raises a ParseFailure when the entry
// has no CIE.
FrameContext executeDwarfProgramUntilPC(const FrameDescriptionEntry& fde, uint64_t pc);

// Reads one opcode and runs its handler. Raises "Could not read from
// instruction buffer" when the cursor is empty.
void executeDwarfInstruction(FrameContext& ctx);

// The handler for opcode; for the three opcodes with an operand in their
// low six bits the byte is put back on buf for the handler to read.
// Raises "Encountered an unexpected DWARF CFA opcode: %#v".
instruction lookupFunc(uint8_t opcode, platform::ByteBuffer& buf);

}  // namespace frame
