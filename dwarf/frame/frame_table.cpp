/*
 * Executes DWARF call-frame instructions to find the unwinding rules for one PC. Each opcode byte
 * taken from the cursor selects a handler in a 256-entry table, and the handler reads its own
 * operands from the same cursor before it changes the location, the CFA rule or the register
 * rules. A query starts from a copy of the row the CIE's initial instructions produce, normally
 * cached in the CIE, then moves to the FDE's start address and runs the FDE's instructions. That
 * copy must come first, as it also supplies the initial rules that restores go back to.
 */
#include "dwarf/frame/frame_table.h"

#include <algorithm>
#include <memory>

#include "dwarf/frame/frame_entries.h"
#include "dwarf/util/util.h"
#include "platform/error.h"
#include "platform/format.h"

namespace frame {

const DWRule* RegisterRules::findWide(uint64_t reg) const {
  auto it = std::lower_bound(wide_.begin(), wide_.end(), reg,
                             [](const value_type& e, uint64_t r) { return e.first < r; });
  return it != wide_.end() && it->first == reg ? &it->second : nullptr;
}

// Inserting at the lower bound keeps wide_ sorted, which findWide's binary search depends on. With
// 17 and 40 stored, setting 33 stops at 40 and goes in before it. An insertion can move entries,
// so a pointer from an earlier Find must not be kept across it.
void RegisterRules::setWide(uint64_t reg, const DWRule& rule) {
  auto it = std::lower_bound(wide_.begin(), wide_.end(), reg,
                             [](const value_type& e, uint64_t r) { return e.first < r; });
  if (it != wide_.end() && it->first == reg) {
    it->second = rule;
  } else {
    wide_.insert(it, {reg, rule});
  }
}

namespace {

// One-byte operands, nearly all of them, are read here; longer ones and
// the failures are the decoders'.
uint64_t uleb(FrameContext& ctx) {
  auto rest = ctx.buf->Remaining();
  if (!rest.empty() && rest[0] < 0x80) {
    (void)ctx.buf->ReadByte();
    return rest[0];
  }
  return util::DecodeULEB128(*ctx.buf).first;
}

int64_t sleb(FrameContext& ctx) {
  auto rest = ctx.buf->Remaining();
  // 0x3f gives 63, while 0x7e has bit 6 set and gives 126 - 128 = -2.
  if (!rest.empty() && rest[0] < 0x80) {
    (void)ctx.buf->ReadByte();
    // Bit 6 is the sign of a one-byte value.
    return static_cast<int64_t>(rest[0]) - ((rest[0] & 0x40) != 0 ? 0x80 : 0);
  }
  return util::DecodeSLEB128(*ctx.buf).first;
}

// Wrapping products: malformed factors must not overflow into undefined
// behaviour.
int64_t factored(FrameContext& ctx, int64_t v) {
  // A factor of 2 with a data alignment of -8 wraps modulo 2^64 and converts back to -16, the same
  // as the signed product.
  return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(ctx.dataAlignment));
}
void advance(FrameContext& ctx, uint64_t delta) { ctx.loc += delta * ctx.codeAlignment; }

// The low six bits of the opcode that lookupFunc put back.
uint8_t operandBits(FrameContext& ctx) { return ctx.buf->ReadByte().value_or(0) & 0x3f; }

void setRule(FrameContext& ctx, uint64_t reg, uint8_t kind, int64_t offset = 0, uint64_t newreg = 0,
             std::span<const uint8_t> expr = {}) {
  ctx.regs.Set(reg, DWRule{kind, offset, newreg, expr});
}

std::span<const uint8_t> block(FrameContext& ctx) { return ctx.buf->Next(uleb(ctx)); }

// Back to the rule the CIE's initial instructions gave the register.
void restoreRule(FrameContext& ctx, uint64_t reg) {
  // The pointer refers into initialRegs, so changing regs cannot invalidate it. A register with no
  // initial rule gets an explicit zero rule, which reads as undefined.
  const DWRule* initial = ctx.initialRegs.Find(reg);
  ctx.regs.Set(reg, initial ? *initial : DWRule{});
}

void advanceloc(FrameContext& ctx) { advance(ctx, operandBits(ctx)); }

void offset(FrameContext& ctx) {
  // With a data alignment of -8 the bytes 0x86 0x02 arrive here as register 6 and factor 2, so
  // register 6 is saved at CFA - 16.
  uint64_t reg = operandBits(ctx);
  setRule(ctx, reg, OffsetRule, factored(ctx, static_cast<int64_t>(uleb(ctx))));
}

void restore(FrameContext& ctx) { restoreRule(ctx, operandBits(ctx)); }

void setloc(FrameContext& ctx) { ctx.loc = ctx.buf->ReadLE<uint64_t>(); }

void advanceloc1(FrameContext& ctx) {
  auto delta = ctx.buf->ReadByte();
  if (!delta) throw platform::ParseFailure("Could not read byte");
  advance(ctx, *delta);
}

void advanceloc2(FrameContext& ctx) { advance(ctx, ctx.buf->ReadLE<uint16_t>()); }
void advanceloc4(FrameContext& ctx) { advance(ctx, ctx.buf->ReadLE<uint32_t>()); }

void offsetextended(FrameContext& ctx) {
  // The register comes first in the stream. It is read in a statement of its own because C++ does
  // not fix the order in which function arguments are evaluated; the other handlers with two
  // operands do the same.
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, OffsetRule, factored(ctx, static_cast<int64_t>(uleb(ctx))));
}

