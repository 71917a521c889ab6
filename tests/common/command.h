// Runs an oracle tool from a test and hands back what it printed.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct CommandOutput {
  std::string out;
  int status = -1;  // exit status, -1 when the command could not run
};

// Runs cmd through /bin/sh (the tests build every command from fixed text
// and fixture paths) and collects its standard output.
inline CommandOutput RunCommand(const std::string& cmd) {
  CommandOutput r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::string FixturesDir() {
  const char* env = std::getenv("VANTOR_FIXTURES_DIR");
  return env && *env ? env : VANTOR_FIXTURES_DIR;
}

inline std::string Fixture(const std::string& name) { return FixturesDir() + "/" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
