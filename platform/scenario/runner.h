// The scenario framework's run: tables of named scenarios, benchmarks and
// examples, selection by name patterns from the command line, the benchmark
// loop, the verdict and the exit status.
//
// Command line (Go's test flags, with or without the "test." prefix):
//   -run PATTERN      scenarios and examples to run (all when absent or empty)
//   -bench PATTERN    benchmarks to run (none when absent or empty)
//   -v                report every scenario, not only the failing ones
//   -count N          run the selection N times
//   -benchtime D      time budget per benchmark ("1s", "500ms") or a fixed
//                     iteration count ("100x")
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/scenario/context.h"

namespace platform::scenario {

struct InternalTest {
  std::string name;
  std::function<void(ScenarioContext&)> fn;
};

struct InternalBenchmark {
  std::string name;
  std::function<void(BenchmarkContext&)> fn;
};

struct InternalExample {
  std::string name;
  std::function<void(std::ostream&)> fn;
  std::string output;  // what fn must write
};

using Matcher = std::function<Result<bool>(const std::string& pat, const std::string& str)>;

struct Tables {
  std::vector<InternalTest> tests;
  std::vector<InternalBenchmark> benchmarks;
  std::vector<InternalExample> examples;
};

struct Options {
  std::string run;
  std::string bench;
  bool verbose = false;
  int count = 1;
  double benchSeconds = 1.0;
  int64_t benchIterations = 0;  // > 0: fixed count instead of a time budget
};

// Parses the command line. On a bad flag returns the message to print.
[[nodiscard]] Result<Options> ParseOptions(const std::vector<std::string>& args);

// Names of the table entries that the pattern selects, in table order; the
// matcher's error when the pattern does not compile.
[[nodiscard]] Result<std::vector<std::string>> Select(const Matcher& match, const std::string& pattern,
                                                      const std::vector<std::string>& names);

// Runs everything the options select and prints the report to out; returns
// the exit status (0 only when nothing failed).
int Run(const Tables& tables, const Matcher& match, const Options& opts, std::ostream& out);

// Parses argv and runs; what a scenario program's main returns.
int Main(int argc, char** argv, const Tables& tables, const Matcher& match);

}  // namespace platform::scenario
