/*
 * Tests the scenario runner from the inside out: pattern selection over name lists, the cache
 * behind matchString, then whole runs over small tables, and last the option parser. Each run gets
 * its own Tables, Options and output stream, and the test judges it by the returned status and the
 * report text. The lambdas in the tables capture local flags by reference, so those locals must
 * outlive the call to Run.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/scenario/match.h"
#include "platform/scenario/runner.h"

using namespace platform::scenario;

namespace {

// Select is expected to keep this order, because the results are compared as whole vectors.
const std::vector<std::string> kProctlNames = {
    "TestAttachProcess", "TestStep",           "TestContinue", "TestBreakPoint",
    "TestBreakPointWithNonExistantFunction",   "TestClearBreakPoint",
    "TestNext",          "TestVariableEvaluation"};
const std::vector<std::string> kLineNames = {"TestDebugLinePrologueParser", "TestNextLocAfterPC"};

std::vector<std::string> selectNames(const std::string& pat, const std::vector<std::string>& names) {
  auto [picked, err] = Select(matchString, pat, names);
  // A failed expectation does not stop the helper, so the caller still receives whatever was
  // picked.
  EXPECT_FALSE(err) << err.Message();
  return picked;
}

}  // namespace

TEST(Matcher, SelectsByUnanchoredSearch) {
  EXPECT_EQ(selectNames("Break", kProctlNames),
            (std::vector<std::string>{"TestBreakPoint", "TestBreakPointWithNonExistantFunction",
                                      "TestClearBreakPoint"}));
  // An empty pattern matches each name, so leaving out the filter selects everything.
  EXPECT_EQ(selectNames("", kProctlNames), kProctlNames);
  EXPECT_EQ(selectNames("Next", kLineNames), (std::vector<std::string>{"TestNextLocAfterPC"}));
  EXPECT_EQ(selectNames("", kLineNames), kLineNames);
  EXPECT_EQ(selectNames("^TestStep$", kProctlNames), (std::vector<std::string>{"TestStep"}));
}

TEST(Matcher, CachesOnePattern) {
  (void)matchString("warm-up", "x");
  // The warm-up call leaves a known pattern in the cache, so the next one must compile. Counts are
  // taken relative to this point because the cache outlives single tests.
  int before = MatcherCache().compiles;
  (void)matchString("Attach", "TestAttachProcess");
  (void)matchString("Attach", "TestStep");
  // Two calls with the same pattern cost one compilation.
  EXPECT_EQ(MatcherCache().compiles, before + 1);
  EXPECT_EQ(MatcherCache().matchPat, "Attach");
  (void)matchString("Step", "TestStep");
  EXPECT_EQ(MatcherCache().compiles, before + 2);
  EXPECT_EQ(MatcherCache().matchPat, "Step");

  // A bad pattern: the error, no expression kept, compiled again next time.
  auto [m, err] = matchString("(", "x");
  EXPECT_FALSE(m);
  EXPECT_TRUE(err);
  EXPECT_FALSE(MatcherCache().hasRe);
  EXPECT_EQ(MatcherCache().matchPat, "(");
  (void)matchString("(", "x");
  // The four are Attach, Step and the bad pattern twice: with no expression kept, the remembered
  // pattern text alone does not count as a hit.
  EXPECT_EQ(MatcherCache().compiles, before + 4);
}

TEST(Runner, FailuresCleanUpAndVerdict) {
  bool cleaned = false, reachedAfterFatal = false, wentOn = false;
  // Its destructor sets the flag, which shows that Fatal leaves the body by unwinding the stack,
  // so objects local to a scenario are still destroyed.
  struct Cleanup {
    bool& flag;
    ~Cleanup() { flag = true; }
  };
  Tables tables;
  tables.tests = {
      {"TestPasses", [](ScenarioContext&) {}},
      {"TestFatal",
       [&](ScenarioContext& ctx) {
         Cleanup c{cleaned};
         ctx.Fatal("Registers():", platform::Error("gone"));
         reachedAfterFatal = true;
       }},
      {"TestNonFatal",
       [&](ScenarioContext& ctx) {
         // Unlike Fatal, Errorf marks the scenario as failed and returns, so the next statement
         // runs.
         ctx.Errorf("Expected %#v to be greater than %#v", uint64_t{1}, uint64_t{2});
         wentOn = true;
       }},
  };
  std::ostringstream out;
  Options opts;
  int status = platform::scenario::Run(tables, matchString, opts, out);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(reachedAfterFatal);
  EXPECT_TRUE(wentOn);
  const std::string report = out.str();
  EXPECT_NE(report.find("--- FAIL: TestFatal"), std::string::npos);
  EXPECT_NE(report.find("    Registers(): gone\n"), std::string::npos);
  EXPECT_NE(report.find("    Expected 0x1 to be greater than 0x2\n"), std::string::npos);
  EXPECT_EQ(report.find("TestPasses"), std::string::npos);  // quiet without -v
  EXPECT_TRUE(report.ends_with("FAIL\n1 passed, 2 failed\n")) << report;

  std::ostringstream only;
  // The same table now passes, since the two failing scenarios are filtered out and do not enter
  // the totals.
  opts.run = "Passes";
  opts.verbose = true;
  EXPECT_EQ(platform::scenario::Run(tables, matchString, opts, only), 0);
  EXPECT_NE(only.str().find("=== RUN   TestPasses"), std::string::npos);
  EXPECT_TRUE(only.str().ends_with("PASS\n1 passed, 0 failed\n"));
}

TEST(Runner, ParseFailureEndsTheRun) {
  bool secondRan = false;
  Tables tables;
  tables.tests = {
      {"TestThrows", [](ScenarioContext&) { throw platform::ParseFailure("Could not parse string"); }},
      {"TestAfter", [&](ScenarioContext&) { secondRan = true; }},
  };
  std::ostringstream out;
  // A ParseFailure that escapes a scenario ends the whole run, whereas after Fatal the runner goes
  // on to the next scenario.
  EXPECT_NE(platform::scenario::Run(tables, matchString, Options{}, out), 0);
  EXPECT_FALSE(secondRan);
  EXPECT_NE(out.str().find("Could not parse string"), std::string::npos);
}

TEST(Runner, BadPatternEndsWithCompilerMessage) {
  Tables tables;
  tables.tests = {{"TestA", [](ScenarioContext&) {}}};
  std::ostringstream out;
  Options opts;
  opts.run = "(";
  // TestA would pass by itself, so the nonzero status can only come from the pattern.
  EXPECT_NE(platform::scenario::Run(tables, matchString, opts, out), 0);
  EXPECT_NE(out.str().find("invalid regexp for -run: error parsing regexp: missing )"), std::string::npos)
      << out.str();
}

TEST(Runner, BenchmarkLoopGrowsAndResetsTimer) {
  std::vector<int64_t> ns;
  Tables tables;
  tables.benchmarks = {{"BenchmarkSpin", [&](BenchmarkContext& b) {
                          ns.push_back(b.N);
                          // volatile keeps the compiler from removing loops whose result is
                          // otherwise unused.
                          volatile uint64_t x = 0;
                          for (int i = 0; i < 100000; ++i) x = x + 1;  // not timed
                          b.ResetTimer();
                          for (int64_t i = 0; i < b.N; ++i) x = x + 1;
                        }}};
  std::ostringstream out;
  Options opts;
  opts.bench = ".";
  // A short target keeps the test quick, yet one iteration falls far below 50 ms, so the runner
  // has to call the body again with a larger N.
  opts.benchSeconds = 0.05;
  EXPECT_EQ(platform::scenario::Run(tables, matchString, opts, out), 0);
  ASSERT_GE(ns.size(), 2u);
  EXPECT_EQ(ns.front(), 1);
  for (size_t i = 1; i < ns.size(); ++i) EXPECT_GT(ns[i], ns[i - 1]);
  EXPECT_NE(out.str().find("BenchmarkSpin"), std::string::npos);
  EXPECT_NE(out.str().find("ns/op"), std::string::npos);

  // No -bench: no benchmark runs.
  ns.clear();
  std::ostringstream quiet;
  // Default options leave the bench pattern empty, which selects no benchmarks, in contrast to an
  // empty run pattern; a run with nothing to do still succeeds.
  EXPECT_EQ(platform::scenario::Run(tables, matchString, Options{}, quiet), 0);
  EXPECT_TRUE(ns.empty());
}

TEST(Runner, Options) {
  // Covers the accepted spellings: an optional "test." prefix, and a value after "=" or in the
  // next argument. The x suffix makes -benchtime an iteration count instead of a duration.
  auto [o, err] = ParseOptions({"-test.run=Break", "-bench", "Line", "-v", "-count", "3", "-benchtime", "100x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(o.run, "Break");
  EXPECT_EQ(o.bench, "Line");
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(o.benchIterations, 100);
  EXPECT_TRUE(ParseOptions({"-nope"}).err);
  // A flag that needs a value is an error when it comes last.
  EXPECT_TRUE(ParseOptions({"-run"}).err);
}
