// The reader on small tables written in every layout, and on truncated and
// corrupted ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gosym/go_symbol_table.h"
#include "tests/gosym/pclntab_writer.h"

namespace {

using gosym_test::FakeTable;
using gosym_test::WritePclntab;
using gosym_test::WrittenOffsets;
using platform::GoPclnVersion;
using platform::GoSymbolTable;

constexpr uint64_t kText = 0x401000;

// main.f has code of b.go inlined in its middle and alignment padding after
// its tables end; main.g is plain.
FakeTable Sample(GoPclnVersion v, bool big = false, uint8_t ptrSize = 8, uint8_t quantum = 1) {
  FakeTable t;
  t.version = v;
  t.bigEndian = big;
  t.ptrSize = ptrSize;
  t.quantum = quantum;
  t.textStart = kText;
  t.files = {"/src/a.go", "/src/b.go"};
  t.funcs = {
      {"main.f", kText, {{0x18, 0}, {0x30, 1}}, {{0x10, 10}, {0x20, 11}, {0x30, 10}}},
      {"main.g", kText + 0x40, {{0x20, 0}}, {{0x8, 20}, {0x20, 21}}},
  };
  t.end = kText + 0x60;
  return t;
}

struct Layout {
  const char* name;
  GoPclnVersion version;
  bool big;
  uint8_t ptrSize;
  uint8_t quantum;
};

// The parameters of both the query tests and the damage tests. Between them the entries cover four
// table versions, both byte orders, 4 and 8 byte pointers and quanta of 1, 2 and 4.
const Layout kLayouts[] = {
    {"go12", GoPclnVersion::Go12, false, 8, 1},
    {"go12_be_ptr4_quantum4", GoPclnVersion::Go12, true, 4, 4},
    {"go116", GoPclnVersion::Go116, false, 8, 1},
    {"go116_ptr4_quantum2", GoPclnVersion::Go116, false, 4, 2},
    {"go118", GoPclnVersion::Go118, false, 8, 1},
    {"go118_be", GoPclnVersion::Go118, true, 8, 1},
    {"go120", GoPclnVersion::Go120, false, 8, 1},
};

FakeTable SampleOf(const Layout& l) { return Sample(l.version, l.big, l.ptrSize, l.quantum); }

// Returns null when Build fails. ASSERT macros need a function returning void, so the failure is
// only recorded here and callers must check the pointer before using it.
std::unique_ptr<GoSymbolTable> MustBuild(std::vector<uint8_t> data) {
  auto r = GoSymbolTable::Build({}, std::move(data), kText);
  EXPECT_FALSE(r.err) << r.err.Message();
  return std::move(r.value);
}

class GosymLayouts : public testing::TestWithParam<Layout> {};

TEST_P(GosymLayouts, FunctionsAndFiles) {
  auto t = MustBuild(WritePclntab(SampleOf(GetParam())));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Version(), GetParam().version);
  ASSERT_EQ(t->Funcs().size(), 2u);
  // g points into the table's own function list, so it is valid only while t lives.
  const platform::GoFunc* g = t->LookupFunc("main.g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Entry, kText + 0x40);
  EXPECT_EQ(g->End, kText + 0x60);
  EXPECT_EQ(t->LookupFunc("main.f"), &t->Funcs()[0]);
  // A function ends where the next one starts, not where its line table stops: main.f ends at 0x40
  // although its tables end at 0x30.
  EXPECT_EQ(t->Funcs()[0].End, kText + 0x40);
  EXPECT_EQ(t->LookupFunc("main.h"), nullptr);
  // Names match as a whole; a package prefix finds nothing.
  EXPECT_EQ(t->LookupFunc("main"), nullptr);
  EXPECT_EQ(t->Files(), (std::vector<std::string>{"/src/a.go", "/src/b.go"}));
}

TEST_P(GosymLayouts, PCToLine) {
  auto t = MustBuild(WritePclntab(SampleOf(GetParam())));
  ASSERT_TRUE(t);
  struct {
    uint64_t pc;
    const char* file;
    int64_t line;
    const char* func;  // nullptr: no function
  } cases[] = {
      {0, "", 0, nullptr},
      {kText - 1, "", 0, nullptr},
      {kText, "/src/a.go", 10, "main.f"},
      {kText + 0xf, "/src/a.go", 10, "main.f"},
      {kText + 0x10, "/src/a.go", 11, "main.f"},
      {kText + 0x17, "/src/a.go", 11, "main.f"},
      {kText + 0x18, "/src/b.go", 11, "main.f"},  // file changes inside a line
      {kText + 0x20, "/src/b.go", 10, "main.f"},
      {kText + 0x2f, "/src/b.go", 10, "main.f"},
      {kText + 0x30, "", -1, "main.f"},  // padding: the tables end before it
      {kText + 0x3f, "", -1, "main.f"},
      {kText + 0x40, "/src/a.go", 20, "main.g"},
      {kText + 0x48, "/src/a.go", 21, "main.g"},
      {kText + 0x5f, "/src/a.go", 21, "main.g"},
      {kText + 0x60, "", 0, nullptr},  // just past the last function
      {~uint64_t(0), "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "pc 0x" << c.pc);
    const platform::GoLine l = t->PCToLine(c.pc);
    EXPECT_EQ(l.File, c.file);
    EXPECT_EQ(l.Line, c.line);
    if (c.func) {
      ASSERT_TRUE(l.Func);
      EXPECT_EQ(l.Func->Name, c.func);
      EXPECT_EQ(t->PCToFunc(c.pc), l.Func);
    } else {
      EXPECT_EQ(l.Func, nullptr);
      EXPECT_EQ(t->PCToFunc(c.pc), nullptr);
    }
  }
}

TEST_P(GosymLayouts, LineToPC) {
  auto t = MustBuild(WritePclntab(SampleOf(GetParam())));
  ASSERT_TRUE(t);
  struct {
    const char* file;
    int64_t line;
    uint64_t pc;
  } cases[] = {
      {"/src/a.go", 10, kText},
      {"/src/a.go", 11, kText + 0x10},
      {"/src/b.go", 11, kText + 0x18},  // where the file's range begins inside the line
      {"/src/b.go", 10, kText + 0x20},  // the line again, in the other file
      {"/src/a.go", 20, kText + 0x40},
      {"/src/a.go", 21, kText + 0x48},
      {"/src/a.go", 12, 0},
      {"/src/b.go", 20, 0},
      {"/src/a.go", -1, 0},
      {"/src/a.go", 0, 0},
      {"/src/a.go", int64_t(1) << 32 | 10, 0},  // not truncated to line 10
      {"/src/c.go", 10, 0},
      {"a.go", 10, 0},
      {"", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    EXPECT_EQ(t->LineToPC(c.file, c.line), c.pc);
  }
}

INSTANTIATE_TEST_SUITE_P(All, GosymLayouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The first function in address order that has the line wins, as in Go.
TEST(GosymLineToPC, FirstFunctionInAddressOrder) {
  FakeTable t = Sample(GoPclnVersion::Go118);
  t.funcs[1].lines = {{0x8, 10}, {0x20, 21}};
  auto table = MustBuild(WritePclntab(t));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->LineToPC("/src/a.go", 10), kText);
  t.funcs[0].lines = {{0x10, 9}, {0x20, 11}, {0x30, 9}};
  table = MustBuild(WritePclntab(t));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->LineToPC("/src/a.go", 10), kText + 0x40);
}

// A name given twice finds the first function in address order; a function
// of no size covers no PC, and its neighbour's PCs stay the neighbour's.
TEST(GosymFuncs, RepeatedNamesAndEmptyFunctions) {
  FakeTable t = Sample(GoPclnVersion::Go118);
  t.funcs[1].name = "main.f";
  // The empty function shares its entry, 0x40, with main.g and is inserted before it to keep the
  // addresses in order. Its end is the next entry, so it has size 0, and main.g moves to index 2.
  t.funcs.insert(t.funcs.begin() + 1, {"main.empty", kText + 0x40, {}, {}});
  auto table = MustBuild(WritePclntab(t));
  ASSERT_TRUE(table);
  ASSERT_EQ(table->Funcs().size(), 3u);
  EXPECT_EQ(table->LookupFunc("main.f"), &table->Funcs()[0]);
  EXPECT_EQ(table->Funcs()[1].Entry, table->Funcs()[1].End);
  EXPECT_EQ(table->PCToFunc(kText + 0x3f), &table->Funcs()[0]);
  EXPECT_EQ(table->PCToFunc(kText + 0x40), &table->Funcs()[2]);
  EXPECT_EQ(table->PCToLine(kText + 0x40).Line, 20);
}

// Compilation units with lists of their own: a pcfile value means a file of
// its function's unit, and a file listed by several units is looked for in
// all of them.
TEST(GosymLineToPC, SeveralCompilationUnits) {
  // Go12 is left out because its layout has one file table for the whole section and no units.
  for (GoPclnVersion v : {GoPclnVersion::Go116, GoPclnVersion::Go118, GoPclnVersion::Go120}) {
    SCOPED_TRACE(platform::GoPclnVersionName(v));
    FakeTable t = Sample(v);
    t.files = {"/src/a.go", "/src/b.go", "/src/c.go"};
    // Unit 0 lists a.go and b.go, unit 1 c.go and a.go, unit 2 only b.go. The stored value 0 thus
    // means a.go in main.f, c.go in main.g and b.go in other.h, so a reader that ignores the unit
    // gives wrong files.
    t.units = {{0, 1}, {2, 0}, {1}};
    t.funcs[1].unit = 1;
    // These are indices into t.files, which the writer turns into positions within the unit: 2 and
    // 0 are stored as 0 and 1.
    t.funcs[1].files = {{0x8, 2}, {0x20, 0}};
    t.funcs.push_back({"other.h", kText + 0x60, {{0x10, 1}}, {{0x10, 30}}});
    t.funcs.back().unit = 2;
    t.end = kText + 0x70;
    auto table = MustBuild(WritePclntab(t));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->PCToLine(kText + 0x18).File, "/src/b.go");
    EXPECT_EQ(table->PCToLine(kText + 0x40).File, "/src/c.go");
    EXPECT_EQ(table->PCToLine(kText + 0x48).File, "/src/a.go");
    EXPECT_EQ(table->PCToLine(kText + 0x60).File, "/src/b.go");
    EXPECT_EQ(table->LineToPC("/src/c.go", 20), kText + 0x40);
    EXPECT_EQ(table->LineToPC("/src/a.go", 20), 0u);
    EXPECT_EQ(table->LineToPC("/src/a.go", 21), kText + 0x48);
    EXPECT_EQ(table->LineToPC("/src/a.go", 10), kText);
    EXPECT_EQ(table->LineToPC("/src/b.go", 30), kText + 0x60);
    EXPECT_EQ(table->LineToPC("/src/b.go", 11), kText + 0x18);
    EXPECT_EQ(table->LineToPC("/src/c.go", 21), 0u);
  }
}

// Linker-made functions have no compilation unit: no file is theirs, and
// their PCs have no file.
TEST(GosymLineToPC, FunctionsWithoutCompilationUnitAreSkipped) {
  FakeTable t = Sample(GoPclnVersion::Go118);
  t.funcs[0].noCU = true;
  auto table = MustBuild(WritePclntab(t));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->LineToPC("/src/a.go", 10), 0u);
  EXPECT_EQ(table->LineToPC("/src/a.go", 20), kText + 0x40);
  const auto l = table->PCToLine(kText);
  EXPECT_EQ(l.File, "");
  // The line table does not go through the compilation unit, so the line is still known when the
  // file is not.
  EXPECT_EQ(l.Line, 10);
}

