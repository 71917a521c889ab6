// vantor-bench-tool: the measurements that need a process of their own.
//
//   vantor-bench-tool load EXE        load as the attach does, then exit (for
//                                     peak memory, under /usr/bin/time)
//   vantor-bench-tool pc2line EXE PCS file:line of each PC of the file, from
//                                     .debug_line, as addr2line prints them
//   vantor-bench-tool attach PID      attach and load, then detach
#include <sys/ptrace.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/suite/inputs.h"
#include "dwarf/line/line_parser.h"

#ifdef VANTOR_BENCH_HAVE_PROCTL
#include "proctl/proctl_linux_amd64.h"
#endif

namespace {

int usage() {
  std::fprintf(stderr, "usage: vantor-bench-tool load EXE | pc2line EXE PCS | attach PID\n");
  return 2;
}

int pcToLine(const std::string& exePath, const std::string& pcsPath) {
  std::vector<uint64_t> pcs = bench::ReadPCs(pcsPath);
  auto [exe, err] = platform::ElfFile::Open(exePath);
  if (err) bench::Die(err.Message());
  auto [lines, lerr] = line::LoadDebugLineSection(*exe);
  if (lerr) bench::Die(lerr.Message());
  for (uint64_t pc : pcs) {
    line::Location loc = lines->LocationInfoForPC(pc);
    if (loc.File.empty()) {
      std::fputs("??:0\n", stdout);
    } else {
      std::printf("%s:%lld\n", loc.File.c_str(), static_cast<long long>(loc.Line));
    }
  }
  return 0;
}

#ifdef VANTOR_BENCH_HAVE_PROCTL
int attach(const std::string& pidText) {
  const int64_t pid = std::strtoll(pidText.c_str(), nullptr, 10);
  auto [p, err] = proctl::NewDebugProcess(pid);
  if (err) bench::Die(err.Message());
  if (ptrace(PTRACE_DETACH, static_cast<pid_t>(pid), nullptr, nullptr) < 0) bench::Die("detach failed");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  if (cmd == "load" && argc == 3) {
    auto loaded = bench::Load(argv[2]);
    return loaded ? 0 : 1;
  }
  if (cmd == "pc2line" && argc == 4) return pcToLine(argv[2], argv[3]);
#ifdef VANTOR_BENCH_HAVE_PROCTL
  if (cmd == "attach" && argc == 3) return attach(argv[2]);
#endif
  return usage();
}
