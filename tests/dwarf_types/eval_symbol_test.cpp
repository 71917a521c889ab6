// DebuggedProcess::EvalSymbol on the variables fixture's executable: the
// Variable it hands back and the lines it writes on standard output. Only
// the executable is read, so the record needs no attached process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proctl/proctl_linux_amd64.h"
#include "tests/dwarf_types/oracle.h"

namespace {

using testing_support::Fixture;

struct Evaluation {
  platform::Result<std::unique_ptr<proctl::Variable>> result;
  std::vector<std::string> lines;
};

// Capturing must start before EvalSymbol runs and end before the next capture, because googletest
// allows one capture of standard output at a time. The call sits in the initializer, so its output
// is complete when the lines are collected.
Evaluation Evaluate(proctl::DebuggedProcess& p, const std::string& name) {
  testing::internal::CaptureStdout();
  Evaluation e{p.EvalSymbol(name), {}};
  e.lines = testing_support::Lines(testing::internal::GetCapturedStdout());
  return e;
}

class EvalSymbol : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [exe, err] = platform::ElfFile::Open(Fixture("testvariables"));
    // A fatal failure in SetUp keeps the test body from running, so no test evaluates a symbol on
    // a record without its executable.
    ASSERT_FALSE(err) << err.Message();
    process_.Executable = std::move(exe);
  }
  proctl::DebuggedProcess process_{0};
};

TEST_F(EvalSymbol, ReturnsNameAndTypeTextWithEmptyValue) {
  auto entries = testing_support::DwarfdumpEntries(Fixture("testvariables"));
  auto vars = testing_support::NamedTypedVariables(entries);
  for (int round = 0; round < 2; round++) {  // nothing carries over between calls
    Evaluation e = Evaluate(process_, "bar");
    ASSERT_FALSE(e.result.err) << e.result.err.Message();
    ASSERT_TRUE(e.result.value);
    EXPECT_EQ(e.result.value->Name, "bar");
    EXPECT_EQ(e.result.value->Type, "string");
    EXPECT_EQ(e.result.value->Value, "");
    // FirstIndex counts from zero while NamedTypeLines takes a count, hence the + 1: a match at
    // index 4 means five variables examined and ten lines, the match's own two included.
    EXPECT_EQ(e.lines,
              testing_support::NamedTypeLines(entries, testing_support::FirstIndex(vars, "bar") + 1));
  }
}

TEST_F(EvalSymbol, MissingNameFailsAfterTheWholeWalk) {
  auto entries = testing_support::DwarfdumpEntries(Fixture("testvariables"));
  const size_t count = testing_support::NamedTypedVariables(entries).size();
  // Differs from the existing bar only in case, so it also shows that matching is case-sensitive.
  Evaluation e = Evaluate(process_, "Bar");
  ASSERT_TRUE(e.result.err);
  EXPECT_EQ(e.result.err.Message(), "Could not find symbol value");
  EXPECT_FALSE(e.result.value);
  EXPECT_EQ(e.lines.size(), 2 * count);
  EXPECT_EQ(e.lines, testing_support::NamedTypeLines(entries, count));
}

TEST(EvalSymbolWithoutExecutable, IsAnError) {
  // Executable is left unset here; the call must report an error and write nothing.
  proctl::DebuggedProcess p(0);
  Evaluation e = Evaluate(p, "bar");
  EXPECT_TRUE(e.result.err);
  EXPECT_FALSE(e.result.value);
  EXPECT_TRUE(e.lines.empty());
}

}  // namespace
