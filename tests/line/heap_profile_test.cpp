// The heap profile of line-scenarios' benchmark, on allocations of known
// sizes: what `go tool pprof` reads back estimates what was allocated and
// what is still in use, by the function that allocated it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/heap_profile/heap_profile.h"
#include "tests/common/command.h"

namespace {

using testing_support::RunCommand;

constexpr int kBlocks = 20000;
constexpr size_t kBlockSize = 1000;

// Called, not new-expressions: the compiler may not fold these away.
__attribute__((noinline)) std::vector<void*> allocateBlocks() {
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(::operator new(kBlockSize));
  return blocks;
}

// The total that pprof shows for one sample type, in bytes.
double total(const std::string& profile, const std::string& type) {
  auto out = RunCommand("/usr/lib/go-1.19/bin/go tool pprof -unit=B -sample_index=" + type + " -top '" +
                        std::filesystem::read_symlink("/proc/self/exe").string() + "' '" + profile + "' 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out.out, m, std::regex(R"(Total samples = ([0-9.]+)B)"))) << out.out;
  EXPECT_NE(out.out.find("allocateBlocks"), std::string::npos) << out.out;
  return m.empty() ? 0 : std::stod(m[1].str());
}

TEST(HeapProfile, EstimatesAllocatedAndLiveBytesByFunction) {
  const std::string tmp = std::filesystem::temp_directory_path() / ("line_heap_profile_test" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);

  auto profile = platform::heap_profile::Start();
  const std::string path = profile->Path();
  EXPECT_TRUE(path.starts_with(tmp + "/profile")) << path;
  EXPECT_TRUE(path.ends_with("/mem.pprof")) << path;
  std::vector<void*> blocks = allocateBlocks();
  for (size_t i = 0; i < blocks.size(); i += 2) ::operator delete(blocks[i]);  // half are freed
  profile->Stop();
  // Stopping restores the rate that was set before: none.
  EXPECT_EQ(platform::heap_profile::SetMemProfileRate(0), 0);

  const double allocated = double(kBlocks) * kBlockSize;
  EXPECT_NEAR(total(path, "alloc_space"), allocated, allocated * 0.1);
  EXPECT_NEAR(total(path, "inuse_space"), allocated / 2, allocated * 0.1);

  for (size_t i = 1; i < blocks.size(); i += 2) ::operator delete(blocks[i]);
  std::filesystem::remove_all(tmp);
}

}  // namespace
