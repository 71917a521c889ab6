/*
 * Turns command-line flags into Options, picks table entries by name and runs them, printing a
 * report and returning an exit status. Main parses and hands over to Run, which checks the
 * patterns before anything executes. Each round then goes through scenarios, examples and
 * benchmarks in that order, adding to shared pass and fail counts. A scenario's result travels
 * back from its own thread as an Outcome, while examples and benchmarks run on the calling thread.
 * An uncaught exception in a scenario or a failed benchmark sets endRun, which skips the rest.
 */
#include "platform/scenario/runner.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>

namespace platform::scenario {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
  return buf;
}

// Outcome of one scenario, carried back from the thread it ran on.
struct Outcome {
  bool failed = false;
  bool endRun = false;  // an uncaught failure (a parse failure) ends the run
  std::vector<std::string> messages;
  Clock::duration took{};
};

// Every scenario runs on a thread of its own: whatever it pins to its thread
// (a ptrace attach) ends with it.
Outcome runScenario(const InternalTest& test) {
  Outcome out;
  // The thread writes to out by reference, which works because join() below returns before out is
  // read or goes away.
  std::thread worker([&] {
    ScenarioContext ctx(test.name);
    auto start = Clock::now();
    // ScenarioAbort needs no handling, as Fatal has already recorded the failure before throwing.
    // Any other exception is recorded here and also ends the whole run; left uncaught on this
    // thread it would terminate the process.
    try {
      test.fn(ctx);
    } catch (const ScenarioAbort&) {
    } catch (const std::exception& e) {
      ctx.fail(std::string("panic: ") + e.what());
      out.endRun = true;
    } catch (...) {
      ctx.fail("panic: unknown exception");
      out.endRun = true;
    }
    out.took = Clock::now() - start;
    out.failed = ctx.Failed();
    out.messages = ctx.Messages();
  });
  worker.join();
  return out;
}

// Splits the text into a number and a unit, so "500ms" gives 0.5 seconds and "100x" gives 100
// iterations. Compound forms such as "1m30s" are refused, because "m30s" is no known unit.
bool parseDuration(const std::string& text, Options& opts) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  std::string unit(end);
  if (v <= 0) return false;
  if (unit == "x") {
    // The fraction is cut off: "1.5x" means one iteration, and "0.5x" becomes 0 and is refused.
    opts.benchIterations = static_cast<int64_t>(v);
    return opts.benchIterations > 0;
  }
  if (unit == "s") opts.benchSeconds = v;
  else if (unit == "ms") opts.benchSeconds = v / 1000;
  else if (unit == "m") opts.benchSeconds = v * 60;
  else return false;
  // A positive count would take precedence over the time budget, so a later "2s" must cancel an
  // earlier "100x".
  opts.benchIterations = 0;
  return true;
}

// One benchmark: the body is called with growing N until the time budget is
// met, as Go's testing package does.
struct BenchResult {
  int64_t n = 0;
  Clock::duration took{};
  bool failed = false;
  std::string message;
};

// Each call of runN uses a fresh context and overwrites n and took, so the result describes the
// last run alone, not a sum. A fixed iteration count runs the body once and skips the search for
// N.
BenchResult runBenchmark(const InternalBenchmark& b, const Options& opts) {
  auto runN = [&](int64_t n, BenchResult& r) {
    BenchmarkContext ctx(n);
    try {
      b.fn(ctx);
    } catch (const std::exception& e) {
      r.failed = true;
      r.message = std::string("panic: ") + e.what();
    }
    ctx.StopTimer();
    r.n = n;
    r.took = ctx.Elapsed();
  };
  BenchResult r;
  if (opts.benchIterations > 0) {
    runN(opts.benchIterations, r);
    return r;
  }
  const double goal = opts.benchSeconds * 1e9;
  constexpr int64_t kMaxN = 1000000000;
  runN(1, r);
  // With a goal of 1 s and 1 ms per iteration, N goes 1, 100, 1200: the first run predicts 1000,
  // plus a fifth is 1200, capped at 100 times the last N; the second predicts 1200 again, within
  // the cap, and takes 1.2 s.
  while (!r.failed && std::chrono::duration<double, std::nano>(r.took).count() < goal && r.n < kMaxN) {
    int64_t last = r.n;
    double prev = std::chrono::duration<double, std::nano>(r.took).count();
    // Keeps the division below from dividing by zero when the clock saw no time pass.
    if (prev < 1) prev = 1;
    double predicted = goal * static_cast<double>(last) / prev;
    int64_t n = static_cast<int64_t>(predicted + predicted / 5);
    if (n > 100 * last) n = 100 * last;
    // Guarantees progress where truncation would repeat N: one iteration of 0.9 s predicts about
    // 1.33, which becomes 1 and is raised to 2.
    if (n < last + 1) n = last + 1;
    if (n > kMaxN) n = kMaxN;
    runN(n, r);
  }
  return r;
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Spellings are reduced to one form in two steps: "--test.run" becomes "-test.run", then
    // "-run".
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a.rfind("-test.", 0) == 0) a = "-" + a.substr(6);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so a pattern may contain more of them.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Yields the value after '=' or else consumes the next argument, advancing i so the loop does
    // not read it as a flag.
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (a == "-v") {
      opts.verbose = !hasValue || value == "true" || value == "1";
    } else if (a == "-run") {
      if (!take()) return {opts, Error("flag needs an argument: -run")};
      opts.run = value;
    } else if (a == "-bench") {
      if (!take()) return {opts, Error("flag needs an argument: -bench")};
      opts.bench = value;
    } else if (a == "-count") {
      if (!take()) return {opts, Error("flag needs an argument: -count")};
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // An empty value is refused as well, since strtol then gives 0.
      if (*end != 0 || n < 1) return {opts, Error("invalid value \"" + value + "\" for flag -count")};
      opts.count = static_cast<int>(n);
    } else if (a == "-benchtime") {
      if (!take()) return {opts, Error("flag needs an argument: -benchtime")};
      if (!parseDuration(value, opts)) return {opts, Error("invalid value \"" + value + "\" for flag -benchtime")};
    } else {
      return {opts, Error("flag provided but not defined: " + args[i])};
    }
  }
  return {opts, Error()};
}