void restoreextended(FrameContext& ctx) { restoreRule(ctx, uleb(ctx)); }
void undefined(FrameContext& ctx) { setRule(ctx, uleb(ctx), UndefinedRule); }
void samevalue(FrameContext& ctx) { setRule(ctx, uleb(ctx), SameValueRule); }

void registerrule(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, RegisterRule, 0, uleb(ctx));
}

// Pushes a copy, so the current row stays in force and later instructions change regs and cfa
// without touching the saved row.
void rememberstate(FrameContext& ctx) { ctx.prevRegs.push_back({ctx.regs, ctx.cfa}); }

// An unbalanced restore has nothing to go back to and changes nothing.
void restorestate(FrameContext& ctx) {
  if (ctx.prevRegs.empty()) return;
  // The saved rules are moved out of the entry, so it is popped only after both parts have been
  // taken. loc is left alone: the rules go back, the address does not.
  ctx.regs = std::move(ctx.prevRegs.back().regs);
  ctx.cfa = ctx.prevRegs.back().cfa;
  ctx.prevRegs.pop_back();
}

// A new register+offset rule replaces an expression rule too.
void defineCFA(FrameContext& ctx, uint64_t reg, int64_t off) {
  ctx.cfa.register_ = reg;
  ctx.cfa.offset = off;
  ctx.cfa.expression = {};
  ctx.cfa.rule = 0;
}

void defcfa(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  defineCFA(ctx, reg, static_cast<int64_t>(uleb(ctx)));
}

void defcfaregister(FrameContext& ctx) { ctx.cfa.register_ = uleb(ctx); }
void defcfaoffset(FrameContext& ctx) { ctx.cfa.offset = static_cast<int64_t>(uleb(ctx)); }

void defcfaexpression(FrameContext& ctx) {
  ctx.cfa.expression = block(ctx);
  ctx.cfa.rule = ExpressionRule;
}

void expression(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, ExpressionRule, 0, 0, block(ctx));
}

void offsetextendedsf(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, OffsetRule, factored(ctx, sleb(ctx)));
}

void defcfasf(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  defineCFA(ctx, reg, factored(ctx, sleb(ctx)));
}

void defcfaoffsetsf(FrameContext& ctx) { ctx.cfa.offset = factored(ctx, sleb(ctx)); }

void valoffset(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, ValueOffsetRule, factored(ctx, static_cast<int64_t>(uleb(ctx))));
}

void valoffsetsf(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, ValueOffsetRule, factored(ctx, sleb(ctx)));
}

void valexpression(FrameContext& ctx) {
  uint64_t reg = uleb(ctx);
  setRule(ctx, reg, ValueExpressionRule, 0, 0, block(ctx));
}

// The vendor range's bounds carry one byte we do not interpret.
void louser(FrameContext& ctx) { (void)ctx.buf->ReadByte(); }
void hiuser(FrameContext& ctx) { (void)ctx.buf->ReadByte(); }

