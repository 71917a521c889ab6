// The line-number state machine and the location queries. Built twice: with
// VANTOR_LINE_RISING_ONLY against the line-scenarios form, without it
// against the form proctl links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dwarf/line/line_parser.h"
#include "dwarf/line/state_machine.h"
#include "platform/error.h"
#include "tests/line/unit_builder.h"

namespace {

using namespace linetest;
using line::DebugLineSection;
using line::Location;
using line::Parse;
using line::StateMachine;

#ifdef VANTOR_LINE_RISING_ONLY
constexpr bool kRisingOnly = true;
#else
constexpr bool kRisingOnly = false;
#endif

std::shared_ptr<line::DebugLineInfo> unit(const Bytes& program, uint8_t minInst = 1, uint8_t opcodeBase = 10) {
  UnitSpec s;
  s.minInst = minInst;
  s.opcodeBase = opcodeBase;
  s.stdOpLengths.resize(static_cast<uint8_t>(opcodeBase - 1), 0);
  for (size_t i = 0; i < s.stdOpLengths.size() && i < 9; ++i) s.stdOpLengths[i] = Bytes{0, 1, 1, 1, 1, 0, 0, 0, 1}[i];
  s.dirs = {"/src"};
  s.files = {{"a.go", 1}, {"/abs/b.go"}};
  s.program = program;
  return Parse(BuildUnit(s));
}

// The machine after each opcode of a program.
struct Step {
  int64_t line;
  uint64_t address;
  int64_t delta;
  bool standard;
};

std::vector<Step> run(const line::DebugLineInfo& dbl) {
  StateMachine sm(&dbl);
  platform::ByteBuffer buf(dbl.Instructions);
  std::vector<Step> out;
  while (line::step(sm, buf)) out.push_back({sm.Line, sm.Address, sm.LastDelta, sm.LastWasStandard});
  return out;
}

std::string failureOf(const line::DebugLineInfo& dbl) {
  try {
    (void)run(dbl);
  } catch (const platform::ParseFailure& e) {
    return e.what();
  }
  return "";
}

TEST(LINE_SUITE(LineStateMachine), ArithmeticOfTheOpcodes) {
  struct Case {
    std::string what;
    Bytes program;
    uint8_t minInst;
    int64_t line;
    uint64_t address;
  } cases[] = {
      {"special 10 (adjusted 0)", {10}, 1, 0, 0},
      {"special 13 (adjusted 3)", {13}, 1, 3, 0},
      {"special 14 (adjusted 4)", {14}, 1, 0, 1},
      {"special 255 (adjusted 245)", {255}, 1, 1, 61},
      {"const_add_pc", {8}, 1, 1, 61},
      {"special 14, min_inst 4", {14}, 4, 0, 4},
      {"advance_pc 3, min_inst 4", {2, 3}, 4, 1, 12},
      {"fixed_advance_pc 3, min_inst 4 (not scaled)", {9, 3, 0}, 4, 1, 3},
      {"fixed_advance_pc cut short reads 0", {9, 3}, 1, 1, 0},
      {"set_address cut short reads 0", {0, 9, 2, 1, 2}, 1, 1, 0},
      {"advance_line -3 from 1 is not clamped", {3, 0x7d}, 1, -2, 0},
  };
  for (const auto& c : cases) {
    auto dbl = unit(c.program, c.minInst);
    auto steps = run(*dbl);
    ASSERT_FALSE(steps.empty()) << c.what;
    EXPECT_EQ(steps.back().line, c.line) << c.what;
    EXPECT_EQ(steps.back().address, c.address) << c.what;
  }
}

// The example program's registers after each opcode.
TEST(LINE_SUITE(LineStateMachine), RegistersAfterEachOpcode) {
  auto dbl = unit(ExampleProgram());
  const std::vector<std::tuple<int64_t, uint64_t, int64_t, bool>> want = {
      {1, 0x40, 0, false},  {10, 0x40, 9, true},  {10, 0x40, 9, true},   {11, 0x44, 1, false},
      {12, 0x47, 1, false}, {12, 0x4c, 1, true},  {10, 0x4c, -2, true},  {10, 0x4c, -2, true},
      {12, 0x52, 2, false}, {12, 0x54, 2, true},  {12, 0x54, 2, false},
  };
  auto steps = run(*dbl);
  ASSERT_EQ(steps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto [l, a, d, st] = want[i];
    EXPECT_EQ(steps[i].line, l) << "opcode " << i + 1;
    EXPECT_EQ(steps[i].address, a) << "opcode " << i + 1;
    EXPECT_EQ(steps[i].delta, d) << "opcode " << i + 1;
    EXPECT_EQ(steps[i].standard, st) << "opcode " << i + 1;
  }
  auto rows = dbl->Rows();
  std::vector<std::pair<uint64_t, int64_t>> got;
  for (const auto& r : rows) got.emplace_back(r.Address, r.Line);
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair{0x40ul, 10l}, std::pair{0x44ul, 11l}, std::pair{0x47ul, 12l},
                                          std::pair{0x4cul, 10l}, std::pair{0x52ul, 12l}, std::pair{0x54ul, 12l}));
  EXPECT_TRUE(rows.back().EndSequence);
  EXPECT_TRUE(rows.front().IsStmt);  // default_is_stmt
}

