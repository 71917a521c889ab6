// The call-frame instruction interpreter: runs a CIE's initial instructions,
// then an FDE's instructions up to a PC, and leaves the CFA rule and the
// register rules of the row that holds that PC in a FrameContext.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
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
// zero rule. The x86-64 columns 0-16 sit in a fixed table, so that the rules
// of an ordinary frame take no heap storage and copy cheaply; a larger
// register number goes to a sorted vector beside it. Iteration visits the
// rules by ascending register number.
class RegisterRules {
 public:
  using value_type = std::pair<uint64_t, DWRule>;
  static constexpr uint64_t kFixedColumns = 17;

  RegisterRules() {}
  RegisterRules(const RegisterRules& o) : present_(o.present_), wide_(o.wide_) { copyFixed(o); }
  RegisterRules(RegisterRules&& o) noexcept : present_(o.present_), wide_(std::move(o.wide_)) { copyFixed(o); }
  RegisterRules& operator=(const RegisterRules& o) {
    if (this != &o) {
      present_ = o.present_;
      copyFixed(o);
      // The usual case, no wide rules on either side, costs no call.
      if (!wide_.empty() || !o.wide_.empty()) wide_ = o.wide_;
    }
    return *this;
  }
  RegisterRules& operator=(RegisterRules&& o) noexcept {
    if (this != &o) {
      present_ = o.present_;
      copyFixed(o);
      wide_ = std::move(o.wide_);
    }
    return *this;
  }

  const DWRule* Find(uint64_t reg) const {
    if (reg < kFixedColumns) return (present_ >> reg & 1) != 0 ? &fixed_[reg].rule : nullptr;
    return findWide(reg);
  }
  DWRule Get(uint64_t reg) const {  // the zero rule when there is none
    const DWRule* r = Find(reg);
    return r ? *r : DWRule{};
  }
  bool Has(uint64_t reg) const { return Find(reg) != nullptr; }
  void Set(uint64_t reg, const DWRule& rule) {
    if (reg < kFixedColumns) {
      std::construct_at(&fixed_[reg].rule, rule);
      present_ |= uint32_t{1} << reg;
    } else {
      setWide(reg, rule);
    }
  }

  size_t size() const { return static_cast<size_t>(std::popcount(present_)) + wide_.size(); }
  bool empty() const { return present_ == 0 && wide_.empty(); }

  // Yields value_type by value: the fixed table holds no pairs to refer to.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RegisterRules::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const {
      if (fixed_ != 0) {
        const auto reg = static_cast<uint64_t>(std::countr_zero(fixed_));
        return {reg, rules_->fixed_[reg].rule};
      }
      return rules_->wide_[wide_];
    }
    const_iterator& operator++() {
      if (fixed_ != 0) {
        fixed_ &= fixed_ - 1;
      } else {
        ++wide_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return fixed_ == o.fixed_ && wide_ == o.wide_; }

   private:
    friend class RegisterRules;
    const_iterator(const RegisterRules* rules, uint32_t fixed, size_t wide)
        : rules_(rules), fixed_(fixed), wide_(wide) {}
    const RegisterRules* rules_ = nullptr;
    uint32_t fixed_ = 0;  // columns of the fixed table not yet visited
    size_t wide_ = 0;     // position in the wide rules, once the fixed ones are done
  };
  const_iterator begin() const { return {this, present_, 0}; }
  const_iterator end() const { return {this, 0, wide_.size()}; }

 private:
  // Storage left unset until a rule is written; present_ says which slots
  // hold one.
  union Slot {
    Slot() {}
    DWRule rule;
  };
  static_assert(std::is_trivially_copyable_v<DWRule> && std::is_trivially_destructible_v<DWRule>);

  void copyFixed(const RegisterRules& o) {
    for (uint32_t m = o.present_; m != 0; m &= m - 1) {
      const int reg = std::countr_zero(m);
      std::construct_at(&fixed_[reg].rule, o.fixed_[reg].rule);
    }
  }
  const DWRule* findWide(uint64_t reg) const;
  void setWide(uint64_t reg, const DWRule& rule);

  uint32_t present_ = 0;  // bit r: fixed_[r] holds the rule of register r
  Slot fixed_[kFixedColumns];
  std::vector<value_type> wide_;  // registers from kFixedColumns up, sorted
};

