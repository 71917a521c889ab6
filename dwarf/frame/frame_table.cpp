#include "dwarf/frame/frame_table.h"

#include <algorithm>
#include <memory>

#include "dwarf/frame/frame_entries.h"
#include "dwarf/util/util.h"
#include "platform/error.h"
#include "platform/format.h"

namespace frame {

const DWRule* RegisterRules::Find(uint64_t reg) const {
  auto it = std::lower_bound(rules_.begin(), rules_.end(), reg,
                             [](const value_type& e, uint64_t r) { return e.first < r; });
  return it != rules_.end() && it->first == reg ? &it->second : nullptr;
}

DWRule RegisterRules::Get(uint64_t reg) const {
  const DWRule* r = Find(reg);
  return r ? *r : DWRule{};
}

void RegisterRules::Set(uint64_t reg, const DWRule& rule) {
  auto it = std::lower_bound(rules_.begin(), rules_.end(), reg,
                             [](const value_type& e, uint64_t r) { return e.first < r; });
  if (it != rules_.end() && it->first == reg) {
    it->second = rule;
  } else {
    rules_.insert(it, {reg, rule});
  }
}

namespace {

uint64_t uleb(FrameContext& ctx) { return util::DecodeULEB128(*ctx.buf).first; }
int64_t sleb(FrameContext& ctx) { return util::DecodeSLEB128(*ctx.buf).first; }

// Wrapping products: malformed factors must not overflow into undefined
// behaviour.
int64_t factored(FrameContext& ctx, int64_t v) {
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
  const DWRule* initial = ctx.initialRegs.Find(reg);
  ctx.regs.Set(reg, initial ? *initial : DWRule{});
}

void advanceloc(FrameContext& ctx) { advance(ctx, operandBits(ctx)); }

void offset(FrameContext& ctx) {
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

void rememberstate(FrameContext& ctx) { ctx.prevRegs.push_back({ctx.regs, ctx.cfa}); }

// An unbalanced restore has nothing to go back to and changes nothing.
void restorestate(FrameContext& ctx) {
  if (ctx.prevRegs.empty()) return;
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

instruction lookupFunc(uint8_t opcode, platform::ByteBuffer& buf) {
  uint8_t key = opcode;
  if ((opcode & 0xc0) != 0) {
    key = opcode & 0xc0;
    if (!buf.UnreadByte()) throw platform::ParseFailure("Could not unread byte");
  }
  instruction fn = fnlookup[key];
  if (!fn) {
    throw platform::ParseFailure(platform::Sprintf("Encountered an unexpected DWARF CFA opcode: %#v", opcode));
  }
  return fn;
}

void executeDwarfInstruction(FrameContext& ctx) {
  auto opcode = ctx.buf->ReadByte();
  if (!opcode) throw platform::ParseFailure("Could not read from instruction buffer");
  if (*opcode == 0x00) return;  // DW_CFA_nop
  lookupFunc(*opcode, *ctx.buf)(ctx);
}

void FrameContext::ExecuteDwarfProgram() {
  while (buf->Len() > 0) executeDwarfInstruction(*this);
}

void FrameContext::ResetCursor(std::span<const uint8_t> instructions) {
  // A ByteBuffer cannot be reassigned; a new one in the same storage reads
  // the entry's bytes in place, without copying them or writing to them.
  std::destroy_at(buf.get());
  std::construct_at(buf.get(), instructions);
}

void FrameContext::ExecuteUntilPC(std::span<const uint8_t> instructions) {
  ResetCursor(instructions);
  while (loc <= address && buf->Len() > 0) executeDwarfInstruction(*this);
}

FrameContext executeCIEInstructions(const std::shared_ptr<const CommonInformationEntry>& cie) {
  if (!cie) throw platform::ParseFailure("No CIE to execute");
  FrameContext ctx;
  ctx.cie = cie;
  ctx.codeAlignment = cie->CodeAlignmentFactor;
  ctx.dataAlignment = cie->DataAlignmentFactor;
  ctx.ResetCursor(cie->InitialInstructions);
  ctx.ExecuteDwarfProgram();
  ctx.initialRegs = ctx.regs;
  return ctx;
}

FrameContext executeDwarfProgramUntilPC(const FrameDescriptionEntry& fde, uint64_t pc) {
  if (!fde.CIE) {
    throw platform::ParseFailure(platform::Sprintf("FDE at %#v has no CIE", fde.AddressRange.begin));
  }
  FrameContext ctx = executeCIEInstructions(fde.CIE);
  ctx.loc = fde.AddressRange.begin;
  ctx.address = pc;
  ctx.ExecuteUntilPC(fde.Instructions);
  return ctx;
}

}  // namespace frame
