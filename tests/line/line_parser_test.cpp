// Unit headers, tables and unit bounds of .debug_line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "dwarf/line/line_parser.h"
#include "platform/error.h"
#include "tests/line/unit_builder.h"

namespace {

using namespace linetest;
using line::DebugLineSection;
using line::Parse;
using platform::ParseFailure;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Parses a single unit and hands back the failure's text, or "" when the bytes parse, so a
// malformed case that is accepted shows up as a mismatch. Exceptions of other types pass through
// and fail the calling test.
std::string failureOf(const Bytes& data) {
  try {
    (void)Parse(data);
  } catch (const ParseFailure& e) {
    return e.what();
  }
  return "";
}

TEST(LINE_SUITE(LineHeader), FieldsAsStored) {
  UnitSpec s;
  s.minInst = 4;
  s.defaultIsStmt = 0;
  s.lineBase = -1;  // stored as 0xff
  s.lineRange = 4;
  s.dirs = {"/inc"};
  s.files = {{"/src/a.go", 0, 7, 99}, {"b.go", 1, 0, 0}};
  s.program = {0x01};
  Bytes data = BuildUnit(s);
  // Bytes 0 to 3 hold unit_length, so the little-endian version starts at 4.
  ASSERT_EQ(data[4], 2);   // version bytes 02 00
  // line_base follows unit_length (4), version (2), header_length (4), minimum_instruction_length
  // (1) and default_is_stmt (1): offset 12.
  ASSERT_EQ(data[12], 0xff);
  auto dbl = Parse(data);
  const auto& p = *dbl->Prologue;
  EXPECT_EQ(p.Length, data.size() - 4);
  EXPECT_EQ(p.Version, 2);
  EXPECT_EQ(p.MinInstrLength, 4);
  EXPECT_EQ(p.InitialIsStmt, 0);
  EXPECT_EQ(p.LineBase, -1);
  EXPECT_EQ(p.LineRange, 4);
  EXPECT_EQ(p.OpcodeBase, 10);
  EXPECT_THAT(p.StdOpLengths, ElementsAre(0, 1, 1, 1, 1, 0, 0, 0, 1));
  EXPECT_THAT(dbl->IncludeDirs, ElementsAre("/inc"));
  ASSERT_EQ(dbl->FileNames.size(), 2u);
  EXPECT_EQ(dbl->FileNames[0]->Name, "/src/a.go");
  EXPECT_EQ(dbl->FileNames[0]->LastModTime, 7u);
  EXPECT_EQ(dbl->FileNames[0]->Length, 99u);
  // The name stays as stored; the path is joined to its directory.
  EXPECT_EQ(dbl->FileNames[1]->Name, "b.go");
  EXPECT_EQ(dbl->FileNames[1]->DirIdx, 1u);
  EXPECT_EQ(dbl->FileNames[1]->Path, "/inc/b.go");
  EXPECT_EQ(dbl->FileNames[0]->Path, "/src/a.go");
  EXPECT_THAT(dbl->Instructions, ElementsAre(0x01));
}

TEST(LINE_SUITE(LineHeader), OpcodeLengthsFollowTheOpcodeBase) {
  // entries is what the one-byte subtraction base - 1 gives: base 1 leaves no lengths at all, and
  // base 0 wraps round to 255.
  struct Case {
    uint8_t base;
    size_t entries;
  } cases[] = {{10, 9}, {11, 10}, {13, 12}, {1, 0}, {0, 255}};
  for (const auto& c : cases) {
    UnitSpec s;
    s.opcodeBase = c.base;
    s.stdOpLengths = Bytes(c.entries, 1);
    s.program = {0x01, 0x02};
    auto dbl = Parse(BuildUnit(s));
    EXPECT_EQ(dbl->Prologue->StdOpLengths.size(), c.entries) << "base " << int(c.base);
    // All of them consumed: the tables after them read as written.
    ASSERT_EQ(dbl->FileNames.size(), 1u) << "base " << int(c.base);
    EXPECT_EQ(dbl->FileNames[0]->Name, "/src/a.go");
    EXPECT_THAT(dbl->Instructions, ElementsAre(0x01, 0x02));
  }
}

TEST(LINE_SUITE(LineHeader), EmptyTablesAndEmptyProgram) {
  UnitSpec s;
  // A default UnitSpec carries one file, /src/a.go, as the opcode base test reads back, so the
  // table has to be emptied by hand.
  s.files.clear();
  auto dbl = Parse(BuildUnit(s));
  EXPECT_TRUE(dbl->IncludeDirs.empty());
  EXPECT_TRUE(dbl->FileNames.empty());
  EXPECT_TRUE(dbl->Instructions.empty());
  // Queries on a unit without files or rows answer from a fresh machine.
  EXPECT_EQ(dbl->LocationInfoForPC(0x10), (line::Location{"", 1, 0, 0}));
}

TEST(LINE_SUITE(LineHeader), FileTableInStoredOrder) {
  UnitSpec s;
  s.files.clear();
  for (int i = 0; i < 123; ++i) s.files.push_back({"/src/f" + std::to_string(i) + ".go"});
  auto dbl = Parse(BuildUnit(s));
  ASSERT_EQ(dbl->FileNames.size(), 123u);
  for (int i = 0; i < 123; ++i) EXPECT_EQ(dbl->FileNames[i]->Name, "/src/f" + std::to_string(i) + ".go");
}

// A unit ends where its unit_length says; the next unit is not its program.
TEST(LINE_SUITE(LineHeader), UnitsAreBoundedByTheirLength) {
  UnitSpec a;
  a.program = Cat({SetAddress(0x1000), {0x01}, AdvancePC(4), EndSequence()});
  UnitSpec b;
  b.files = {{"/src/b.go"}};
  b.program = Cat({SetAddress(0x2000), {0x01}, AdvancePC(4), EndSequence()});
  Bytes first = BuildUnit(a);
  Bytes data = Cat({first, BuildUnit(b)});

  // Parse reads just the unit at the start of the data, while ParseAll below walks on to the
  // second one by its length.
  auto dbl = Parse(data);
  EXPECT_EQ(dbl->Instructions.size(), a.program.size());

  auto sec = DebugLineSection::ParseAll(data);
  ASSERT_EQ(sec->Units().size(), 2u);
  EXPECT_EQ(sec->Units()[0]->Offset, 0u);
  EXPECT_EQ(sec->Units()[1]->Offset, first.size());
  EXPECT_EQ(sec->LocationInfoForPC(0x1000).File, "/src/a.go");
  EXPECT_EQ(sec->LocationInfoForPC(0x2000).File, "/src/b.go");
  EXPECT_EQ(sec->UnitForPC(0x2000), sec->Units()[1].get());
  EXPECT_EQ(sec->UnitForPC(0x3000), nullptr);
}

// The program starts where header_length says, not inside the tables.
TEST(LINE_SUITE(LineHeader), ProgramStartsWhereTheHeaderLengthSays) {
  UnitSpec s;
  s.padding = {0x01, 0x01, 0x01};  // bytes the producer put after the tables
  s.program = {0x02, 0x05};
  auto dbl = Parse(BuildUnit(s));
  EXPECT_THAT(dbl->Instructions, ElementsAre(0x02, 0x05));

  UnitSpec shortHeader = s;
  shortHeader.padding.clear();
  shortHeader.headerLength = 3;  // points into the tables
  dbl = Parse(BuildUnit(shortHeader));
  // An offset that lands inside the tables is not followed: the program starts where the tables
  // were read to their end.
  EXPECT_THAT(dbl->Instructions, ElementsAre(0x02, 0x05));

  UnitSpec longHeader = s;
  longHeader.padding.clear();
  longHeader.headerLength = 0xffff;  // beyond the unit
  dbl = Parse(BuildUnit(longHeader));
  // An offset past the unit's end gives an empty program instead of a parse failure.
  EXPECT_TRUE(dbl->Instructions.empty());
}

TEST(LINE_SUITE(LineHeader), Version4HasMaximumOperations) {
  UnitSpec s;
  s.version = 4;
  s.opcodeBase = 13;
  s.stdOpLengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  s.dirs = {"/d"};
  s.files = {{"x.c", 1}};
  s.program = {0x01};
  auto dbl = Parse(BuildUnit(s));
  EXPECT_EQ(dbl->Prologue->Version, 4);
  EXPECT_EQ(dbl->Prologue->MaxOpsPerInstr, 1);
  EXPECT_EQ(dbl->Prologue->OpcodeBase, 13);
  EXPECT_EQ(dbl->FileNames[0]->Path, "/d/x.c");
  EXPECT_THAT(dbl->Instructions, ElementsAre(0x01));
}

// Version 5: entry formats, strings in .debug_line_str, a 64-bit unit.
Bytes version5Unit(bool dwarf64, Bytes& lineStr) {
  // lineStr is an output: it ends up as the .debug_line_str contents that go with the returned
  // unit, and whatever it held before is dropped.
  lineStr.clear();
  // Appends a string and returns the offset at which it starts: "/work" gets 0 and, after its five
  // characters and the zero, "sub" gets 6.
  auto lstr = [&](const std::string& s) {
    uint64_t off = lineStr.size();
    str(lineStr, s);
    return off;
  };
  // Section offsets and header_length are 8 bytes wide in the 64-bit format and 4 in the 32-bit
  // one.
  const int off = dwarf64 ? 8 : 4;
  Bytes h;
  h.push_back(1);   // min_inst_length
  h.push_back(1);   // max ops
  h.push_back(1);   // default_is_stmt
  h.push_back(0xfb);  // line_base -5
  h.push_back(14);
  h.push_back(13);
  for (uint8_t v : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) h.push_back(v);
  // directories: (path, line_strp)
  h.push_back(1);
  uleb(h, 1);
  uleb(h, 0x1f);
  uleb(h, 2);
  put(h, lstr("/work"), off);
  put(h, lstr("sub"), off);
  // files: (path, string) (directory_index, udata) (MD5, data16) (size, data4)
  h.push_back(4);
  for (uint64_t v : {1, 0x08, 2, 0x0f, 5, 0x1e, 4, 0x06}) uleb(h, v);
  uleb(h, 3);
  // main.c fills both entry 0 and entry 1, so the File register's starting value of 1 names it
  // although version 5 counts from 0.
  for (auto [name, dir] : {std::pair{"main.c", 0}, std::pair{"main.c", 0}, std::pair{"util.h", 1}}) {
    str(h, name);
    uleb(h, dir);
    for (int i = 0; i < 16; ++i) h.push_back(0xaa);
    put(h, 42, 4);
  }
  // The special opcode 0x14 (20) adjusts to 20 - 13 = 7: the address moves by 7 / 14 = 0 and the
  // line by -5 + 7 % 14 = 2, from 1 to 3. With the copy and the end of the sequence that makes
  // three rows.
  Bytes program = Cat({SetAddress(0x400), {0x01}, SetFile(2), {0x14}, EndSequence()});
  Bytes body;
  put(body, 5, 2);
  body.push_back(8);
  body.push_back(0);
  put(body, h.size(), off);
  body.insert(body.end(), h.begin(), h.end());
  body.insert(body.end(), program.begin(), program.end());
  Bytes unit;
  if (dwarf64) {
    // The escape value 0xffffffff announces the 64-bit format; the real length follows in 8 bytes.
    put(unit, 0xffffffff, 4);
    put(unit, body.size(), 8);
  } else {
    put(unit, body.size(), 4);
  }
  unit.insert(unit.end(), body.begin(), body.end());
  return unit;
}

TEST(LINE_SUITE(LineHeader), Version5TablesAndBothFormats) {
  for (bool dwarf64 : {false, true}) {
    Bytes lineStr;
    Bytes data = version5Unit(dwarf64, lineStr);
    line::StringSections strings{std::make_shared<const Bytes>(lineStr), nullptr};
    auto sec = DebugLineSection::ParseAll(std::make_shared<const Bytes>(data), strings);
    ASSERT_EQ(sec->Units().size(), 1u);
    const auto& u = *sec->Units()[0];
    EXPECT_EQ(u.Prologue->Dwarf64, dwarf64);
    EXPECT_EQ(u.Prologue->Version, 5);
    EXPECT_EQ(u.Prologue->AddressSize, 8);
    EXPECT_EQ(u.Prologue->LineBase, -5);
    EXPECT_THAT(u.IncludeDirs, ElementsAre("/work", "sub"));
    ASSERT_EQ(u.FileNames.size(), 3u);
    EXPECT_EQ(u.FileNames[2]->Name, "util.h");
    EXPECT_EQ(u.FileNames[2]->Length, 42u);
    // Directories after the first are relative to it.
    EXPECT_EQ(u.FileNames[2]->Path, "/work/sub/util.h");
    // Files count from 0; the File register starts at 1.
    auto rows = u.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].File, "/work/main.c");
    EXPECT_EQ(rows[1].File, "/work/sub/util.h");
    EXPECT_EQ(rows[1].Line, 1 - 5 + (0x14 - 13) % 14);
  }
}