// The CFA rule: register + offset, or an expression once
// DW_CFA_def_cfa_expression has run (rule == ExpressionRule).
struct CurrentFrameAddress {
  uint64_t register_ = 0;  // DWARF register number ("register" is a C++ keyword)
  int64_t offset = 0;
  std::span<const uint8_t> expression;
  uint8_t rule = 0;
};

// The cursor of a FrameContext: a ByteBuffer over instruction bytes that,
// unlike a ByteBuffer, moves with its context. The moved-to cursor reads
// what the source had left to read; the interpreter never writes to a
// cursor, so no storage of its own is lost.
class InstructionCursor {
 public:
  InstructionCursor() { buf_.emplace(); }
  InstructionCursor(InstructionCursor&& o) noexcept { buf_.emplace(o.buf_->Remaining()); }
  InstructionCursor& operator=(InstructionCursor&& o) noexcept {
    const std::span<const uint8_t> rest = o.buf_->Remaining();
    buf_.emplace(rest);
    return *this;
  }

  // Points the cursor at instructions, dropping what it held.
  void Reset(std::span<const uint8_t> instructions) { buf_.emplace(instructions); }

  platform::ByteBuffer& operator*() { return *buf_; }
  const platform::ByteBuffer& operator*() const { return *buf_; }
  platform::ByteBuffer* operator->() { return &*buf_; }
  const platform::ByteBuffer* operator->() const { return &*buf_; }

 private:
  // Always engaged; the optional only lets a buffer, which cannot be
  // assigned, be rebuilt in place.
  std::optional<platform::ByteBuffer> buf_;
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
  InstructionCursor buf;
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

// What a CIE's initial instructions leave behind, the start of every query
// under the CIE's FDEs.
struct InitialRow {
  // The CIE's fields it was worked out from.
  std::span<const uint8_t> instructions;
  uint64_t codeAlignment = 0;
  int64_t dataAlignment = 0;

  // The failure the instructions raised; the state below is then unset.
  std::optional<std::string> failure;
  uint64_t loc = 0;
  CurrentFrameAddress cfa;
  RegisterRules regs;
  std::vector<FrameContext::SavedRow> prevRegs;

  bool MadeFrom(const CommonInformationEntry& cie) const;
};

// Runs the CIE's initial instructions to their end, or to the failure they
// raise, and keeps what they leave.
InitialRow computeInitialRow(const CommonInformationEntry& cie);

// A CIE's initial row, worked out on the first query that needs it and
// shared by every later one (from any thread). Each copy of a CIE works out
// its own.
class InitialRowCache {
 public:
  InitialRowCache() = default;
  InitialRowCache(const InitialRowCache&) noexcept {}
  InitialRowCache& operator=(const InitialRowCache&) noexcept {
    delete row_.exchange(nullptr);
    return *this;
  }
  ~InitialRowCache() { delete row_.load(std::memory_order_relaxed); }

  // The row of cie. Null when cie's fields have changed since the row was
  // worked out: the caller then computes one of its own.
  const InitialRow* Get(const CommonInformationEntry& cie) const;

 private:
  // Works the row out and publishes it, or the row another thread published
  // first.
  const InitialRow* publish(const CommonInformationEntry& cie) const;

  mutable std::atomic<const InitialRow*> row_{nullptr};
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

// The same into a context of the caller's (a fresh one), leaving ctx.cie
// unset: the queries that need no reference to the CIE take no count on it.
void executeDwarfProgramUntilPC(FrameContext& ctx, const FrameDescriptionEntry& fde, uint64_t pc);

// Reads one opcode and runs its handler. Raises "Could not read from
// instruction buffer" when the cursor is empty.
void executeDwarfInstruction(FrameContext& ctx);

// The handler for opcode; for the three opcodes with an operand in their
// low six bits the byte is put back on buf for the handler to read.
// Raises "Encountered an unexpected DWARF CFA opcode: %#v".
instruction lookupFunc(uint8_t opcode, platform::ByteBuffer& buf);

}  // namespace frame