TEST(LINE_SUITE(LineStateMachine), RegistersOfFilesStatementsAndSequences) {
  Bytes program = Cat({SetAddress(0x100), AdvanceLine(4), {0x06, 0x01},  // negate_stmt, copy
                       SetFile(2), {0x01}, {0x00, 0x09, 0x03}, Str("x.go"), {0, 0, 0},  // define_file
                       EndSequence(), {0x01}});
  auto dbl = unit(program);
  auto rows = dbl->Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].File, "/src/a.go");  // file 1, joined to its directory
  EXPECT_FALSE(rows[0].IsStmt);
  EXPECT_EQ(rows[1].File, "/abs/b.go");
  EXPECT_EQ(dbl->FileNames.size(), 2u);  // define_file adds nothing
  EXPECT_TRUE(rows[2].EndSequence);
  EXPECT_EQ(rows[2].Line, 5);
  EXPECT_EQ(rows[2].Address, 0x100u);
  // After end_sequence every register starts over.
  EXPECT_EQ(rows[3].Line, 1);
  EXPECT_EQ(rows[3].Address, 0u);
  EXPECT_EQ(rows[3].File, "/src/a.go");
  EXPECT_TRUE(rows[3].IsStmt);
  EXPECT_FALSE(rows[3].EndSequence);
}

// Opcodes of later versions have handlers; unknown ones are skipped by the
// rules of DWARF (operand counts of the header, extended lengths).
TEST(LINE_SUITE(LineStateMachine), OpcodesBeyondTheFirstVersions) {
  struct Case {
    std::string what;
    uint8_t opcodeBase;
    Bytes program;
    int64_t line;
    uint64_t address;
  } cases[] = {
      {"byte 10 is special at opcode base 10", 10, {10}, 0, 0},
      {"byte 10 is prologue_end at opcode base 13", 13, {10, 0x01}, 1, 0},
      {"epilogue_begin, set_isa 5", 13, {11, 12, 5, 0x01}, 1, 0},
      {"unknown standard opcode 13 skips its 2 operands", 15, {13, 0x81, 0x01, 0x7f, 0x03, 0x02}, 3, 0},
      {"set_discriminator is skipped by its length", 10, {0x00, 0x02, 0x04, 0x07, 0x03, 0x02}, 3, 0},
      {"vendor extended opcode is skipped by its length", 10, {0x00, 0x05, 0x80, 0x03, 0x02, 0x03, 0x02, 0x03, 0x02},
       3, 0},
  };
  for (const auto& c : cases) {
    UnitSpec s;
    s.opcodeBase = c.opcodeBase;
    s.stdOpLengths = Bytes(static_cast<uint8_t>(c.opcodeBase - 1), 0);
    Bytes known = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 2, 0};
    for (size_t i = 0; i < s.stdOpLengths.size(); ++i) s.stdOpLengths[i] = known[i];
    s.program = c.program;
    auto dbl = Parse(BuildUnit(s));
    auto steps = run(*dbl);
    ASSERT_FALSE(steps.empty()) << c.what;
    EXPECT_EQ(steps.back().line, c.line) << c.what;
    EXPECT_EQ(steps.back().address, c.address) << c.what;
  }
  // prologue_end shows in the row it precedes.
  UnitSpec s;
  s.opcodeBase = 13;
  s.stdOpLengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  s.program = Cat({SetAddress(0x10), {10, 0x01, 0x01}});
  auto rows = Parse(BuildUnit(s))->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].PrologueEnd);
  EXPECT_FALSE(rows[1].PrologueEnd);
}

