// The line-scenarios program as its users run it: the scenario table, a
// missing fixture, the benchmark's heap profile read by `go tool pprof`, and
// an interrupt during the benchmark.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/common/command.h"

// Source of the child's environment in the interrupt test, which replaces only TMPDIR.
extern char** environ;

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;

const std::string kProgram = LINE_SCENARIOS;
// The program looks for its fixtures two levels above its working directory, which makes the
// source directory the one that must hold _fixtures.
const std::string kRunDir = std::string(VANTOR_SOURCE_DIR) + "/dwarf/line";
const std::string kGo = "/usr/lib/go-1.19/bin/go";

// A fresh directory of the test's own, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer. On failure path
    // stays empty, and each test checks that before using it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "line_scenarios_testXXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The profile file that the last start line names.
std::string profileOf(const std::string& stderrText) {
  // Group 1 is the profile's path. With no match the result is "", which the interrupt test takes
  // to mean that profiling has not started yet.
  static const std::regex start(R"(profile: memory profiling enabled \(rate 4096\), (\S+/profile\w+/mem\.pprof))");
  std::string last;
  for (auto it = std::sregex_iterator(stderrText.begin(), stderrText.end(), start); it != std::sregex_iterator(); ++it)
    last = (*it)[1].str();
  return last;
}

std::string pprofTop(const std::string& profile) {
  auto out = RunCommand(kGo + " tool pprof -top '" + kProgram + "' '" + profile + "' 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  return out.out;
}

TEST(LineScenarios, BothScenariosPassAndPatternsSelect) {
  auto all = RunCommand("cd '" + kRunDir + "' && '" + kProgram + "' -v 2>&1");
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_NE(all.out.find("--- PASS: TestDebugLinePrologueParser"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("--- PASS: TestNextLocAfterPC"), std::string::npos) << all.out;

  // -run takes a pattern, and Next occurs in one of the two scenario names only.
  auto next = RunCommand("cd '" + kRunDir + "' && '" + kProgram + "' -run Next -v 2>&1");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(next.out.find("TestDebugLinePrologueParser"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("--- PASS: TestNextLocAfterPC"), std::string::npos) << next.out;
}

// Two levels below a directory without _fixtures: both scenarios end at
// the loader with the system's error.
TEST(LineScenarios, MissingFixtureEndsAtTheLoader) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path + "/a/b";
  std::filesystem::create_directories(dir);
  auto out = RunCommand("cd '" + dir + "' && '" + kProgram + "' -v 2>&1");
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.out.find("--- FAIL: TestDebugLinePrologueParser"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("--- FAIL: TestNextLocAfterPC"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("No such file or directory"), std::string::npos) << out.out;
}

TEST(LineScenarios, BenchmarkLeavesAProfileThatPprofReads) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string err = tmp.path + "/stderr";
  // NONE matches no scenario, so just the benchmark runs, for three iterations. Its stderr goes to
  // a file because the profile's path is read from there, apart from the results on stdout.
  auto out = RunCommand("cd '" + kRunDir + "' && TMPDIR='" + tmp.path + "' '" + kProgram +
                        "' -run NONE -bench . -benchtime 3x 2>'" + err + "'");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_NE(out.out.find("BenchmarkLineParser"), std::string::npos) << out.out;
  const std::string profile = profileOf(ReadFile(err));
  ASSERT_FALSE(profile.empty()) << ReadFile(err);
  EXPECT_TRUE(profile.starts_with(tmp.path + "/profile")) << profile;
  ASSERT_TRUE(std::filesystem::exists(profile));

  const std::string top = pprofTop(profile);
  EXPECT_NE(top.find("Type: alloc_space"), std::string::npos) << top;
  // The parser's allocation sites, by name; the profiler's own frames are
  // not among them.
  for (const char* site : {"line::parseFileEntries", "line::parseIncludeDirs", "line::DebugLineSection::ParseAll",
                           "line::BenchmarkLineParser"})
    EXPECT_NE(top.find(site), std::string::npos) << site << "\n" << top;
  EXPECT_EQ(top.find("operator new"), std::string::npos) << top;
  EXPECT_EQ(top.find("heap_profile"), std::string::npos) << top;
}

TEST(LineScenarios, InterruptWritesTheProfileAndExitsZero) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string err = tmp.path + "/stderr";
  // Spawned directly instead of through RunCommand, because the test needs the pid to send the
  // signal to.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, kRunDir.c_str());
  std::vector<std::string> env = {"TMPDIR=" + tmp.path};
  // The inherited TMPDIR is left out; with two entries of that name, which one the child sees
  // would be unclear.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  // envp, like argv below, points into the strings of its vector, so neither vector may change
  // before posix_spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // 120 seconds is far beyond the waits below, so the signal arrives while the benchmark is still
  // running.
  std::vector<std::string> args = {kProgram, "-run", "NONE", "-bench", ".", "-benchtime", "120s"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Whatever happens below, the program does not outlive the test.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    // Runs too when an ASSERT returns early. reaped keeps it from signalling a pid that has been
    // collected already and may belong to another process.
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  std::string profile;
  // Polls for up to 200 * 50 ms = 10 s until the start line appears, which shows that profiling is
  // on before the interrupt is sent.
  for (int i = 0; i < 200 && profile.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    profile = profileOf(ReadFile(err));
  }
  ASSERT_FALSE(profile.empty()) << ReadFile(err);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some parsing to sample
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.reaped = true;
  // Death by SIGINT itself would fail here: the program has to catch it and exit in the ordinary
  // way.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The profile that the interrupt cut short is complete too.
  profile = profileOf(ReadFile(err));
  EXPECT_NE(pprofTop(profile).find("line::parseFileEntries"), std::string::npos);
}

}  // namespace
