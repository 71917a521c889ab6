// Variable lookup by name over a whole executable: the result, and the two
// lines written per examined variable, against llvm-dwarfdump and readelf.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/dwarf_types/dwarf_types.h"
#include "platform/format.h"
#include "tests/dwarf_types/oracle.h"

namespace {

using platform::ElfFile;
using testing_support::FirstIndex;
using testing_support::Fixture;
using testing_support::NamedTypeLines;
using testing_support::OracleEntry;
using testing_support::TypesFixture;

struct Lookup {
  platform::Result<platform::NamedVariable> result;
  std::vector<std::string> lines;
};

// Gives LookupVariable a temporary file to write to, then reads the lines back. A file that fails
// to open yields an empty Lookup; the check is an EXPECT because ASSERT macros can only be used in
// functions returning void.
Lookup LookUp(const std::string& path, const std::string& name) {
  auto [exe, err] = ElfFile::Open(path);
  EXPECT_FALSE(err) << err.Message();
  if (err) return {};
  std::FILE* out = std::tmpfile();
  Lookup l{platform::LookupVariable(*exe, name, out), {}};
  // The stream was just written to, and C requires a repositioning before it may be read; this
  // also puts the reading at the first line.
  std::rewind(out);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  l.lines = testing_support::Lines(text);
  return l;
}

// Runs llvm-dwarfdump on the Go fixture once for the whole suite and shares the entries among its
// tests. The tests only read them, so they do not depend on the order they run in.
class GoLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    entries_ = new std::vector<OracleEntry>(testing_support::DwarfdumpEntries(Fixture("testvariables")));
  }
  static void TearDownTestSuite() { delete entries_; }
  static std::vector<OracleEntry>* entries_;
};
std::vector<OracleEntry>* GoLookup::entries_ = nullptr;

TEST_F(GoLookup, MissingNameWalksEveryVariable) {
  Lookup l = LookUp(Fixture("testvariables"), "noSuchVariable");
  ASSERT_TRUE(l.result.err);
  EXPECT_EQ(l.result.err.Message(), "Could not find symbol value");
  auto vars = testing_support::NamedTypedVariables(*entries_);
  EXPECT_EQ(l.lines.size(), 2 * vars.size());
  // Compares the content as well as the count: for each variable, the type's offset in hex and
  // then the type's name.
  EXPECT_EQ(l.lines, NamedTypeLines(*entries_, vars.size()));
}

// Checks each type text twice, against the literal in the table and against the name the oracle
// gives the entry the variable refers to, so neither a changed fixture nor a wrong reader goes
// unnoticed.
TEST_F(GoLookup, FindsEachKindOfGoType) {
  struct Case {
    std::string name, type;
  };
  const Case cases[] = {
      {"bar", "string"},
      {"anInt", "int"},
      {"aFloat", "float64"},
      {"aBool", "bool"},
      {"aRune", "int32"},
      {"aComplex", "complex128"},
      {"aString", "string"},
      {"aSlice", "[]int"},
      {"aBytes", "[]uint8"},
      {"anArray", "[3]uint8"},
      {"aMap", "map[string]int"},
      {"aChan", "chan bool"},
      {"aPointer", "*main.FooBar"},
      {"aPtrPtr", "**int"},
      {"aStruct", "main.FooBar"},
      {"anAnon", "struct { X int32; Y int32 }"},
      {"anError", "error"},
      {"aWriter", "io.Writer"},
      {"anEmpty", "interface {}"},
      {"aFunc", "func(int) string"},
      {"aNoRes", "func()"},
      {"aCelsius", "main.Celsius"},
      {"main.globalCount", "int64"},
      {"main.globalName", "string"},
      {"main.globalPtr", "*main.FooBar"},
  };
  auto vars = testing_support::NamedTypedVariables(*entries_);
  auto byOffset = testing_support::ByOffset(*entries_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lookup l = LookUp(Fixture("testvariables"), c.name);
    ASSERT_FALSE(l.result.err) << l.result.err.Message();
    EXPECT_EQ(l.result.value.Name, c.name);
    EXPECT_EQ(l.result.value.Type, c.type);
    size_t first = FirstIndex(vars, c.name);
    // FirstIndex returns vars.size() when the name is missing, so this must hold before
    // vars[first] is used.
    ASSERT_LT(first, vars.size());
    EXPECT_EQ(l.result.value.Type, byOffset.at(*vars[first].type)->name);
    // The walk stops at the first match.
    EXPECT_EQ(l.lines, NamedTypeLines(*entries_, first + 1));
  }
}

