// Every FDE of the fixtures and of the go command against readelf's decoded
// call-frame tables (readelf --debug-dump=frames-interp): the CFA rule and
// the return-address rule at every row's first, middle and last address,
// the FDE lookup there, and ReturnAddressOffset at every address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dwarf/frame/frame_parser.h"
#include "platform/elf_file.h"
#include "platform/format.h"
#include "tests/common/command.h"
#include "tests/frame/frame_bytes.h"

namespace {

using testing_support::Fixture;
using testing_support::Lines;
using testing_support::RunCommand;

// One line of the table; its rules hold from loc up to the loc of the next row.
struct OracleRow {
  uint64_t loc = 0;
  std::string cfa;  // readelf's texts: "rsp+8", "exp"
  // Register column name ("ra" for the return-address column) to rule text:
  // "c-8", "u", "s", "v-8", "r5 (rdi)", "exp", "vexp".
  std::map<std::string, std::string> regs;
  // readelf leaves out a column that no row of the entry uses, so a missing "ra" is read as
  // undefined.
  std::string ra() const {
    auto it = regs.find("ra");
    return it == regs.end() ? "u" : it->second;
  }
};

struct OracleCIE {
  std::string augmentation;
  uint64_t cf = 0;
  int64_t df = 0;
  uint64_t ra = 0;
  std::vector<OracleRow> rows;
};

struct OracleFDE {
  // Key into Oracle::cies.
  uint64_t cie = 0;  // the CIE's section offset
  // end is an absolute address, one past the last covered, whereas the parsed entry's
  // AddressRange.end is used below as a length.
  uint64_t begin = 0, end = 0;
  std::vector<OracleRow> rows;
};

struct Oracle {
  std::map<uint64_t, OracleCIE> cies;
  // Kept in the order readelf prints them; the tests pair them with the parsed entries by index.
  std::vector<OracleFDE> fdes;
};

// Reads readelf's table: entry headers, a column header naming the CFA and
// register columns ("ra" is the return-address column), one row per line.
Oracle ReadOracle(const std::string& path) {
  auto run = RunCommand("readelf --wide --debug-dump=frames-interp '" + path + "' 2>/dev/null");
  EXPECT_EQ(run.status, 0) << "readelf on " << path;
  Oracle o;
  // Points at the row list of the entry being read. Growing fdes can move its elements, so the
  // pointer is set again after each new entry and must not be kept across one.
  std::vector<OracleRow>* rows = nullptr;
  std::vector<std::string> columns;
  for (const auto& line : Lines(run.out)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
      // "r5 (rdi)" is one register rule.
      if (w[0] == '(' && !f.empty()) {
        f.back() += " " + w;
      } else {
        f.push_back(w);
      }
    }
    if (f.empty()) continue;
    if (f.size() >= 4 && f[3] == "CIE") {
      // Header fields look like: offset, length, id, CIE, quoted augmentation, cf=1, df=-4, ra=16.
      // The substr calls below strip the quotes and the three-character prefixes.
      OracleCIE& c = o.cies[std::stoull(f[0], nullptr, 16)];
      c.augmentation = f[4].substr(1, f[4].size() - 2);
      c.cf = std::stoull(f[5].substr(3));
      c.df = std::stoll(f[6].substr(3));
      c.ra = std::stoull(f[7].substr(3));
      rows = &c.rows;
    } else if (f.size() >= 6 && f[3] == "FDE") {
      OracleFDE& d = o.fdes.emplace_back();
      d.cie = std::stoull(f[4].substr(4), nullptr, 16);
      // The field has the form pc=begin..end, with both ends in hex.
      auto range = f[5].substr(3);
      auto dots = range.find("..");
      d.begin = std::stoull(range.substr(0, dots), nullptr, 16);
      d.end = std::stoull(range.substr(dots + 2), nullptr, 16);
      rows = &d.rows;
    } else if (f[0] == "LOC") {
      columns = f;
    } else if (rows && f.size() >= 2 && f[0].size() == 16) {
      // Cells belong to columns by position, so a wrongly split line would shift rules onto other
      // registers; the count check reports that.
      EXPECT_EQ(f.size(), columns.size()) << line;
      OracleRow r;
      r.loc = std::stoull(f[0], nullptr, 16);
      r.cfa = f[1];
      // Columns 0 and 1 are LOC and CFA; register rules start at 2.
      for (size_t i = 2; i < f.size() && i < columns.size(); ++i) r.regs[columns[i]] = f[i];
      rows->push_back(r);
    }
  }
  return o;
}

