// The next-location scenario and the parse benchmark of line-scenarios.
#include <memory>

#include "dwarf/_helper/helper.h"
#include "dwarf/line/line_parser.h"
#include "dwarf/line/line_scenarios.h"
#include "platform/heap_profile/heap_profile.h"
#include "platform/path.h"

namespace line {

std::string testfile;

void setTestfile() {
  auto abs = platform::AbsolutePath(kFixture);
  if (!abs.err) testfile = abs.value;
}

void TestNextLocAfterPC(platform::scenario::ScenarioContext& ctx) {
  constexpr int64_t kLine = 20;
  constexpr int64_t kNextLine = 22;
  auto data = grabDebugLineSection(kFixture, &ctx);
  auto dbl = DebugLineSection::ParseAll(std::move(data));
  auto table = helper::GosymData(testfile, ctx);

  const std::string source = testfile + ".go";
  // An unknown file or line gives 0, which the query takes like any address.
  const uint64_t pc = table->LineToPC(source, kLine);
  const Location loc = dbl->NextLocAfterPC(pc);
  if (loc.File != source) ctx.Fatal("File not returned correctly", loc.File);
  if (loc.Line != kNextLine) ctx.Fatal("Line not returned correctly", loc.Line);
}

void BenchmarkLineParser(platform::scenario::BenchmarkContext& b) {
  auto profile = platform::heap_profile::Start();
  // Read once; every iteration parses the same bytes, every unit of them.
  auto data = std::make_shared<const std::vector<uint8_t>>(grabDebugLineSection(kFixture, nullptr));
  b.ResetTimer();
  for (int64_t i = 0; i < b.N; ++i) (void)DebugLineSection::ParseAll(data);
}

}  // namespace line