TEST(LINE_SUITE(LineStateMachine), OperandsCutShortRaiseTheirFailure) {
  struct Case {
    Bytes program;
    std::string failure;
  } cases[] = {
      {{0x02, 0x80}, "Could not parse ULEB128 value"},
      {{0x03}, "Could not parse SLEB128 value"},
      {{0x04}, "Could not parse ULEB128 value"},
      {{0x00}, "Could not parse ULEB128 value"},
      {{0x00, 0x05, 0x03, 'a'}, "Could not parse string"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(*unit(c.program)), c.failure);

  UnitSpec s;
  s.lineRange = 0;
  s.program = {0x20};
  EXPECT_EQ(failureOf(*Parse(BuildUnit(s))), "Encountered a line range of 0 in a line table header");
  s.program = {0x08};
  EXPECT_EQ(failureOf(*Parse(BuildUnit(s))), "Encountered a line range of 0 in a line table header");
}

TEST(LINE_SUITE(LineStateMachine), FileNumbersOutsideTheTableNameNoFile) {
  auto rows = unit(Cat({SetFile(0), {0x01}, SetFile(3), {0x01}, SetFile(2), {0x01}}))->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].File, "");
  EXPECT_EQ(rows[1].File, "");
  EXPECT_EQ(rows[2].File, "/abs/b.go");
}

struct Query {
  std::string name;
  std::function<Location(const line::DebugLineInfo&)> run;
  Location want;
};

Location at(int64_t line, uint64_t address, int64_t delta) { return Location{"/src/a.go", line, address, delta}; }

// The example program's queries. Where these differ from a replay that
// stops at any opcode, the comment gives that replay's answer.
TEST(LINE_SUITE(LineQueries), ExampleProgram) {
  auto dbl = unit(ExampleProgram());
  auto loc = [](uint64_t pc) { return [pc](const line::DebugLineInfo& d) { return d.LocationInfoForPC(pc); }; };
  auto next = [](uint64_t pc) { return [pc](const line::DebugLineInfo& d) { return d.NextLocAfterPC(pc); }; };
  auto entry = [](int64_t l) { return [l](const line::DebugLineInfo& d) { return d.LoopEntryLocation(l); }; };
  auto exit = [](uint64_t pc) { return [pc](const line::DebugLineInfo& d) { return d.LoopExitLocation(pc); }; };
  const Query queries[] = {
      {"LocationInfoForPC(0x40)", loc(0x40), at(10, 0x40, 9)},  // was 1, 0x40, 0
      {"LocationInfoForPC(0x44)", loc(0x44), at(11, 0x44, 1)},
      // was 10, 0x4c, -2 in the proctl form and 12, 0x52, 2 in the line-scenarios form
      {"LocationInfoForPC(0x4c)", loc(0x4c), at(10, 0x4c, -2)},
      {"LocationInfoForPC(0x45) inside a row", loc(0x45), at(11, 0x44, 1)},  // was 12, 0x54, 2
      {"LocationInfoForPC(0x53) inside the last row", loc(0x53), at(12, 0x52, 2)},  // was 12, 0x54, 2
      {"LocationInfoForPC(0x54) past the sequence", loc(0x54), at(12, 0x54, 2)},
      {"NextLocAfterPC(0x40)", next(0x40), at(11, 0x44, 1)},  // was 10, 0x40, 9
      {"NextLocAfterPC(0x44)", next(0x44), at(12, 0x47, 1)},
      {"NextLocAfterPC(0x45) inside a row", next(0x45), at(12, 0x47, 1)},  // was 12, 0x54, 2
      {"NextLocAfterPC(0x47)", next(0x47), kRisingOnly ? at(12, 0x54, 2) : at(10, 0x4c, -2)},
      {"NextLocAfterPC(0x4c)", next(0x4c), at(12, 0x52, 2)},
      {"NextLocAfterPC(0x52)", next(0x52), at(12, 0x54, 2)},
      {"LoopEntryLocation(0)", entry(0), at(10, 0x40, 9)},  // was 1, 0x40, 0
      {"LoopEntryLocation(10)", entry(10), at(11, 0x44, 1)},
      {"LoopEntryLocation(12)", entry(12), at(12, 0x54, 2)},
      {"LoopExitLocation(0x47)", exit(0x47), kRisingOnly ? at(12, 0x54, 2) : at(10, 0x4c, -2)},
  };
  for (const auto& q : queries) {
    EXPECT_EQ(q.run(*dbl), q.want) << q.name;
    EXPECT_EQ(q.run(*dbl), q.run(*dbl)) << q.name << " twice";
  }
}