TEST(LINE_SUITE(LineHeader), MalformedUnitsRaiseTheirFailure) {
  UnitSpec good;
  good.dirs = {"/d"};
  good.files = {{"a.go", 1, 300, 4}};
  Bytes unit = BuildUnit(good);
  // The 15 fixed bytes of a version 2 header: 4 + 2 + 4 for the length, version and header_length,
  // then five one-byte fields up to opcode_base.
  const size_t dirStart = 15 + good.stdOpLengths.size();
  const size_t fileStart = dirStart + 4;  // after "/d" and the table's end
  // Keeps the first n bytes and leaves unit_length as it was, so the stored length promises more
  // than the data holds.
  auto cut = [&](size_t n) {
    Bytes b(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
    return b;
  };
  Bytes reserved = unit;
  reserved[0] = 0xf0;  // 0xfffffff0: a reserved length
  reserved[1] = reserved[2] = reserved[3] = 0xff;
  Bytes badForm;
  {
    Bytes lineStr;
    badForm = version5Unit(false, lineStr);
  }
  // How the cuts land: at fileStart + 7, "a.go" with its zero takes 5 bytes and the directory 1,
  // which leaves one of the two bytes that 300 needs in ULEB128. The program is empty, so dropping
  // the unit's last byte removes the zero that ends the file table.
  struct Case {
    std::string what;
    Bytes data;
    std::string failure;
  } cases[] = {
      {"empty", {}, "Could not parse line table header"},
      {"cut in the length", cut(3), "Could not parse line table header"},
      {"cut in the fixed fields", cut(12), "Could not parse line table header"},
      {"opcode lengths cut short", cut(dirStart - 2), "Could not parse string"},
      {"include directory without its zero", cut(dirStart + 2), "Could not parse string"},
      {"file name without its zero", cut(fileStart + 2), "Could not parse string"},
      {"file entry cut in its time", cut(fileStart + 7), "Could not parse ULEB128 value"},
      {"file table without its end", cut(unit.size() - 1), "Could not parse string"},
      {"reserved unit length", reserved, "Could not parse line table header"},
      // Without .debug_line_str the version 5 directory names cannot be read.
      {"line_strp without its section", badForm, "Could not parse string"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.data), c.failure) << c.what;

  Bytes unknownForm = badForm;
  // The directory entry format's form (DW_FORM_line_strp) becomes 0x7f.
  const size_t formAt = 4 + 2 + 2 + 4 + 6 + 12 + 2;
  // formAt is 32: unit_length 4, version 2, address and segment selector sizes 2, header_length 4,
  // six one-byte fields, twelve opcode lengths, then the format count and the content type code.
  // The check catches a change in version5Unit that would shift it.
  ASSERT_EQ(unknownForm[formAt], 0x1f);
  unknownForm[formAt] = 0x7f;
  EXPECT_EQ(failureOf(unknownForm), "Encountered an unknown DWARF form 0x7f in a line table header");
}

// Whatever the bytes, parsing and querying either succeed or raise a parse
// failure; the sanitizer build turns any read out of bounds into a failure.
TEST(LINE_SUITE(LineHeader), DamagedSectionsNeverReadOutOfBounds) {
  UnitSpec s;
  s.dirs = {"/d"};
  s.files = {{"a.go", 1}, {"/b.go"}};
  s.program = Cat({SetAddress(0x40), AdvanceLine(9), {0x01, 0x1c, 0x18}, SetFile(2), AdvancePC(5), AdvanceLine(-2),
                   {0x01, 0x25, 0x00, 0x05, 0x80, 1, 2, 3, 4}, EndSequence()});
  Bytes lineStr;
  const Bytes sources[] = {BuildUnit(s), version5Unit(false, lineStr)};
  // Built after sources, because version5Unit fills lineStr there; a copy taken earlier would hold
  // no strings.
  auto strings = line::StringSections{std::make_shared<const Bytes>(lineStr), nullptr};
  // Only ParseFailure counts as an acceptable outcome; another exception would escape and fail the
  // test. The results are dropped, since damaged input has no right answer.
  auto exercise = [&](const Bytes& data) {
    try {
      auto sec = DebugLineSection::ParseAll(std::make_shared<const Bytes>(data), strings);
      // 0x40 to 0x4c aim at the program in s, 0x400 and 0x401 at the version 5 unit, and 0 lies
      // below both.
      for (uint64_t pc : {0x0, 0x40, 0x45, 0x4c, 0x400, 0x401}) {
        (void)sec->LocationInfoForPC(pc);
        (void)sec->NextLocAfterPC(pc);
        (void)sec->LoopEntryLocation(pc, 10);
        (void)sec->SequenceRows(pc);
      }
      for (const auto& u : sec->Units()) {
        (void)u->Rows();
        (void)u->LocationInfoForPC(0x45);
        (void)u->LoopEntryLocation(0);
      }
    } catch (const ParseFailure&) {
    }
  };
  // The fixed seed gives the same damage in each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (const Bytes& src : sources) {
    for (size_t n = 0; n <= src.size(); ++n) exercise(Bytes(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n)));
    for (int i = 0; i < 3000; ++i) {
      Bytes b = src;
      // One to four bytes are overwritten; positions may repeat and a new byte may equal the old
      // one.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      exercise(b);
    }
  }
}

}  // namespace