// readelf's names of the x86-64 DWARF registers.
const char* const kRegisterNames[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};

std::string RegisterName(uint64_t reg) {
  // Numbers past the table fall back to the plain form, for instance r17.
  return reg < std::size(kRegisterNames) ? kRegisterNames[reg] : "r" + std::to_string(reg);
}

// A column of readelf's table to a DWARF register number.
uint64_t ColumnRegister(const std::string& column) {
  // The x86-64 return-address column is 16, which the name table lists as rip.
  if (column == "ra") return 16;
  for (size_t i = 0; i < std::size(kRegisterNames); ++i) {
    if (column == kRegisterNames[i]) return i;
  }
  ADD_FAILURE() << "unknown column " << column;
  return ~0ull;
}

// The sign is written even for zero and positive values, as readelf does: 8 becomes +8 and 0
// becomes +0.
std::string Signed(int64_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); }

// Our rules in readelf's notation.
std::string CFAText(const frame::CurrentFrameAddress& cfa) {
  if (cfa.rule == frame::ExpressionRule) return "exp";
  // Register 7 with offset 8 gives rsp+8.
  return RegisterName(cfa.register_) + Signed(cfa.offset);
}

std::string RuleText(const frame::DWRule& r) {
  switch (r.rule) {
    case frame::UndefinedRule: return "u";
    case frame::SameValueRule: return "s";
    case frame::OffsetRule: return "c" + Signed(r.offset);
    case frame::ValueOffsetRule: return "v" + Signed(r.offset);
    // The register appears by number and by name, as in "r5 (rdi)", matching the two words
    // ReadOracle joins.
    case frame::RegisterRule: return "r" + std::to_string(r.newreg) + " (" + RegisterName(r.newreg) + ")";
    case frame::ExpressionRule: return "exp";
    case frame::ValueExpressionRule: return "vexp";
  }
  return "?";
}

// The CFA offset and the return address's offset from it, from readelf's texts.
int64_t OracleReturnAddressOffset(const OracleRow& row) {
  // For CFA "rsp+16" and rule "c-8" the result is 16 - 8 = 8, the distance from the CFA register's
  // value to the return address slot. It needs a register-based CFA and an offset rule; an "exp"
  // CFA has no sign and fails the check.
  auto sign = row.cfa.find_first_of("+-");
  EXPECT_NE(sign, std::string::npos) << row.cfa;
  EXPECT_EQ(row.ra()[0], 'c') << row.ra();
  return std::stoll(row.cfa.substr(sign)) + std::stoll(row.ra().substr(1));
}

class FrameOracle : public testing::TestWithParam<const char*> {};

