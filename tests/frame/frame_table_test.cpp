/*
 * Runs call frame instructions through frame::executeCIEInstructions, EstablishFrame and
 * ReturnAddressOffset and checks the CFA, the register rules and the location they leave. A query
 * first applies the CIE's initial instructions, then the FDE's own until the location passes the
 * PC. The instruction table skips that stop: it takes the context after the CIE, points its cursor
 * at a few bytes and runs them to the end. The remaining tests cover failures raised in either
 * program, an FDE with no CIE, and return address offsets with no rule behind them.
 */
#include "dwarf/frame/frame_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dwarf/frame/frame_entries.h"
#include "dwarf/frame/frame_parser.h"
#include "tests/frame/frame_bytes.h"

namespace {

using frame_test::Bytes;
using frame_test::Concat;
using frame_test::FDE;
using frame_test::kCIE;

constexpr uint64_t B = 0x401000;

// The CIE of the examples followed by one FDE; data keeps the bytes alive.
struct OneFDE {
  // Must stay declared before entries: members are initialized in declaration order, and entries
  // is parsed from these bytes and keeps views into them.
  Bytes data;
  frame::FrameDescriptionEntries entries;
  OneFDE(uint64_t range, const Bytes& instructions, const Bytes& cie = kCIE)
      : data(Concat({cie, FDE(B, range, instructions)})), entries(frame::Parse(data)) {}
  // Refers to an object held by entries, so it must not be used after this struct is gone.
  const frame::FrameDescriptionEntry& fde() const { return *entries[0]; }
};

TEST(FrameTable, CIEInitialInstructions) {
  OneFDE f(0x10, {});
  auto ctx = frame::executeCIEInstructions(f.fde().CIE);
  // The CIE's bytes 0c 07 08 define the CFA as register 7 plus 8.
  EXPECT_EQ(ctx.cfa.register_, 7u);
  EXPECT_EQ(ctx.cfa.offset, 8);
  EXPECT_EQ(ctx.cfa.rule, 0);
  auto r = ctx.regs.Get(16);
  EXPECT_EQ(r.rule, frame::OffsetRule);
  // The bytes 90 02 give register 16 the factored offset 2, multiplied by the data alignment: 2 *
  // -4 = -8.
  EXPECT_EQ(r.offset, -8);
  // initialRegs keeps the rules as the CIE left them; the restore instructions read from it.
  EXPECT_EQ(ctx.initialRegs.Get(16).offset, -8);
  EXPECT_EQ(ctx.codeAlignment, 1u);
  EXPECT_EQ(ctx.dataAlignment, -4);
}

// Rows: [B, B+0x1e) and [B+0x1e, B+0xe1) CFA rsp+8; [B+0xe1, B+0xe2) rsp+48;
// [B+0xe2, B+0x144) rsp+8; [B+0x144, B+0x150) rsp+48. The rules are those of
// the row that holds the PC; the location stops at the next row's start.
TEST(FrameTable, RowThatHoldsThePC) {
  // The advances add up to the row starts: 0x1e, + 0xc3 = 0xe1, + 1 = 0xe2, + 0x62 = 0x144, + 0xc
  // = 0x150. The operand 7e is -2 and 74 is -12, which times -4 give CFA offsets 8 and 48.
  OneFDE f(0x150, {0x5e, 0x13, 0x7e, 0x02, 0xc3, 0x13, 0x74, 0x41, 0x13, 0x7e,
                   0x02, 0x62, 0x13, 0x74, 0x4c, 0x13, 0x7e, 0x00, 0x00, 0x00});
  struct {
    uint64_t pc;
    // The return address offset is the CFA offset plus the rule for register 16, so 8 - 8 = 0 and
    // 48 - 8 = 40.
    int64_t cfaOffset, returnAddressOffset;
    uint64_t loc;
  } cases[] = {
      {B, 8, 0, B + 0x1e},           {B + 0x10, 8, 0, B + 0x1e},     {B + 0x1e, 8, 0, B + 0xe1},
      {B + 0x40, 8, 0, B + 0xe1},    {B + 0xe0, 8, 0, B + 0xe1},     {B + 0xe1, 48, 40, B + 0xe2},
      {B + 0xe2, 8, 0, B + 0x144},   {B + 0x143, 8, 0, B + 0x144},   {B + 0x144, 48, 40, B + 0x150},
      {B + 0x14f, 48, 40, B + 0x150},
      // Past the range the instructions run out and the last row holds.
      {B + 0x150, 8, 0, B + 0x150},
      // Below the range no instruction runs: the CIE's rules hold.
      {B - 1, 8, 0, B},
  };
  for (const auto& c : cases) {
    auto ctx = f.fde().EstablishFrame(c.pc);
    EXPECT_EQ(ctx.cfa.offset, c.cfaOffset) << std::hex << c.pc - B;
    // A location equal to the PC does not stop the program. At B + 0x1e the row's own CFA
    // instruction still runs, and the next advance moves the location to B + 0xe1.
    EXPECT_EQ(ctx.loc, c.loc) << std::hex << c.pc - B;
    EXPECT_EQ(ctx.address, c.pc);
    EXPECT_EQ(f.fde().ReturnAddressOffset(c.pc), c.returnAddressOffset) << std::hex << c.pc - B;
  }
}

// One advance of 0xd0 reaches the end of the range, so every PC inside it stops there. The
// instruction after it would also give CFA offset 8.
TEST(FrameTable, AdvanceBeyondTheRange) {
  OneFDE f(0xd0, {0x02, 0xd0, 0x13, 0x7e});
  for (uint64_t pc : {B, B + 0x67, B + 0xcf}) {
    auto ctx = f.fde().EstablishFrame(pc);
    EXPECT_EQ(ctx.cfa.offset, 8);
    EXPECT_EQ(ctx.loc, B + 0xd0);
    EXPECT_EQ(f.fde().ReturnAddressOffset(pc), 0);
  }
}

// Each instruction's effect, run to the end after the examples' CIE (CFA
// rsp+8, r16 at CFA-8), with location B.
TEST(FrameTable, Instructions) {
  struct Rule {
    uint64_t reg;
    uint8_t kind;
    int64_t offset = 0;
    uint64_t newreg = 0;
    Bytes expression = {};
  };
  struct CFA {
    uint64_t reg;
    int64_t offset;
    uint8_t rule = 0;
    Bytes expression = {};
  };
  // Factored operands are multiplied by -4, so offset_extended_sf with 7e gives -2 * -4 = 8, while
  // def_cfa and def_cfa_offset take theirs as they are. Multi-byte advances are little-endian: 5c
  // 01 is 0x15c. Cut short, advance_loc2 and advance_loc4 leave the location alone, but set_loc
  // makes it 0. An expression whose length exceeds the data keeps the bytes that are there. The
  // lo_user and hi_user cases put 0x13 next, which would change the CFA if it were run and not
  // skipped.
  struct Case {
    const char* name;
    Bytes instructions;
    // A case without a rule or a CFA leaves that part unchecked.
    std::optional<Rule> rule = {};
    std::optional<CFA> cfa = {};
    uint64_t loc = B;
    // The number of registers with a rule: 1 is the CIE's register 16 alone, 2 means the case
    // added another. It is compared only when rule is set.
    size_t rules = 1;
  } cases[] = {
      {"offset", {0x90, 0x02}, Rule{16, frame::OffsetRule, -8}},
      {"offset low register", {0x83, 0x04}, Rule{3, frame::OffsetRule, -16}, {}, B, 2},
      {"offset_extended", {0x05, 0x10, 0x02}, Rule{16, frame::OffsetRule, -8}},
      {"offset_extended_sf", {0x11, 0x10, 0x7e}, Rule{16, frame::OffsetRule, 8}},
      {"offset_extended wide register", {0x05, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01},
       Rule{uint64_t{1} << 32, frame::OffsetRule, -4}, {}, B, 2},
      {"advance_loc", {0x45}, {}, {}, B + 5},
      {"advance_loc1", {0x02, 0xff}, {}, {}, B + 0xff},
      {"advance_loc2", {0x03, 0x5c, 0x01}, {}, {}, B + 0x15c},
      {"advance_loc4", {0x04, 0x10, 0x00, 0x00, 0x00}, {}, {}, B + 0x10},
      {"set_loc", {0x01, 0x00, 0x20, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, {}, 0x402000},
      {"advance_loc2 short", {0x03, 0x01}, {}, {}, B},
      {"advance_loc4 short", {0x04, 0x01, 0x02, 0x03}, {}, {}, B},
      {"set_loc short", {0x01, 0x01, 0x02}, {}, {}, 0},
      {"restore to the CIE's rule", {0x90, 0x04, 0xd0}, Rule{16, frame::OffsetRule, -8}},
      {"restore_extended to the CIE's rule", {0x90, 0x04, 0x06, 0x10}, Rule{16, frame::OffsetRule, -8}},
      {"restore without a CIE rule", {0x83, 0x04, 0xc3}, Rule{3, frame::UndefinedRule}, {}, B, 2},
      {"undefined", {0x07, 0x10}, Rule{16, frame::UndefinedRule}},
      {"same_value", {0x08, 0x05}, Rule{5, frame::SameValueRule}, {}, B, 2},
      {"register", {0x09, 0x05, 0x06}, Rule{5, frame::RegisterRule, 0, 6}, {}, B, 2},
      {"expression", {0x10, 0x05, 0x02, 0x77, 0x08}, Rule{5, frame::ExpressionRule, 0, 0, {0x77, 0x08}}, {}, B, 2},
      {"val_expression", {0x16, 0x05, 0x01, 0x99}, Rule{5, frame::ValueExpressionRule, 0, 0, {0x99}}, {}, B, 2},
      {"expression longer than the data", {0x10, 0x05, 0x09, 0x77}, Rule{5, frame::ExpressionRule, 0, 0, {0x77}},
       {}, B, 2},
      {"val_offset", {0x14, 0x05, 0x02}, Rule{5, frame::ValueOffsetRule, -8}, {}, B, 2},
      {"val_offset_sf", {0x15, 0x05, 0x7e}, Rule{5, frame::ValueOffsetRule, 8}, {}, B, 2},
      {"def_cfa", {0x0c, 0x06, 0x10}, {}, CFA{6, 16}},
      {"def_cfa_register", {0x0d, 0x06}, {}, CFA{6, 8}},
      {"def_cfa_offset", {0x0e, 0x20}, {}, CFA{7, 32}},
      {"def_cfa_sf", {0x12, 0x06, 0x7e}, {}, CFA{6, 8}},
      {"def_cfa_offset_sf", {0x13, 0x74}, {}, CFA{7, 48}},
      {"def_cfa_expression", {0x0f, 0x02, 0x77, 0x08}, {}, CFA{7, 8, frame::ExpressionRule, {0x77, 0x08}}},
      {"def_cfa after an expression", {0x0f, 0x02, 0x77, 0x08, 0x0c, 0x06, 0x10}, {}, CFA{6, 16}},
      {"remember and restore", {0x0a, 0x90, 0x04, 0x0b}, Rule{16, frame::OffsetRule, -8}},
      {"restore undoes a CFA change", {0x0a, 0x13, 0x74, 0x90, 0x04, 0x0b}, Rule{16, frame::OffsetRule, -8},
       CFA{7, 8}},
      {"unbalanced restore changes nothing", {0x90, 0x04, 0x13, 0x74, 0x0b}, Rule{16, frame::OffsetRule, -16},
       CFA{7, 48}},
      {"nested states, both restored", {0x0a, 0x90, 0x04, 0x0a, 0x90, 0x06, 0x0b, 0x0b},
       Rule{16, frame::OffsetRule, -8}},
      {"nested states, inner restored", {0x0a, 0x90, 0x04, 0x0a, 0x90, 0x06, 0x0b},
       Rule{16, frame::OffsetRule, -16}},
      {"lo_user skips a byte", {0x1c, 0x13, 0x90, 0x04}, Rule{16, frame::OffsetRule, -16}, CFA{7, 8}},
      {"hi_user skips a byte", {0x3f, 0x13, 0x90, 0x04}, Rule{16, frame::OffsetRule, -16}, CFA{7, 8}},
      {"lo_user as the last byte", {0x1c}, Rule{16, frame::OffsetRule, -8}},
      {"nops", {0x00, 0x00}, Rule{16, frame::OffsetRule, -8}, CFA{7, 8}},
  };
  OneFDE f(0x10, {});
  for (const auto& c : cases) {
    // Each case needs a fresh context, or rules and remembered states of the one before would
    // carry over.
    auto ctx = frame::executeCIEInstructions(f.fde().CIE);
    // The CIE contains no advance, so the location is still 0 here; the relative advances in the
    // cases count from B.
    ctx.loc = B;
    ctx.ResetCursor(c.instructions);
    ctx.ExecuteDwarfProgram();
    EXPECT_EQ(ctx.loc, c.loc) << c.name;
    if (c.rule) {
      // Find gives null for a register with no entry, where Get gives an undefined rule. So
      // undefined, and restore without a CIE rule, must leave an explicit entry in the table.
      const frame::DWRule* r = ctx.regs.Find(c.rule->reg);
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r->rule, c.rule->kind) << c.name;
      EXPECT_EQ(r->offset, c.rule->offset) << c.name;
      EXPECT_EQ(r->newreg, c.rule->newreg) << c.name;
      EXPECT_EQ(Bytes(r->expression.begin(), r->expression.end()), c.rule->expression) << c.name;
      EXPECT_EQ(ctx.regs.size(), c.rules) << c.name;
    }
    if (c.cfa) {
      EXPECT_EQ(ctx.cfa.register_, c.cfa->reg) << c.name;
      EXPECT_EQ(ctx.cfa.offset, c.cfa->offset) << c.name;
      EXPECT_EQ(ctx.cfa.rule, c.cfa->rule) << c.name;
      // A plain CFA definition has to clear an earlier expression, so the default empty bytes are
      // compared too.
      EXPECT_EQ(Bytes(ctx.cfa.expression.begin(), ctx.cfa.expression.end()), c.cfa->expression) << c.name;
    }
  }
}

TEST(FrameTable, Failures) {
  struct {
    Bytes instructions;
    std::string failure;
  } cases[] = {
      {{0x2e}, "Encountered an unexpected DWARF CFA opcode: 0x2e"},
      {{0x17}, "Encountered an unexpected DWARF CFA opcode: 0x17"},
      {{0x3e, 0x00}, "Encountered an unexpected DWARF CFA opcode: 0x3e"},
      {{0x02}, "Could not read byte"},
      {{0x05}, "Could not parse ULEB128 value"},
      {{0x05, 0x10, 0x80}, "Could not parse ULEB128 value"},
      {{0x13}, "Could not parse SLEB128 value"},
      {{0x11, 0x10}, "Could not parse SLEB128 value"},
      {{0x0f, 0x80}, "Could not parse ULEB128 value"},
  };
  for (const auto& c : cases) {
    // In the FDE, and as the CIE's initial instructions.
    Bytes cie = Concat({kCIE, c.instructions});
    // The length must grow with the appended instructions. Otherwise the CIE would end before them
    // and their bytes would be parsed as the next record.
    cie[0] = static_cast<uint8_t>(cie.size() - 4);
    // PC B is enough for both placements: the location starts at B and does not stop the program
    // until an advance passes it, and the CIE's instructions run for any PC.
    for (const OneFDE& f : {OneFDE(0x10, c.instructions), OneFDE(0x10, {}, cie)}) {
      try {
        (void)f.fde().ReturnAddressOffset(B);
        ADD_FAILURE() << c.failure << ": no failure";
      } catch (const platform::ParseFailure& e) {
        EXPECT_EQ(std::string(e.what()), c.failure);
      }
    }
  }

  // A default context has no instructions, so the read of the opcode itself fails, with a text
  // different from that of a missing operand.
  frame::FrameContext empty;
  try {
    frame::executeDwarfInstruction(empty);
    ADD_FAILURE() << "no failure on an empty cursor";
  } catch (const platform::ParseFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read from instruction buffer");
  }
}

// The entry is built by hand because Parse rejects an FDE with no CIE before it. Both queries must
// raise the failure themselves and name the FDE's begin.
TEST(FrameTable, FDEWithoutCIE) {
  const Bytes instructions = {0x13, 0x7e};
  frame::FrameDescriptionEntry fde;
  fde.AddressRange = {0x1000, 0x10};
  // This is a view, so the local array has to outlive the queries.
  fde.Instructions = instructions;
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share the list.
  for (auto query : {+[](const frame::FrameDescriptionEntry& e) { (void)e.EstablishFrame(0x1000); },
                     +[](const frame::FrameDescriptionEntry& e) { (void)e.ReturnAddressOffset(0x1000); }}) {
    try {
      query(fde);
      ADD_FAILURE() << "no failure";
    } catch (const platform::ParseFailure& e) {
      EXPECT_EQ(std::string(e.what()), "FDE at 0x1000 has no CIE");
    }
  }
}

// Without a rule for register 16 the offset is the CFA's alone.
TEST(FrameTable, ReturnAddressOffsetWithoutARule) {
  // Length 0x0d covers the 13 bytes after it. The instructions set the CFA to register 7 plus 16
  // and give register 16 no rule.
  Bytes cie = {0x0d, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x01, 0x7c, 0x10, 0x0c, 0x07, 0x10, 0x00};
  EXPECT_EQ(OneFDE(0x10, {}, cie).fde().ReturnAddressOffset(B), 16);
  // Here the CIE does have a rule of -8, but the FDE's 07 10 makes register 16 undefined, so the
  // result is the CFA offset 8 and not 0.
  EXPECT_EQ(OneFDE(0x10, {0x07, 0x10}).fde().ReturnAddressOffset(B), 8);
}

}  // namespace
