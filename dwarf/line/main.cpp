// line-scenarios: the line-number parser and its queries on a fixture's
// .debug_line. Run it from dwarf/line, two levels below the repository root.
#include "platform/scenario/match.h"
#include "platform/scenario/runner.h"

int main(int argc, char** argv) {
  platform::scenario::Tables tables;
  return platform::scenario::Main(argc, argv, tables, platform::scenario::matchString);
}
