// Cross-check against Go's own debug/gosym: the oracle program (built from
// oracle/main.go with the installed toolchain) prints its answers for an
// executable; every one of them is asked of our table and must read the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/gosym/load.h"
#include "tests/common/command.h"

namespace {

using platform::GoSymbolTable;
using testing_support::Fixture;
using testing_support::Lines;
using testing_support::RunCommand;


// Our answer to the question one oracle line asks, in the oracle's form.
std::string Answer(const GoSymbolTable& t, const std::string& oracleLine, size_t& funcIndex,
                   std::vector<std::string>::const_iterator& file) {
  // The answer is rebuilt as a whole line, so the caller can compare plain strings.
  const auto sp = oracleLine.find(' ');
  const std::string kind = oracleLine.substr(0, sp);
  const std::string rest = oracleLine.substr(sp + 1);
  if (kind == "func") {
    if (funcIndex >= t.Funcs().size()) return "func <none>";
    const auto& f = t.Funcs()[funcIndex++];
    return platform::Sprintf("func %s %x %x", f.Name, f.Entry, f.End);
  }
  // No end check here: the test asserts equal file counts before the first call, so there is an
  // entry for each file line.
  if (kind == "file") return "file " + *file++;
  if (kind == "pc") {
    // Only the hexadecimal address is taken from the question; file, line and function come from
    // our table.
    const uint64_t pc = std::stoull(rest.substr(0, rest.find(' ')), nullptr, 16);
    const auto l = t.PCToLine(pc);
    return platform::Sprintf("pc %x %s:%d %s", pc, l.File, l.Line, l.Func ? l.Func->Name : "-");
  }
  if (kind == "line") {
    const auto colon = rest.rfind(':'), blank = rest.rfind(' ');
    const std::string path = rest.substr(0, colon);
    const int64_t line = std::stoll(rest.substr(colon + 1, blank - colon - 1));
    return platform::Sprintf("line %s:%d %x", path, line, t.LineToPC(path, line));
  }
  return "unknown oracle line";
}

struct Case {
  const char* fixture;
  std::vector<std::string> sources;  // files whose every line is looked up
};

class GosymCrossCheck : public testing::TestWithParam<Case> {};

TEST_P(GosymCrossCheck, AnswersEqualGoDebugGosym) {
  const Case& c = GetParam();
  const std::string exe = Fixture(c.fixture);
  std::string cmd = std::string(GOSYM_ORACLE) + " " + exe;
  for (const auto& s : c.sources) cmd += " " + s;
  const auto oracle = RunCommand(cmd);
  ASSERT_EQ(oracle.status, 0) << cmd;
  const auto want = Lines(oracle.out);

  auto elf = platform::ElfFile::Open(exe);
  ASSERT_FALSE(elf.err) << elf.err.Message();
  auto table = platform::LoadGoSymbolTable(*elf.value);
  ASSERT_FALSE(table.err) << table.err.Message();
  const GoSymbolTable& t = *table.value;

  // File lines are compared in order, so our list must be sorted with each name once. unique drops
  // only neighbouring repeats and needs the sort first.
  auto files = t.Files();
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  const size_t wantFiles = std::count_if(want.begin(), want.end(), [](const std::string& l) { return l.rfind("file ", 0) == 0; });
  ASSERT_EQ(files.size(), wantFiles);

  size_t funcIndex = 0, mismatches = 0;
  // as_const makes begin() return a const_iterator, the exact type Answer takes by reference.
  auto file = std::as_const(files).begin();
  std::set<std::string> kinds;
  for (const auto& w : want) {
    kinds.insert(w.substr(0, w.find(' ')));
    const std::string got = Answer(t, w, funcIndex, file);
    // Each mismatch is counted, but only the first ten are printed.
    if (got != w && ++mismatches <= 10) ADD_FAILURE() << "go:  " << w << "\nour: " << got;
  }
  EXPECT_EQ(mismatches, 0u);
  // The loop asks only what the oracle printed, so surplus functions of ours show up only in where
  // the cursor stopped.
  EXPECT_EQ(funcIndex, t.Funcs().size()) << "functions Go does not list";
  // Catches an oracle that skips a kind of question: line answers come only when sources are
  // passed.
  EXPECT_EQ(kinds.size(), c.sources.empty() ? 3u : 4u);
}

std::string Src(const char* name) { return Fixture(name); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GosymCrossCheck,
    testing::Values(Case{"testprog", {Src("testprog.go")}},
                    Case{"continuetestprog", {Src("continuetestprog.go")}},
                    Case{"testnextprog", {Src("testnextprog.go")}},
                    Case{"testvariables", {Src("testvariables.go")}},
                    // The go command: default flags, so inlined code from
                    // other packages is spread over many compilation units.
                    Case{"gocmd",
                         {"/usr/lib/go-1.19/src/cmd/go/main.go",
                          "/usr/lib/go-1.19/src/runtime/map.go",
                          "/usr/lib/go-1.19/src/strings/builder.go",
                          "/usr/lib/go-1.19/src/cmd/go/internal/work/exec.go"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.fixture); });

}  // namespace