TEST_F(GoLookup, FirstOfTwoSameNamedVariables) {
  auto vars = testing_support::NamedTypedVariables(*entries_);
  auto byOffset = testing_support::ByOffset(*entries_);
  std::vector<std::string> barTypes;
  for (const OracleEntry& v : vars) {
    if (v.name == "bar") barTypes.push_back(*byOffset.at(*v.type)->name);
  }
  // Establishes that the fixture really holds two variables named bar, the string one stored
  // first; otherwise the lookup below would say nothing about which of them wins.
  ASSERT_EQ(barTypes, (std::vector<std::string>{"string", "int"}));
  Lookup l = LookUp(Fixture("testvariables"), "bar");
  ASSERT_FALSE(l.result.err);
  EXPECT_EQ(l.result.value.Type, "string");
}

TEST_F(GoLookup, NamesMatchExactly) {
  const size_t all = 2 * testing_support::NamedTypedVariables(*entries_).size();
  // Near misses of stored names: other case, a shortened name, a trailing blank, and a global
  // without its main. prefix. Each must fail only after the whole walk, so the line count is the
  // same for all of them.
  for (std::string name : {"Bar", "BAR", "ba", "bar ", "", "globalCount", "main.GlobalCount",
                           "main.globalcount"}) {
    SCOPED_TRACE(name);
    Lookup l = LookUp(Fixture("testvariables"), name);
    ASSERT_TRUE(l.result.err);
    EXPECT_EQ(l.result.err.Message(), "Could not find symbol value");
    EXPECT_EQ(l.lines.size(), all);
  }
}

// C variables, with texts written from the C source.
struct CCase {
  std::string name;
  std::string dwarf2, dwarf4, dwarf5;  // empty: same as the one before
};

// In the texts, a member is written as name, type and @ byte offset, and a bit-field adds its
// width and bit offset. For bits, the older versions count from the high end of the 32-bit unit:
// lo is at 32 - 3 = 29 and hi at 32 - 3 - 5 = 24. DWARF 5 counts from the low end, giving 0 and 3.
const CCase kCCases[] = {
    {"counter", "int", "", ""},
    {"message", "*const char", "", ""},
    {"buffer", "[16]char", "", ""},
    {"grid", "[2][3]int", "", ""},
    {"raw", "[4][2]unsigned char", "", ""},
    {"head", "struct node", "", ""},
    {"num", "union number", "", ""},
    {"origin", "point", "", ""},
    {"anon", "struct {a int@0; b char@4}", "", ""},
    {"bits", "struct {lo unsigned int@0 : 3@29; hi unsigned int@0 : 5@24; whole int@4}", "",
     "struct {lo unsigned int@0 : 3@0; hi unsigned int@0 : 5@3; whole int@4}"},
    {"paint", "enum color", "", ""},
    {"heading", "enum {NORTH=0; SOUTH=-1}", "", ""},
    {"callback", "*func(int, *const char) int", "", ""},
    {"hook", "*func()", "", ""},
    {"printer", "*func(*const char, ...) int", "", ""},
    {"ticks", "volatile long unsigned int", "", ""},
    {"anything", "*void", "", ""},
    {"handle", "*struct opaque", "", ""},
    {"narrow", "*int", "restrict *int", ""},  // DWARF 2 has no restrict
    {"atom", "int", "", "_Atomic int"},
    {"corner", "const *const point", "", ""},
    {"flexible", "[]int", "", ""},
    {"scale", "double", "", ""},
    {"local", "int", "", ""},
    {"nested", "struct {first *struct node@0; where point@8}", "", ""},
    {"result", "long int", "", ""},
};

// One build of ctypes.c: version picks the expected text in CCase, and typeUnits limits what can
// be compared with the oracle.
struct CVariant {
  std::string file;
  int version;
  bool typeUnits;  // structures referenced by signature
};

class CLookup : public ::testing::TestWithParam<CVariant> {
 protected:
  std::string Path() const { return TypesFixture(GetParam().file); }
  // Starts from the DWARF 2 text and lets each later version replace it if it has its own. For
  // narrow, version 5 has no text and keeps "restrict *int" from version 4; for atom, version 4
  // keeps "int" and version 5 gives "_Atomic int".
  static std::string Want(const CCase& c, int version) {
    std::string want = c.dwarf2;
    if (version >= 4 && !c.dwarf4.empty()) want = c.dwarf4;
    if (version >= 5 && !c.dwarf5.empty()) want = c.dwarf5;
    return want;
  }
};

TEST_P(CLookup, CLikeTexts) {
  for (const CCase& c : kCCases) {
    SCOPED_TRACE(c.name);
    Lookup l = LookUp(Path(), c.name);
    ASSERT_FALSE(l.result.err) << l.result.err.Message();
    EXPECT_EQ(l.result.value.Name, c.name);
    EXPECT_EQ(l.result.value.Type, Want(c, GetParam().version));
  }
}