Result<std::vector<std::string>> Select(const Matcher& match, const std::string& pattern,
                                        const std::vector<std::string>& names) {
  std::vector<std::string> picked;
  for (const auto& name : names) {
    auto [ok, err] = match(pattern, name);
    if (err) return {{}, err};
    if (ok) picked.push_back(name);
  }
  return {picked, Error()};
}

int Run(const Tables& tables, const Matcher& match, const Options& opts, std::ostream& out) {
  std::vector<std::string> testNames, exampleNames, benchNames;
  for (const auto& t : tables.tests) testNames.push_back(t.name);
  for (const auto& e : tables.examples) exampleNames.push_back(e.name);
  for (const auto& b : tables.benchmarks) benchNames.push_back(b.name);

  auto tests = Select(match, opts.run, testNames);
  auto examples = Select(match, opts.run, exampleNames);
  Result<std::vector<std::string>> benches;
  // Without -bench the selection stays empty and no benchmark runs, whereas an empty -run pattern
  // does go to the matcher.
  if (!opts.bench.empty()) benches = Select(match, opts.bench, benchNames);
  for (const auto* sel : {&tests, &examples, &benches}) {
    if (sel->err) {
      const char* flag = sel == &benches ? "-bench" : "-run";
      out << "testing: invalid regexp for " << flag << ": " << sel->err.Message() << "\n";
      out << "FAIL\n0 passed, 1 failed\n";
      out.flush();
      return 1;
    }
  }

  // Entries are looked up by name, so two entries sharing a selected name both run.
  auto picked = [](const std::vector<std::string>& names, const std::string& n) {
    for (const auto& x : names) if (x == n) return true;
    return false;
  };

  int passed = 0, failed = 0;
  bool endRun = false;
  for (int round = 0; round < opts.count && !endRun; ++round) {
    for (const auto& t : tables.tests) {
      if (!picked(tests.value, t.name)) continue;
      if (opts.verbose) out << "=== RUN   " << t.name << "\n" << std::flush;
      Outcome o = runScenario(t);
      if (o.failed) ++failed; else ++passed;
      if (o.failed || opts.verbose) {
        out << (o.failed ? "--- FAIL: " : "--- PASS: ") << t.name << " (" << seconds(o.took) << ")\n";
        for (const auto& m : o.messages) {
          // Messages may span lines; each line is indented separately.
          std::istringstream lines(m);
          std::string line;
          while (std::getline(lines, line)) out << "    " << line << "\n";
        }
      }
      out.flush();
      if (o.endRun) {
        endRun = true;
        break;
      }
    }
    for (const auto& e : tables.examples) {
      if (endRun || !picked(examples.value, e.name)) continue;
      if (opts.verbose) out << "=== RUN   " << e.name << "\n";
      std::ostringstream got;
      auto start = Clock::now();
      e.fn(got);
      // The comparison is exact, including blanks and the final newline.
      bool ok = got.str() == e.output;
      if (ok) ++passed; else ++failed;
      if (!ok || opts.verbose) {
        out << (ok ? "--- PASS: " : "--- FAIL: ") << e.name << " (" << seconds(Clock::now() - start) << ")\n";
        if (!ok) out << "got:\n" << got.str() << "want:\n" << e.output;
      }
      out.flush();
    }
    for (const auto& b : tables.benchmarks) {
      if (endRun || !picked(benches.value, b.name)) continue;
      BenchResult r = runBenchmark(b, opts);
      if (r.failed) {
        ++failed;
        out << "--- FAIL: " << b.name << "\n    " << r.message << "\n";
        // The loop goes on, but the endRun test skips the remaining benchmarks and stops further
        // rounds.
        endRun = true;
        continue;
      }
      ++passed;
      double nsPerOp = std::chrono::duration<double, std::nano>(r.took).count() / static_cast<double>(r.n);
      char line[160];
      std::snprintf(line, sizeof line, "%-24s\t%10lld\t%14.0f ns/op\n", b.name.c_str(),
                    static_cast<long long>(r.n), nsPerOp);
      out << line << std::flush;
    }
  }
  // A run that selected nothing has no failures, so it prints PASS and returns 0.
  out << (failed == 0 ? "PASS\n" : "FAIL\n");
  out << passed << " passed, " << failed << " failed\n";
  out.flush();
  return failed == 0 ? 0 : 1;
}

int Main(int argc, char** argv, const Tables& tables, const Matcher& match) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [opts, err] = ParseOptions(args);
  if (err) {
    std::cerr << err.Message() << "\nusage: " << (argc > 0 ? argv[0] : "scenarios")
              << " [-run PATTERN] [-bench PATTERN] [-v] [-count N] [-benchtime D]\n";
    // Status 2 sets a bad command line apart from failed runs, which return 1.
    return 2;
  }
  return Run(tables, match, opts, std::cout);
}

}  // namespace platform::scenario
