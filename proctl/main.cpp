// proctl-scenarios: drives the process-control library against the fixture
// programs. Run it from proctl/, beside ../_fixtures.
#include "_helper/child.h"
#include "platform/scenario/match.h"
#include "platform/scenario/runner.h"
#include "proctl/proctl_test.h"

int main(int argc, char** argv) {
  // An interrupted run still kills and reaps the fixtures it started.
  helper::InstallInterruptCleanup();
  platform::scenario::Tables tables;
  tables.tests = {
      {"TestAttachProcess", proctl::TestAttachProcess},
      {"TestStep", proctl::TestStep},
      {"TestContinue", proctl::TestContinue},
      {"TestBreakPoint", proctl::TestBreakPoint},
      {"TestBreakPointWithNonExistantFunction", proctl::TestBreakPointWithNonExistantFunction},
      {"TestClearBreakPoint", proctl::TestClearBreakPoint},
      {"TestNext", proctl::TestNext},
      {"TestVariableEvaluation", proctl::TestVariableEvaluation},
  };
  return platform::scenario::Main(argc, argv, tables, platform::scenario::matchString);
}