// Byte patches that Build must refuse, each with a clear message.
struct Corruption {
  const char* name;
  GoPclnVersion version;
  void (*patch)(std::vector<uint8_t>&, const WrittenOffsets&);
  const char* message;  // expected text of the error
};

// Little-endian only, which fits because the corruption tests build Sample with its default byte
// order. The bytes must already exist; nothing is appended.
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) d[at + i] = uint8_t(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& d, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) d[at + i] = uint8_t(v >> (8 * i));
}

// Positions follow from 8-byte pointers and two functions. The header is 8 bytes plus 8 words in
// Go 1.18, so 72, and plus 7 words in Go 1.16, so 64. In the Go 1.2 function table a pair takes 16
// bytes, which puts the record offset of function 1 at 24, and the file table offset follows five
// words, at 40. That layout ends with the file count and two name offsets, 12 bytes in all, hence
// the patches at size - 12 and size - 4. Changing Sample's functions or files moves these.
const Corruption kCorruptions[] = {
    {"empty", GoPclnVersion::Go118, [](auto& d, auto&) { d.clear(); },
     ".gopclntab: header is truncated: 0 bytes, at least 16 needed"},
    {"fifteen_bytes", GoPclnVersion::Go118, [](auto& d, auto&) { d.resize(15); },
     ".gopclntab: header is truncated: 15 bytes, at least 16 needed"},
    {"magic", GoPclnVersion::Go118, [](auto& d, auto&) { d[0] = 0xf5; },
     ".gopclntab: unknown magic 0xfffffff5"},
    {"pad", GoPclnVersion::Go116, [](auto& d, auto&) { d[5] = 1; },
     ".gopclntab: bad header: bytes 4 and 5 are 0x0, 0x1, not zero"},
    {"quantum", GoPclnVersion::Go12, [](auto& d, auto&) { d[6] = 3; }, ".gopclntab: bad instruction quantum 3"},
    {"ptrsize", GoPclnVersion::Go118, [](auto& d, auto&) { d[7] = 2; }, ".gopclntab: bad pointer size 2"},
    {"header_words", GoPclnVersion::Go118, [](auto& d, auto&) { d.resize(40); },
     ".gopclntab: header is truncated: 40 bytes, Go 1.18 needs 72"},
    {"header_words_116", GoPclnVersion::Go116, [](auto& d, auto&) { d.resize(63); },
     ".gopclntab: header is truncated: 63 bytes, Go 1.16 needs 64"},
    {"subtable_offset", GoPclnVersion::Go120,
     [](auto& d, auto& w) { Put64(d, w.header + 6 * 8, d.size() + 1); },
     ".gopclntab: pc table offset 0x"},
    {"nfunc", GoPclnVersion::Go118, [](auto& d, auto& w) { Put64(d, w.header, 1000); },
     ".gopclntab: function table of 1000 entries at offset 0x"},
    {"nfunc_32bit", GoPclnVersion::Go116, [](auto& d, auto& w) { Put64(d, w.header, uint64_t(1) << 40); },
     ".gopclntab: implausible counts: 1099511627776 functions, 2 files"},
    {"nfunc_go12", GoPclnVersion::Go12, [](auto& d, auto& w) { Put64(d, w.header, 0xffffffff); },
     ".gopclntab: function table of 4294967295 entries"},
    {"unsorted", GoPclnVersion::Go118, [](auto& d, auto& w) { Put32(d, w.functab, 0x50); },
     ".gopclntab: function table is not sorted: entry 0 is 0x401050, entry 1 is 0x401040"},
    {"record", GoPclnVersion::Go118, [](auto& d, auto& w) { Put32(d, w.functab + 4, uint32_t(d.size())); },
     ".gopclntab: function 0 at 0x401000: record offset 0x"},
    {"record_go12", GoPclnVersion::Go12, [](auto& d, auto& w) { Put64(d, w.functab + 24, d.size() - 8); },
     ".gopclntab: function 1 at 0x401040: record offset 0x"},
    {"name", GoPclnVersion::Go116, [](auto& d, auto& w) { Put32(d, w.nameoff0, 0x7fffffff); },
     ".gopclntab: function 0 at 0x401000: name offset 0x7fffffff has no terminated name"},
    {"file_count", GoPclnVersion::Go118, [](auto& d, auto& w) { Put64(d, w.header + 8, 5000); },
     ".gopclntab: file table is truncated: 5000 files in "},
    {"file_names", GoPclnVersion::Go118, [](auto& d, auto& w) { Put64(d, w.header + 8, 100); },
     ".gopclntab: file table is truncated: file "},
    {"file_table_offset_go12", GoPclnVersion::Go12,
     [](auto& d, auto& w) { Put32(d, w.functab + 5 * 8, uint32_t(d.size() - 2)); },
     ".gopclntab: file table offset 0x"},
    {"file_count_go12", GoPclnVersion::Go12, [](auto& d, auto&) { Put32(d, d.size() - 12, 0x40000000); },
     ".gopclntab: file table of 1073741824 entries at offset 0x"},
    {"file_name_go12", GoPclnVersion::Go12, [](auto& d, auto&) { Put32(d, d.size() - 4, 0xfffffff0); },
     ".gopclntab: file 2: name offset 0xfffffff0 has no terminated name"},
};

