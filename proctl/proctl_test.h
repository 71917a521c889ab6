// The execution and breakpoint scenarios of proctl-scenarios. Each starts
// its own fixture through helper::WithTestProcess; run from proctl/, beside
// ../_fixtures.
#pragma once

#include "platform/scenario/context.h"

namespace proctl {

using platform::scenario::ScenarioContext;

void TestAttachProcess(ScenarioContext& ctx);
void TestStep(ScenarioContext& ctx);
void TestContinue(ScenarioContext& ctx);
void TestBreakPoint(ScenarioContext& ctx);
void TestBreakPointWithNonExistantFunction(ScenarioContext& ctx);
void TestClearBreakPoint(ScenarioContext& ctx);
void TestNext(ScenarioContext& ctx);  // next_test.cpp
void TestVariableEvaluation(ScenarioContext& ctx);

}  // namespace proctl