constexpr std::array<instruction, 256> makeLookup() {
  // Value initialisation leaves every slot null, which lookupFunc reports as an unexpected opcode.
  // Slot 0x00 stays null too, because executeDwarfInstruction handles the nop before it looks
  // anything up.
  std::array<instruction, 256> t{};
  t[0x40] = advanceloc;
  t[0x80] = offset;
  t[0xc0] = restore;
  t[0x01] = setloc;
  t[0x02] = advanceloc1;
  t[0x03] = advanceloc2;
  t[0x04] = advanceloc4;
  t[0x05] = offsetextended;
  t[0x06] = restoreextended;
  t[0x07] = undefined;
  t[0x08] = samevalue;
  t[0x09] = registerrule;
  t[0x0a] = rememberstate;
  t[0x0b] = restorestate;
  t[0x0c] = defcfa;
  t[0x0d] = defcfaregister;
  t[0x0e] = defcfaoffset;
  t[0x0f] = defcfaexpression;
  t[0x10] = expression;
  t[0x11] = offsetextendedsf;
  t[0x12] = defcfasf;
  t[0x13] = defcfaoffsetsf;
  t[0x14] = valoffset;
  t[0x15] = valoffsetsf;
  t[0x16] = valexpression;
  t[0x1c] = louser;
  t[0x3f] = hiuser;
  return t;
}

}  // namespace

// Constant-initialised, so complete before any code of the program runs.
constinit const std::array<instruction, 256> fnlookup = makeLookup();

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void unexpectedOpcode(uint8_t opcode) {
  throw platform::ParseFailure(platform::Sprintf("Encountered an unexpected DWARF CFA opcode: %#v", opcode));
}

}  // namespace

instruction lookupFunc(uint8_t opcode, platform::ByteBuffer& buf) {
  uint8_t key = opcode;
  // If either top bit is set, the low six bits are an operand. For 0x8e the key is 0x80, and the
  // byte put back lets operandBits read 0x0e, register 14. Extended opcodes have both bits clear,
  // index the table with the whole byte and stay consumed.
  if ((opcode & 0xc0) != 0) {
    key = opcode & 0xc0;
    if (!buf.UnreadByte()) throw platform::ParseFailure("Could not unread byte");
  }
  instruction fn = fnlookup[key];
  if (!fn) unexpectedOpcode(opcode);
  return fn;
}

// Flattened: lookupFunc and the cursor's reads inlined, as this runs for
// every instruction of every query.
[[gnu::flatten]] void executeDwarfInstruction(FrameContext& ctx) {
  auto opcode = ctx.buf->ReadByte();
  if (!opcode) throw platform::ParseFailure("Could not read from instruction buffer");
  if (*opcode == 0x00) return;  // DW_CFA_nop
  lookupFunc(*opcode, *ctx.buf)(ctx);
}

void FrameContext::ExecuteDwarfProgram() {
  while (buf->Len() > 0) executeDwarfInstruction(*this);
}

void FrameContext::ResetCursor(std::span<const uint8_t> instructions) {
  // The cursor reads the entry's bytes in place, without copying them or
  // writing to them.
  buf.Reset(instructions);
}

// With loc at 0x1000 and address at 0x1004, an advance of 4 gives 0x1004 and the loop goes on,
// because the rules that follow it belong to that address too. The next advance with a nonzero
// delta takes loc past address and ends the loop before the rules after it are read.
[[gnu::flatten]] void FrameContext::ExecuteUntilPC(std::span<const uint8_t> instructions) {
  ResetCursor(instructions);
  while (loc <= address && buf->Len() > 0) executeDwarfInstruction(*this);
}

// Compares the instruction span by address and length, not by its bytes, so the check costs little
// on each query.
bool InitialRow::MadeFrom(const CommonInformationEntry& cie) const {
  return instructions.data() == cie.InitialInstructions.data() &&
         instructions.size() == cie.InitialInstructions.size() && codeAlignment == cie.CodeAlignmentFactor &&
         dataAlignment == cie.DataAlignmentFactor;
}