class GosymCorrupt : public testing::TestWithParam<Corruption> {};

TEST_P(GosymCorrupt, BuildFailsClearly) {
  const Corruption& c = GetParam();
  WrittenOffsets where;
  auto data = WritePclntab(Sample(c.version), where);
  // The writer must have filled in the offsets before the patch runs, because most patches find
  // their target through them.
  c.patch(data, where);
  auto r = GoSymbolTable::Build({}, std::move(data), kText);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.value, nullptr);
  // Only the beginning is compared, so an expected text may stop before numbers that depend on the
  // size of the written table.
  EXPECT_EQ(r.err.Message().substr(0, std::string(c.message).size()), c.message) << r.err.Message();
}

INSTANTIATE_TEST_SUITE_P(All, GosymCorrupt, testing::ValuesIn(kCorruptions),
                         [](const testing::TestParamInfo<Corruption>& i) { return std::string(i.param.name); });

// Every query on whatever a table still builds from: a table cut at any
// length, or with any one byte changed. Nothing may read outside the data
// (the sanitizer build checks); the function table must be whole to build.
void QueryEverything(const GoSymbolTable& t) {
  for (const auto& f : t.Funcs()) {
    // The range includes f.End, to ask one PC past the function as well. A changed entry can make
    // a function appear huge, so at most 0x80 PCs are tried.
    for (uint64_t pc = f.Entry; pc <= f.End && pc - f.Entry < 0x80; pc++) (void)t.PCToLine(pc);
    (void)t.LookupFunc(f.Name);
  }
  for (const auto& file : t.Files()) {
    // Covers the sample's lines, 10 to 21, with some that do not occur on either side, including
    // -1 and 0.
    for (int64_t line = -1; line < 25; line++) (void)t.LineToPC(file, line);
  }
}

