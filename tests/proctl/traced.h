// A fixture started and attached for one test, and oracles that look at the
// tracee without ptrace.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/command.h"
#include "_helper/helper.h"
#include "platform/gosym/go_symbol_table.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl_testing {

struct Traced {
  std::unique_ptr<helper::Child> child;  // outlives p: killed and reaped last
  std::unique_ptr<proctl::DebuggedProcess> p;
};

// Starts _fixtures/<name> and attaches; p is null (and the test failed) on
// an error.
inline Traced Launch(const std::string& name) {
  Traced t;
  auto [child, err] = helper::startTestProcess(testing_support::Fixture(name));
  if (err) {
    ADD_FAILURE() << "start " << name << ": " << err.Message();
    return t;
  }
  t.child = std::move(child);
  auto [p, aerr] = proctl::NewDebugProcess(t.child->Pid());
  if (aerr) {
    ADD_FAILURE() << "attach " << name << ": " << aerr.Message();
    return t;
  }
  t.p = std::move(p);
  return t;
}

inline uint64_t Entry(const proctl::DebuggedProcess& p, const char* fn) {
  const platform::GoFunc* f = p.GoSymTable->LookupFunc(fn);
  EXPECT_NE(f, nullptr) << fn;
  return f ? f->Entry : 0;
}

// Tracee memory through /proc/<pid>/mem: the kernel's other way in.
inline std::vector<uint8_t> ProcMem(int64_t pid, uint64_t addr, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = pread(fd, out.data(), n, static_cast<off_t>(addr));
  close(fd);
  if (got != static_cast<ssize_t>(n)) return {};
  return out;
}

// "file:line" of addr by addr2line, from the executable's DWARF.
inline std::string Addr2Line(const std::string& exe, uint64_t addr) {
  char hex[32];
  snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(addr));
  auto r = testing_support::RunCommand("addr2line -e '" + exe + "' " + hex);
  auto lines = testing_support::Lines(r.out);
  return lines.empty() ? "" : lines[0];
}

// Scheduler state letters of each thread of pid, main thread first.
inline std::vector<std::pair<int, char>> ThreadStates(int64_t pid) {
  std::vector<std::pair<int, char>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = testing_support::ReadFile(dir + "/" + e->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    out.emplace_back(std::stoi(e->d_name), stat[close + 2]);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [&](auto& a, auto& b) { return (a.first == pid) > (b.first == pid); });
  return out;
}

// True while pid names a process, running or zombie.
inline bool Exists(int64_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace proctl_testing

namespace proctl_testing {

// Instruction addresses in [from, to) as objdump decodes them.
inline std::vector<uint64_t> Instructions(const std::string& exe, uint64_t from, uint64_t to) {
  char range[96];
  snprintf(range, sizeof range, "--start-address=0x%llx --stop-address=0x%llx",
           static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
  auto r = testing_support::RunCommand("objdump -d --no-show-raw-insn " + std::string(range) + " '" + exe + "'");
  std::vector<uint64_t> out;
  for (const auto& line : testing_support::Lines(r.out)) {
    unsigned long long addr = 0;
    char colon = 0;
    if (sscanf(line.c_str(), " %llx%c", &addr, &colon) == 2 && colon == ':' && line.find('<') == std::string::npos) {
      out.push_back(addr);
    }
  }
  return out;
}

}  // namespace proctl_testing
