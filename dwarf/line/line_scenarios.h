// The scenarios and the benchmark of line-scenarios, and what they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/scenario/context.h"

namespace line {

// The fixture executable, relative to the directory the program runs in
// (dwarf/line), and its absolute form, fixed at start-up ("" when it cannot
// be formed).
inline constexpr const char* kFixture = "../../_fixtures/testnextprog";
extern std::string testfile;
void setTestfile();

// The contents of .debug_line of the executable at fp. A failure ends the
// scenario through ctx, or without one throws its message.
std::vector<uint8_t> grabDebugLineSection(const std::string& fp, platform::scenario::ScenarioContext* ctx);

void TestDebugLinePrologueParser(platform::scenario::ScenarioContext& ctx);
void TestNextLocAfterPC(platform::scenario::ScenarioContext& ctx);
void BenchmarkLineParser(platform::scenario::BenchmarkContext& b);

}  // namespace line