// Go's encoding of a row that no special opcode expresses: the advance and
// the line change before the special opcode are one step, not a row.
TEST(LINE_SUITE(LineQueries), RowsAreWhereTheProgramEmitsThem) {
  Bytes program = Cat({SetAddress(0x100), AdvanceLine(19), {0x01},       // 0x100 line 20
                       {0x1b},                                           // 0x104 line 20
                       AdvancePC(40), AdvanceLine(-2), {0x0b},           // 0x12c line 18
                       AdvancePC(2), AdvanceLine(1), {0x11},             // 0x12f line 21
                       AdvancePC(1), EndSequence(),                      // end 0x130
                       SetAddress(0x200), AdvanceLine(6), {0x01},        // 0x200 line 7: counted from 1 again
                       AdvancePC(4), EndSequence()});
  auto dbl = unit(program);
  auto sec = DebugLineSection::ParseAll(BuildUnit([&] {
    UnitSpec s;
    s.files = {{"/src/a.go"}};
    s.program = program;
    return s;
  }()));
  for (const line::DebugLineInfo* d : {dbl.get(), sec->Units()[0].get()}) {
    // From line 20 the next row that differs is line 18, a step back; in
    // the line-scenarios form the next greater line is 21.
    Location n = d->NextLocAfterPC(0x100);
    EXPECT_EQ(n, kRisingOnly ? at(21, 0x12f, 3) : at(18, 0x12c, -2));
    EXPECT_EQ(d->LocationInfoForPC(0x110), at(20, 0x104, 0));
    EXPECT_EQ(d->LocationInfoForPC(0x12e), at(18, 0x12c, -2));
    EXPECT_EQ(d->LocationInfoForPC(0x203), at(7, 0x200, 6));
    // The next line of the last row is the end of its own sequence, not a
    // row of the next one.
    EXPECT_EQ(d->NextLocAfterPC(0x200), at(7, 0x204, 6));
  }
  EXPECT_EQ(sec->LocationInfoForPC(0x203), at(7, 0x200, 6));
  EXPECT_EQ(sec->LocationInfoForPC(0x150), Location{});  // between sequences
  EXPECT_EQ(sec->LoopEntryLocation(0x200, 19), at(20, 0x100, 19));
  EXPECT_EQ(sec->LoopExitLocation(0x12c), sec->NextLocAfterPC(0x12c));
  auto rows = sec->SequenceRows(0x201);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Address, 0x200u);
  EXPECT_TRUE(rows[1].EndSequence);
  EXPECT_EQ(sec->SequenceRows(0x130).size(), 0u);  // the end address is past the sequence
  EXPECT_EQ(sec->SequenceRows(0x12e).size(), 5u);
}

}  // namespace
