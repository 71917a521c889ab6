// Every unit of real executables against independent readers: headers, file
// tables and every row against llvm-dwarfdump --debug-line; the location of
// a spread of PCs (row starts and PCs inside rows) against the oracle's rows
// and against llvm-symbolizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dwarf/line/line_parser.h"
#include "platform/elf_file.h"
#include "tests/common/command.h"

namespace {

using testing_support::Fixture;
using testing_support::Lines;
using testing_support::RunCommand;

// One unit as llvm-dwarfdump prints it.
struct OracleFile {
  std::string name;
  uint64_t dir = 0, modTime = 0, length = 0;
};
// Only the columns that compareUnit checks are kept; column, isa and discriminator are read and
// dropped.
struct OracleRow {
  uint64_t address = 0;
  int64_t line = 0;
  uint64_t file = 0;
  bool isStmt = false, endSequence = false;
};
struct OracleUnit {
  uint64_t offset = 0;
  uint64_t totalLength = 0, prologueLength = 0;
  int version = 0, minInst = 0, defaultIsStmt = 0, lineBase = 0, lineRange = 0, opcodeBase = 0;
  std::vector<int> stdOpLengths;
  std::vector<std::string> dirs;
  std::vector<OracleFile> files;
  std::vector<OracleRow> rows;