InitialRow computeInitialRow(const CommonInformationEntry& cie) {
  InitialRow row;
  row.instructions = cie.InitialInstructions;
  row.codeAlignment = cie.CodeAlignmentFactor;
  row.dataAlignment = cie.DataAlignmentFactor;
  // This context's initialRegs stay empty, so a restore among the initial instructions yields the
  // zero rule.
  FrameContext ctx;
  ctx.codeAlignment = cie.CodeAlignmentFactor;
  ctx.dataAlignment = cie.DataAlignmentFactor;
  ctx.ResetCursor(cie.InitialInstructions);
  try {
    ctx.ExecuteDwarfProgram();
  } catch (const platform::ParseFailure& f) {
    // Raised again, with the same text, by every query that starts here.
    row.failure = f.what();
    return row;
  }
  row.loc = ctx.loc;
  row.cfa = ctx.cfa;
  row.regs = std::move(ctx.regs);
  row.prevRegs = std::move(ctx.prevRegs);
  return row;
}

const InitialRow* InitialRowCache::publish(const CommonInformationEntry& cie) const {
  // Threads that race here each work a row out; the first one published is
  // kept and the others are dropped.
  auto made = std::make_unique<InitialRow>(computeInitialRow(cie));
  // On failure the exchange writes the row already published into expected, and made then frees
  // the losing one. Release ordering publishes our row complete, and acquire ordering makes the
  // winner's contents visible here.
  const InitialRow* expected = nullptr;
  if (row_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made.release();
  }
  return expected;
}

const InitialRow* InitialRowCache::Get(const CommonInformationEntry& cie) const {
  const InitialRow* row = row_.load(std::memory_order_acquire);
  if (!row) row = publish(cie);
  return row->MadeFrom(cie) ? row : nullptr;
}

namespace {

void startAt(FrameContext& ctx, const InitialRow& row, const CommonInformationEntry& cie) {
  if (row.failure) throw platform::ParseFailure(*row.failure);
  ctx.codeAlignment = cie.CodeAlignmentFactor;
  ctx.dataAlignment = cie.DataAlignmentFactor;
  ctx.loc = row.loc;
  ctx.cfa = row.cfa;
  ctx.regs = row.regs;
  ctx.initialRegs = row.regs;
  // With no saved rows on either side the vector assignment is skipped. Rows on only one side
  // still need it, to copy them in or to clear them.
  if (!row.prevRegs.empty() || !ctx.prevRegs.empty()) ctx.prevRegs = row.prevRegs;
}

// The state executeCIEInstructions leaves, from the CIE's initial row,
// except for the cursor, which the caller points where it wants.
void startAtCIE(FrameContext& ctx, const CommonInformationEntry& cie) {
  if (const InitialRow* row = cie.initialRow.Get(cie)) {
    startAt(ctx, *row, cie);
  } else {
    startAt(ctx, computeInitialRow(cie), cie);
  }
}

}  // namespace

FrameContext executeCIEInstructions(const std::shared_ptr<const CommonInformationEntry>& cie) {
  if (!cie) throw platform::ParseFailure("No CIE to execute");
  FrameContext ctx;
  startAtCIE(ctx, *cie);
  // Where running the instructions would have left the cursor: at their end.
  ctx.ResetCursor(cie->InitialInstructions.subspan(cie->InitialInstructions.size()));
  ctx.cie = cie;
  return ctx;
}

void executeDwarfProgramUntilPC(FrameContext& ctx, const FrameDescriptionEntry& fde, uint64_t pc) {
  if (!fde.CIE) {
    throw platform::ParseFailure(platform::Sprintf("FDE at %#v has no CIE", fde.AddressRange.begin));
  }
  startAtCIE(ctx, *fde.CIE);
  // Replaces the location left by the CIE's row, so it has to follow startAtCIE. If pc lies below
  // the FDE's start, ExecuteUntilPC runs nothing and the initial rules stand.
  ctx.loc = fde.AddressRange.begin;
  ctx.address = pc;
  ctx.ExecuteUntilPC(fde.Instructions);
}

FrameContext executeDwarfProgramUntilPC(const FrameDescriptionEntry& fde, uint64_t pc) {
  FrameContext ctx;
  executeDwarfProgramUntilPC(ctx, fde, pc);
  ctx.cie = fde.CIE;
  return ctx;
}

}  // namespace frame
