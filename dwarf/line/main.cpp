// line-scenarios: the line-number parser and its queries on a fixture's
// .debug_line. Run it from dwarf/line, two levels below the repository root.
#include "dwarf/line/line_scenarios.h"
#include "platform/scenario/match.h"
#include "platform/scenario/runner.h"

int main(int argc, char** argv) {
  line::setTestfile();
  platform::scenario::Tables tables;
  tables.tests = {
      {"TestDebugLinePrologueParser", line::TestDebugLinePrologueParser},
      {"TestNextLocAfterPC", line::TestNextLocAfterPC},
  };
  tables.benchmarks = {
      {"BenchmarkLineParser", line::BenchmarkLineParser},
  };
  return platform::scenario::Main(argc, argv, tables, platform::scenario::matchString);
}
