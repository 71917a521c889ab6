// Loading the table from an executable, and the line-scenario helper that
// reports each failure through its scenario.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dwarf/_helper/helper.h"
#include "platform/gosym/load.h"
#include "tests/common/command.h"

namespace {

using testing_support::Fixture;
using testing_support::RunCommand;

// A scratch directory of the test's own, removed at the end.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/gosym-load-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

struct BadExecutable {
  const char* name;
  // Shell command that makes the file at $OUT (empty: the path is used as is).
  const char* make;
  const char* path;        // used when make is empty
  const char* message;     // expected error; "$OUT" stands for the file's path
};

const BadExecutable kBad[] = {
    {"missing_file", "", "/nonexistent/gosym", "open /nonexistent/gosym: No such file or directory"},
    {"not_go", "", "/bin/true", "could not find section .gosymtab in /bin/true"},
    {"no_gopclntab", "objcopy --remove-section .gopclntab $IN $OUT", nullptr,
     "could not find section .gopclntab in $OUT"},
    {"no_text", "objcopy --remove-section .text $IN $OUT", nullptr, "could not find section .text in $OUT"},
    {"bad_magic", "printf '\\001\\002\\003\\004\\000\\000\\001\\010 and more bytes' > $OUT.bin && "
                  "objcopy --update-section .gopclntab=$OUT.bin $IN $OUT",
     nullptr, ".gopclntab: unknown magic 0x4030201"},
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

class GosymLoadFailure : public testing::TestWithParam<BadExecutable> {};

TEST_P(GosymLoadFailure, LoadAndHelperReportTheFirstError) {
  const BadExecutable& c = GetParam();
  Scratch scratch;
  std::string path = c.path ? c.path : scratch.Path(c.name);
  if (*c.make) {
    const std::string cmd = Replace(Replace(c.make, "$IN", Fixture("testprog")), "$OUT", path);
    ASSERT_EQ(RunCommand(cmd + " 2>&1").status, 0) << cmd;
  }
  const std::string want = Replace(c.message, "$OUT", path);

  auto exe = platform::ElfFile::Open(path);
  if (exe.err) {
    EXPECT_EQ(exe.err.Message(), want);
  } else {
    auto table = platform::LoadGoSymbolTable(*exe.value);
    ASSERT_TRUE(table.err);
    EXPECT_EQ(table.value, nullptr);
    EXPECT_EQ(table.err.Message(), want);
  }

  platform::scenario::ScenarioContext ctx("TestGosym");
  EXPECT_THROW((void)helper::GosymData(path, ctx), platform::scenario::ScenarioAbort);
  EXPECT_TRUE(ctx.Failed());
  EXPECT_EQ(ctx.Messages(), std::vector<std::string>{want});
}

INSTANTIATE_TEST_SUITE_P(All, GosymLoadFailure, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadExecutable>& i) { return std::string(i.param.name); });

// The line-scenario's own question: the first PC of line 20 of the fixture,
// as Go's debug/gosym answers it.
TEST(GosymHelper, GosymDataOfTheFixture) {
  const std::string exe = Fixture("testnextprog"), src = exe + ".go";
  const auto oracle = RunCommand(std::string(GOSYM_ORACLE) + " " + exe + " " + src + " | grep '^line .*:20 '");
  ASSERT_EQ(oracle.status, 0);
  const std::string want = oracle.out.substr(oracle.out.rfind(' ') + 1);

  platform::scenario::ScenarioContext ctx("TestNextLocAfterPC");
  auto table = helper::GosymData(exe, ctx);
  ASSERT_TRUE(table);
  EXPECT_FALSE(ctx.Failed());
  const uint64_t pc = table->LineToPC(src, 20);
  EXPECT_NE(pc, 0u);
  EXPECT_EQ(platform::Sprintf("%x\n", pc), want);
}

}  // namespace