  // DWARF's rule for a row's file: the name joined to its directory, where
  // directory 0 before version 5 is the unrecorded compilation directory.
  std::string path(uint64_t fileNumber) const {
    // Before version 5 files count from 1, so file 1 is index 0. File 0 wraps round to a huge
    // index there, which the next line turns away.
    const size_t idx = version >= 5 ? fileNumber : fileNumber - 1;
    if ((version < 5 && fileNumber == 0) || idx >= files.size()) return "";
    const OracleFile& f = files[idx];
    std::string dir;
    if (version >= 5) {
      if (f.dir < dirs.size()) dir = dirs[f.dir];
      // Version 5 directories may be relative to directory 0: with "/work" first, "sub" becomes
      // "/work/sub".
      if (f.dir > 0 && !dir.empty() && dir[0] != '/') dir = dirs[0] + "/" + dir;
    } else if (f.dir > 0 && f.dir <= dirs.size()) {
      // Directories count from 1 here. Directory 0, or a number past the table, leaves dir empty
      // and the name stands alone.
      dir = dirs[f.dir - 1];
    }
    if (dir.empty() || f.name[0] == '/') return f.name;
    return dir + "/" + f.name;
  }
};

std::string after(const std::string& line, const std::string& key) {
  auto at = line.find(key);
  return at == std::string::npos ? "" : line.substr(at + key.size());
}

// Base 0 takes both hexadecimal and decimal spellings, such as 0x0000002f and 47. Text without
// digits throws.
uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// The last quoted text of a line.
std::string quoted(const std::string& line) {
  auto end = line.rfind('"');
  auto start = line.rfind('"', end - 1);
  return line.substr(start + 1, end - start - 1);
}

// Reads the dump line by line, choosing by the first word. A "debug_line[" line opens a unit and a
// "file_names[" line opens a file; the fields after it go to the most recent one, so the order of
// the lines matters. Lines with other first words are skipped.
std::vector<OracleUnit> dwarfdump(const std::string& path) {
  auto out = RunCommand("llvm-dwarfdump --debug-line '" + path + "'");
  EXPECT_EQ(out.status, 0) << path;
  std::vector<OracleUnit> units;
  for (const std::string& raw : Lines(out.out)) {
    std::istringstream words(raw);
    std::string first;
    words >> first;
    if (first.starts_with("debug_line[")) {
      // "debug_line[" is 11 characters; taking 12 off the length also drops the closing bracket,
      // so debug_line[0x00000010] gives 0x00000010.
      units.emplace_back().offset = number(first.substr(11, first.size() - 12));
      continue;
    }
    if (units.empty()) continue;
    OracleUnit& u = units.back();
    std::string v;
    // A row starts with a full 64-bit address: 0x and 16 digits make 18 characters.
    if (first.starts_with("0x") && first.size() == 18) {
      OracleRow r;
      r.address = number(first);
      uint64_t column, isa, discriminator;
      words >> r.line >> column >> r.file >> isa >> discriminator;
      std::string flag;
      // The rest of the row is a list of flags of varying length; the ones not named here are
      // ignored.
      while (words >> flag) {
        r.isStmt |= flag == "is_stmt";
        r.endSequence |= flag == "end_sequence";
      }
      u.rows.push_back(r);
    } else if (first == "total_length:") {
      // Read as text first: extracting a number straight from the stream stops at the x of a
      // hexadecimal value and yields 0.
      words >> v, u.totalLength = number(v);
    } else if (first == "version:") {
      words >> u.version;
    } else if (first == "prologue_length:") {
      words >> v, u.prologueLength = number(v);
    } else if (first == "min_inst_length:") {
      words >> u.minInst;
    } else if (first == "default_is_stmt:") {
      words >> u.defaultIsStmt;
    } else if (first == "line_base:") {
      words >> u.lineBase;
    } else if (first == "line_range:") {
      words >> u.lineRange;
    } else if (first == "opcode_base:") {
      words >> u.opcodeBase;
    } else if (first.starts_with("standard_opcode_lengths[")) {
      u.stdOpLengths.push_back(static_cast<int>(number(after(raw, "= "))));
    } else if (first.starts_with("include_directories[")) {
      u.dirs.push_back(quoted(raw));
    } else if (first.starts_with("file_names[")) {
      u.files.emplace_back();
    } else if (first == "name:" && !u.files.empty()) {
      u.files.back().name = quoted(raw);
    } else if (first == "dir_index:" && !u.files.empty()) {
      words >> v, u.files.back().dir = number(v);
    } else if (first == "mod_time:" && !u.files.empty()) {
      words >> v, u.files.back().modTime = number(v);
    } else if (first == "length:" && !u.files.empty()) {
      words >> v, u.files.back().length = number(v);
    }
  }
  return units;
}

std::string cProgram(const std::string& name) { return std::string(LINE_C_PROGRAMS_DIR) + "/" + name; }

class LineOracle : public ::testing::TestWithParam<std::string> {
 protected:
  std::string path() const {
    const std::string& p = GetParam();
    return p.starts_with("c_") ? cProgram(p) : Fixture(p);
  }
};

void compareUnit(const line::DebugLineInfo& got, const OracleUnit& want) {
  // Adds the unit's offset to each failure below, since the checks themselves do not say which
  // unit they are about.
  SCOPED_TRACE(::testing::Message() << "unit at 0x" << std::hex << want.offset);
  const auto& p = *got.Prologue;
  // An ASSERT leaves only this function, so the caller still goes on to the next unit.
  ASSERT_EQ(got.Offset, want.offset);
  EXPECT_EQ(p.Length, want.totalLength);
  EXPECT_EQ(p.Version, want.version);
  EXPECT_EQ(p.PrologueLength, want.prologueLength);
  EXPECT_EQ(p.MinInstrLength, want.minInst);
  EXPECT_EQ(p.InitialIsStmt, want.defaultIsStmt);
  EXPECT_EQ(p.LineBase, want.lineBase);
  EXPECT_EQ(p.LineRange, want.lineRange);
  EXPECT_EQ(p.OpcodeBase, want.opcodeBase);
  ASSERT_EQ(p.StdOpLengths.size(), want.stdOpLengths.size());
  for (size_t i = 0; i < want.stdOpLengths.size(); ++i) EXPECT_EQ(p.StdOpLengths[i], want.stdOpLengths[i]) << i;
  EXPECT_EQ(got.IncludeDirs, want.dirs);
  ASSERT_EQ(got.FileNames.size(), want.files.size());
  for (size_t i = 0; i < want.files.size(); ++i) {
    const auto& f = *got.FileNames[i];
    EXPECT_EQ(f.Name, want.files[i].name) << "file " << i;
    EXPECT_EQ(f.DirIdx, want.files[i].dir) << "file " << i;
    EXPECT_EQ(f.LastModTime, want.files[i].modTime) << "file " << i;
    EXPECT_EQ(f.Length, want.files[i].length) << "file " << i;
  }
  const auto rows = got.Rows();
  ASSERT_EQ(rows.size(), want.rows.size());
  // The comparison stops at the first row that differs: one wrong step of the line machine tends
  // to upset the rows after it too.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = want.rows[i];
    // File numbers are turned into paths by the oracle's own rule, so the joining of directories
    // is checked against a second implementation.
    const bool same = rows[i].Address == r.address && rows[i].File == want.path(r.file) && rows[i].Line == r.line &&
                      rows[i].IsStmt == r.isStmt && rows[i].EndSequence == r.endSequence;
    ASSERT_TRUE(same) << "row " << i << ": got 0x" << std::hex << rows[i].Address << std::dec << " "
                      << rows[i].File << ":" << rows[i].Line << " stmt " << rows[i].IsStmt << " end "
                      << rows[i].EndSequence << "; want 0x" << std::hex << r.address << std::dec << " "
                      << want.path(r.file) << ":" << r.line << " stmt " << r.isStmt << " end " << r.endSequence;
  }
}

struct Probe {
  uint64_t pc;
  std::string file;
  int64_t line;
  uint64_t rowAddress;
};