TEST_P(CLookup, MissingNameWalksEveryVariable) {
  auto vars = testing_support::NamedTypedVariables(testing_support::DwarfdumpEntries(Path()));
  ASSERT_FALSE(vars.empty());
  Lookup l = LookUp(Path(), "noSuchVariable");
  EXPECT_EQ(l.result.err.Message(), "Could not find symbol value");
  // Holds with type units too: the signature is printed in hex and parsed like an offset, so the
  // variable still counts as typed.
  ASSERT_EQ(l.lines.size(), 2 * vars.size());
  // The oracle prints a signature, not an offset, for a reference into a type unit.
  if (GetParam().typeUnits) return;
  // Even lines hold the type offsets and odd lines the texts. Only the offsets are compared, since
  // the C-like texts are not the names the oracle lists; CLikeTexts covers those.
  for (size_t i = 0; i < vars.size(); i++) {
    EXPECT_EQ(l.lines[2 * i], testing_support::Hex(*vars[i].type)) << *vars[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(DwarfVersions, CLookup,
                         ::testing::Values(CVariant{"ctypes_dwarf2", 2, false},
                                           CVariant{"ctypes_dwarf4", 4, false},
                                           CVariant{"ctypes_dwarf5", 5, false},
                                           CVariant{"ctypes_types4", 4, true},
                                           CVariant{"ctypes_types5", 5, true}),
                         [](const auto& info) { return info.param.file; });

// The hand-written units: entries whose types do not decode write their
// offset line only; the offsets are readelf's.
TEST(CraftedLookup, UndecodableTypesArePassedOver) {
  const std::string path = TypesFixture("crafted");
  auto vars = testing_support::NamedTypedVariables(testing_support::ReadelfEntries(path));
  struct Want {
    std::string name;
    std::optional<std::string> text;  // none: the type does not decode
  };
  // In stored order, because the loop below pairs it with the oracle's variables by index. A name
  // may occur twice, as good does with two different types.
  const std::vector<Want> want = {
      {"good", "int"},          {"notAType", {}},       {"loop", {}},
      {"anonTypedef", {}},      {"dangling", {}},       {"list", "*struct node"},
      {"selfAnon", {}},         {"good", "*struct node"}, {"last", "int"},
      {"dangling2", {}},        {"second", "long"},
  };
  ASSERT_EQ(vars.size(), want.size());
  std::vector<std::string> lines;
  for (size_t i = 0; i < vars.size(); i++) {
    ASSERT_EQ(vars[i].name, want[i].name);
    lines.push_back(testing_support::Hex(*vars[i].type));
    // Eleven variables give eleven offset lines, and the five whose types decode add a text each,
    // so a full walk writes sixteen lines.
    if (want[i].text) lines.push_back(*want[i].text);
  }
  // Since its type is not a reference, dataForm is missing from vars and adds no line; looking it
  // up walks everything and finds nothing.
  Lookup missing = LookUp(path, "dataForm");  // its type is no reference
  EXPECT_EQ(missing.result.err.Message(), "Could not find symbol value");
  EXPECT_EQ(missing.lines, lines);

  Lookup good = LookUp(path, "good");
  ASSERT_FALSE(good.result.err);
  EXPECT_EQ(good.result.value.Type, "int");
  // The first good is also the first variable, so the walk ends after its offset and its text.
  EXPECT_EQ(good.lines, std::vector<std::string>(lines.begin(), lines.begin() + 2));

  Lookup second = LookUp(path, "second");
  ASSERT_FALSE(second.result.err);
  EXPECT_EQ(second.result.value.Type, "long");
  // second is the last variable, so finding it writes the same lines as a failed lookup:
  // undecodable types on the way do not stop the walk.
  EXPECT_EQ(second.lines, lines);

  // A matching name is not enough: a variable whose type does not decode is passed over, and the
  // lookup ends as if the name did not exist.
  for (std::string name : {"notAType", "loop", "anonTypedef", "dangling", "selfAnon", "dangling2"}) {
    Lookup l = LookUp(path, name);
    EXPECT_EQ(l.result.err.Message(), "Could not find symbol value") << name;
  }
}

TEST(LookupErrors, NoDebuggingInformation) {
  Lookup l = LookUp(TypesFixture("ctypes_nodebug"), "counter");
  ASSERT_TRUE(l.result.err);
  // The failure must be told apart from a name that was not found, and it comes before any
  // variable is examined, so no line is written.
  EXPECT_NE(l.result.err.Message(), "Could not find symbol value");
  EXPECT_TRUE(l.lines.empty());
}

}  // namespace