class GosymDamaged : public testing::TestWithParam<Layout> {};

TEST_P(GosymDamaged, TruncatedAtEveryLength) {
  WrittenOffsets where;
  const auto full = WritePclntab(SampleOf(GetParam()), where);
  const size_t recordsEnd = where.funcRecords.back() + 20;  // through pcln of the last record
  // Only proper prefixes are tried; the whole table is built in the other tests.
  for (size_t len = 0; len < full.size(); len++) {
    SCOPED_TRACE(len);
    auto r = GoSymbolTable::Build({}, std::vector<uint8_t>(full.begin(), full.begin() + len), kText);
    // A cut before this point must be refused. From there on either result is accepted: a refusal
    // must carry the section's prefix, and a table that builds must survive the queries.
    if (len < recordsEnd) {
      EXPECT_TRUE(r.err);
    }
    if (r.err) {
      EXPECT_EQ(r.err.Message().rfind(".gopclntab: ", 0), 0u) << r.err.Message();
    } else {
      QueryEverything(*r.value);
    }
  }
}

TEST_P(GosymDamaged, EveryByteChanged) {
  const auto full = WritePclntab(SampleOf(GetParam()));
  for (size_t at = 0; at < full.size(); at++) {
    // 0xff flips the whole byte, 0x80 the top bit, which in a varint says whether another byte
    // follows, and 0x01 the lowest bit, which in a zig-zag delta is the sign.
    for (uint8_t x : {uint8_t(0xff), uint8_t(0x80), uint8_t(0x01)}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(x));
      auto data = full;
      data[at] ^= x;
      auto r = GoSymbolTable::Build({}, std::move(data), kText);
      // A changed byte may leave a table that still builds, so neither success nor failure of
      // Build is expected here.
      if (!r.err) QueryEverything(*r.value);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, GosymDamaged, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// Broken pc-value tables are found when a query decodes them: the PC gets
// line -1 (as Go's reader answers), the line is not found there.
TEST(GosymPCValueTables, CutShortOrOutOfRange) {
  for (GoPclnVersion v : {GoPclnVersion::Go12, GoPclnVersion::Go116, GoPclnVersion::Go118}) {
    SCOPED_TRACE(platform::GoPclnVersionName(v));
    WrittenOffsets where;
    auto data = WritePclntab(Sample(v), where);
    const size_t pctab = where.pctab;
    // Line table offsets count from pctab, so the first value points exactly at the byte appended
    // below, the second lies past the end and the third is the largest 32-bit offset. The size is
    // taken before the append.
    for (uint32_t pcln : {uint32_t(data.size() - pctab), uint32_t(data.size() - pctab + 1000), 0xffffffffu}) {
      SCOPED_TRACE(pcln);
      auto d = data;
      // Ends in a varint whose continuation bit runs past the end.
      d.push_back(0x85);
      // Only main.f's line table is redirected. Its file table stays whole, so the PC keeps its
      // file while the line becomes -1, and main.g must still be found.
      Put32(d, where.pcln0, pcln);
      auto t = MustBuild(std::move(d));
      ASSERT_TRUE(t);
      const auto l = t->PCToLine(kText + 4);
      EXPECT_EQ(l.Line, -1);
      EXPECT_EQ(l.File, "/src/a.go");
      EXPECT_EQ(t->LineToPC("/src/a.go", 10), 0u);
      EXPECT_EQ(t->LineToPC("/src/a.go", 20), kText + 0x40);
    }
  }
}

}  // namespace
