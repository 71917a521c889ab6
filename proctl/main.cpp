// proctl-scenarios: drives the process-control library against the fixture
// programs. Run it from proctl/, beside ../_fixtures.
#include "platform/scenario/match.h"
#include "platform/scenario/runner.h"

int main(int argc, char** argv) {
  platform::scenario::Tables tables;
  return platform::scenario::Main(argc, argv, tables, platform::scenario::matchString);
}