// PCs spread over the oracle's rows: a row's start (the last row at that
// address covers it) and a PC inside the row, with the row that covers each.
std::vector<Probe> probes(const std::vector<OracleUnit>& units, size_t every) {
  std::vector<Probe> out;
  size_t n = 0;
  for (const auto& u : units) {
    for (size_t i = 0; i + 1 < u.rows.size(); ++i) {
      const auto& r = u.rows[i];
      const auto& next = u.rows[i + 1];
      if (r.endSequence || next.address <= r.address) continue;  // covers nothing
      // n counts covering rows across all units, so the sampling does not begin anew with each
      // unit.
      if (n++ % every != 0) continue;
      out.push_back({r.address, u.path(r.file), r.line, r.address});
      // A one-byte row has no PC besides its start. For a row at 0x10 with the next at 0x18 the
      // second probe is 0x14, and its row address stays 0x10.
      if (next.address - r.address >= 2)
        out.push_back({r.address + (next.address - r.address) / 2, u.path(r.file), r.line, r.address});
    }
  }
  return out;
}

TEST_P(LineOracle, EveryUnitMatchesDwarfdump) {
  auto exe = platform::ElfFile::Open(path());
  ASSERT_FALSE(exe.err) << exe.err.Message();
  auto sec = line::LoadDebugLineSection(*exe.value);
  ASSERT_FALSE(sec.err) << sec.err.Message();
  const auto want = dwarfdump(path());
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(sec.value->Units().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) compareUnit(*sec.value->Units()[i], want[i]);

  const auto spread = probes(want, GetParam() == "gocmd" ? 97 : 3);
  // Keeps the loop below from passing on an almost empty sample.
  ASSERT_GT(spread.size(), 10u);
  for (const auto& pr : spread) {
    const line::Location loc = sec.value->LocationInfoForPC(pr.pc);
    ASSERT_EQ(loc.File, pr.file) << std::hex << "pc 0x" << pr.pc;
    ASSERT_EQ(loc.Line, pr.line) << std::hex << "pc 0x" << pr.pc;
    ASSERT_EQ(loc.Address, pr.rowAddress) << std::hex << "pc 0x" << pr.pc;
  }

  // A second reader: llvm-symbolizer takes the line from the row too.
  std::vector<Probe> some;
  for (size_t i = 0; i < spread.size() && some.size() < 60; i += 1 + spread.size() / 60)
    if (spread[i].file.starts_with("/") && spread[i].line > 0) some.push_back(spread[i]);
  // Without inlined frames and function names the answer to each address is a single
  // file:line:column line; the blank lines between answers are dropped below, so the counts can be
  // compared.
  std::string cmd = "llvm-symbolizer --obj='" + path() + "' --no-inlines --functions=none";
  for (const auto& pr : some) cmd += " " + std::to_string(pr.pc);
  auto out = RunCommand(cmd);
  ASSERT_EQ(out.status, 0);
  std::vector<std::string> answers;
  for (const auto& l : Lines(out.out))
    if (!l.empty()) answers.push_back(l);
  ASSERT_EQ(answers.size(), some.size());
  for (size_t i = 0; i < some.size(); ++i) {
    const line::Location loc = sec.value->LocationInfoForPC(some[i].pc);
    const std::string fileLine = loc.File + ":" + std::to_string(loc.Line) + ":";
    EXPECT_TRUE(answers[i].starts_with(fileLine)) << "pc " << some[i].pc << ": " << answers[i] << " vs " << fileLine;
  }
}

// A PC that no sequence covers has no location; every unit's end is one.
TEST_P(LineOracle, SequenceEndsAndGapsHaveNoLocation) {
  auto exe = platform::ElfFile::Open(path());
  ASSERT_FALSE(exe.err) << exe.err.Message();
  auto sec = line::LoadDebugLineSection(*exe.value);
  ASSERT_FALSE(sec.err);
  size_t checked = 0;
  for (const auto& u : dwarfdump(path()))
    for (size_t i = 0; i < u.rows.size(); ++i) {
      if (!u.rows[i].endSequence) continue;
      // An end_sequence row holds the first address past the sequence, so that address itself is
      // not covered by it.
      const uint64_t end = u.rows[i].address;
      // Unless another sequence starts right there.
      const line::DebugLineInfo* other = sec.value->UnitForPC(end);
      // Sequences can sit back to back; where the next one begins at this address, a location is
      // the right answer.
      if (other && !sec.value->SequenceRows(end).empty() && sec.value->SequenceRows(end).front().Address == end)
        continue;
      EXPECT_EQ(sec.value->LocationInfoForPC(end), line::Location{}) << std::hex << end;
      EXPECT_TRUE(sec.value->SequenceRows(end).empty());
      // Leaves after 201 checked ends, which bounds the time spent on large executables.
      if (++checked > 200) return;
    }
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Executables, LineOracle,
                         ::testing::Values("testprog", "continuetestprog", "testnextprog", "testvariables", "gocmd",
                                           "c_dwarf3", "c_dwarf4", "c_dwarf5", "c_dwarf5_O2"));

}  // namespace