TEST_P(FrameOracle, EveryFDEAgreesWithReadelf) {
  const std::string path = Fixture(GetParam());
  auto exe = platform::ElfFile::Open(path);
  ASSERT_FALSE(exe.err) << exe.err.Message();
  auto section = exe.value->SectionData(".debug_frame");
  ASSERT_FALSE(section.err) << section.err.Message();
  const std::vector<uint8_t> data = std::move(section.value);
  const frame::FrameDescriptionEntries entries = frame::Parse(data);
  const Oracle oracle = ReadOracle(path);

  // Pairing by index means nothing if the counts differ, so a mismatch stops the test here.
  ASSERT_EQ(entries.size(), oracle.fdes.size());
  ASSERT_GT(entries.size(), 0u);
  EXPECT_TRUE(entries.Indexed());
  uint64_t probes = 0, addresses = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const frame::FrameDescriptionEntry& fde = *entries[i];
    const OracleFDE& want = oracle.fdes[i];
    ASSERT_EQ(fde.AddressRange.begin, want.begin) << "FDE " << i;
    // AddressRange.end is added to begin because it holds the length of the range.
    ASSERT_EQ(fde.AddressRange.begin + fde.AddressRange.end, want.end) << "FDE " << i;
    auto cie = oracle.cies.find(want.cie);
    ASSERT_NE(cie, oracle.cies.end());
    ASSERT_TRUE(fde.CIE);
    EXPECT_EQ(fde.CIE->Augmentation, cie->second.augmentation);
    EXPECT_EQ(fde.CIE->CodeAlignmentFactor, cie->second.cf);
    EXPECT_EQ(fde.CIE->DataAlignmentFactor, cie->second.df);
    EXPECT_EQ(fde.CIE->ReturnAddressRegister, cie->second.ra);

    // readelf prints no table for an FDE without instructions: the CIE's
    // initial row then holds over the whole range.
    std::vector<OracleRow> rows = want.rows;
    if (rows.empty()) {
      ASSERT_FALSE(cie->second.rows.empty());
      // The last row of the CIE is the state after all its initial instructions; moving its loc to
      // the start of the FDE lets the loop below treat it like any other row.
      rows.push_back(cie->second.rows.back());
      rows.back().loc = want.begin;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      const uint64_t first = rows[r].loc;
      // The last row runs to the end of the FDE.
      const uint64_t next = r + 1 < rows.size() ? rows[r + 1].loc : want.end;
      // Two rows at one address leave the earlier one empty, and an advance can put a row at or
      // past the end; neither has an address to probe.
      if (first >= next || first >= want.end) continue;  // a row that governs no address here
      // For a row over 0x10 to 0x18 these are 0x10, 0x14 and 0x17. A one-address row probes the
      // same pc three times.
      for (uint64_t pc : {first, first + (next - first) / 2, next - 1}) {
        ++probes;
        auto ctx = fde.EstablishFrame(pc);
        ASSERT_EQ(CFAText(ctx.cfa), rows[r].cfa) << GetParam() << " pc " << platform::GoHex(pc);
        ASSERT_EQ(RuleText(ctx.regs.Get(16)), rows[r].ra()) << GetParam() << " pc " << platform::GoHex(pc);
        auto found = entries.FDEForPC(pc);
        ASSERT_FALSE(found.err) << found.err.Message();
        // Compares addresses, so the lookup must return this very entry and not an equal one.
        ASSERT_EQ(found.value.get(), &fde) << GetParam() << " pc " << platform::GoHex(pc);
      }
      // The offset is the same throughout a row, so it is computed once and then checked at each
      // address.
      const int64_t offset = OracleReturnAddressOffset(rows[r]);
      for (uint64_t pc = first; pc < next; ++pc) {
        ++addresses;
        ASSERT_EQ(fde.ReturnAddressOffset(pc), offset) << GetParam() << " pc " << platform::GoHex(pc);
      }
    }
  }
  // Recorded properties go into the XML report and show how much each fixture covered.
  RecordProperty("fdes", static_cast<int>(entries.size()));
  RecordProperty("probes", static_cast<int>(probes));
  RecordProperty("addresses", static_cast<int>(addresses));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrameOracle,
                         testing::Values("testprog", "continuetestprog", "testnextprog", "testvariables", "gocmd"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Synthetic sections, one FDE per case with a row after each step, put into
// an ELF object by objcopy for readelf: every register column of every row.
TEST(FrameOracleSynthetic, InstructionsAgreeWithReadelf) {
  using frame_test::Bytes;
  // Encodes DW_CFA_set_loc, opcode 0x01 followed by an absolute 8-byte address; the advance
  // opcodes take a delta instead.
  auto setloc = [](uint64_t addr) {
    Bytes b = {0x01};
    frame_test::PutLE(b, addr, 8);
    return b;
  };
  // With code alignment 1, 0x5e advances by 0x1e bytes and 0x41 by one. 0x13 sets the CFA offset
  // to a signed operand times the data alignment of -4: 0x7e is -2, giving 8, and 0x74 is -12,
  // giving 48. In the second case 0x02 0xd0 advances by the whole range, so the new row governs no
  // address.
  struct Case {
    const char* name;
    uint64_t range;
    Bytes instructions;
  } cases[] = {
      {"rows of the examples", 0x150, {0x5e, 0x13, 0x7e, 0x02, 0xc3, 0x13, 0x74, 0x41, 0x13, 0x7e,
                                       0x02, 0x62, 0x13, 0x74, 0x4c, 0x13, 0x7e, 0x00, 0x00, 0x00}},
      {"an advance past the range", 0xd0, {0x02, 0xd0, 0x13, 0x7e}},
      {"no instructions", 0x10, {}},
      {"nested states, restores, register and expression rules", 0x40,
       {0x41, 0x0a, 0x13, 0x74, 0x86, 0x04, 0x0a, 0x90, 0x06, 0x41, 0x0b, 0x41, 0x0b, 0x41, 0x88, 0x02, 0x41,
        0xc8, 0x41, 0x08, 0x10, 0x41, 0xd0, 0x41, 0x09, 0x03, 0x05, 0x41, 0x14, 0x03, 0x02, 0x41, 0x0f, 0x02,
        0x77, 0x08, 0x41, 0x0c, 0x06, 0x10, 0x41, 0x10, 0x05, 0x01, 0x99, 0x41, 0x16, 0x05, 0x01, 0x99, 0x41}},
      {"advances of every width", 0x400,
       frame_test::Concat({{0x02, 0x10, 0x13, 0x74, 0x03, 0x00, 0x01, 0x13, 0x7e, 0x04, 0x00, 0x01, 0x00, 0x00,
                            0x13, 0x70},
                           setloc(0x5000 + 0x300),
                           {0x13, 0x7e, 0x41}})},
      {"extended and signed forms", 0x20,
       {0x05, 0x03, 0x02, 0x41, 0x11, 0x06, 0x7e, 0x41, 0x12, 0x06, 0x7e, 0x41, 0x0e, 0x20, 0x41, 0x0d, 0x07,
        0x41, 0x07, 0x10, 0x41, 0x06, 0x10, 0x41, 0x15, 0x03, 0x7e, 0x41, 0x06, 0x03, 0x41, 0x11, 0x10, 0x7c,
        0x41}},
  };
  // The CIE must come first, since the FDEs refer to it by section offset 0.
  Bytes data = frame_test::kCIE;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Starts are 0x1000 apart and the widest range is 0x400, so the entries never overlap.
    auto fde = frame_test::FDE(0x1000 * (i + 1), cases[i].range, cases[i].instructions);
    data.insert(data.end(), fde.begin(), fde.end());
  }
  ASSERT_EQ(std::size(cases), 6u) << "set_loc above assumes the fifth case starts at 0x5000";

  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char dirTemplate[] = "/tmp/frame_oracle_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::filesystem::path dir(dirTemplate);
  const std::string raw = (dir / "debug_frame.bin").string(), elf = (dir / "frame.o").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before objcopy reads it.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
  // Binary input becomes one .data section holding the whole file, which the rename turns into the
  // section readelf decodes.
  auto made = RunCommand("objcopy -I binary -O elf64-x86-64 --rename-section .data=.debug_frame '" + raw + "' '" +
                         elf + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const Oracle oracle = ReadOracle(elf);
  // The tables are already in memory, so the files can go before the comparison starts.
  std::filesystem::remove_all(dir);

  const auto entries = frame::Parse(data);
  ASSERT_EQ(entries.size(), oracle.fdes.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& fde = *entries[i];
    std::vector<OracleRow> rows = oracle.fdes[i].rows;
    if (rows.empty()) {
      // Offset 0 is where the only CIE of this section lies.
      rows.push_back(oracle.cies.at(0).rows.back());
      rows.back().loc = fde.AddressRange.begin;
    }
    const uint64_t end = fde.AddressRange.begin + fde.AddressRange.end;
    for (size_t r = 0; r < rows.size(); ++r) {
      const uint64_t first = rows[r].loc, next = r + 1 < rows.size() ? rows[r + 1].loc : end;
      if (first >= next || first >= end) continue;
      for (uint64_t pc : {first, next - 1}) {
        auto ctx = fde.EstablishFrame(pc);
        // Entry i comes from cases[i], as each case added one FDE in order.
        const std::string where = std::string(cases[i].name) + " pc " + platform::GoHex(pc);
        EXPECT_EQ(CFAText(ctx.cfa), rows[r].cfa) << where;
        for (const auto& [column, text] : rows[r].regs) {
          EXPECT_EQ(RuleText(ctx.regs.Get(ColumnRegister(column))), text) << where << " " << column;
        }
        // The loop above finds rules that are missing or wrong; this one goes the other way and
        // finds registers we report that readelf has no column for.
        for (const auto& [reg, rule] : ctx.regs) {
          EXPECT_TRUE(rows[r].regs.count(reg == 16 ? "ra" : RegisterName(reg))) << where << " r" << reg;
        }
      }
    }
  }
}

}  // namespace
