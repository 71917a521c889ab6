// Starting a Go program under the debugger, and attaching to one, with
// reasons a person can act on when it fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd/location.h"
#include "cmd/program.h"
#include "cmd/target.h"
#include "platform/format.h"

namespace cli {

using platform::Error;
using platform::Result;

namespace {

// The program a shell would run for this name.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

void killAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int st;
  while (waitpid(pid, &st, __WALL) < 0 && errno == EINTR) {
  }
}

// Waits for pid, retrying when a signal interrupts the wait.
pid_t waitFor(pid_t pid, int* st, int options) {
  pid_t got;
  while ((got = waitpid(pid, st, options)) < 0 && errno == EINTR) {
  }
  return got;
}

// Forks the program with a tracer stop at its first instruction, then leaves
// it stopped (SIGSTOP) and untraced, so that the core attaches to a program
// that has run nothing yet.
Result<pid_t> startStopped(const std::string& path, const std::vector<std::string>& args) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {0, Error::FromErrno("pipe", errno)};
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return {0, Error::FromErrno("fork", errno)};
  if (pid == 0) {
    close(report[0]);
    // A process group of its own: the terminal's Ctrl-C is ours to handle.
    setpgid(0, 0);
    // Dies with us rather than running on with trap bytes in it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // ours blocks them at the prompt
    // The terminal's input is for vantor's prompt; a program reading it from
    // a background process group would be stopped by SIGTTIN.
    if (int null = open("/dev/null", O_RDONLY); null >= 0) {
      dup2(null, STDIN_FILENO);
      if (null != STDIN_FILENO) close(null);
    }
    int err = 0;
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) {
      err = errno;
    } else {
      execv(path.c_str(), argv.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == sizeof err) {
    int st;
    waitFor(pid, &st, 0);
    return {0, Error::FromErrno("cannot start " + path, err)};
  }
  int st = 0;
  if (waitFor(pid, &st, __WALL) < 0) {
    int e = errno;
    killAndReap(pid);
    return {0, Error::FromErrno("wait", e)};
  }
  if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) {
    killAndReap(pid);
    return {0, Error("cannot start " + path + ": it did not stop after exec")};
  }
  if (ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGSTOP))) < 0) {
    int e = errno;
    killAndReap(pid);
    return {0, Error::FromErrno("ptrace detach", e)};
  }
  // Take the notification of that stop, so no one else sees it later.
  if (waitFor(pid, &st, __WALL | WUNTRACED) < 0 || !WIFSTOPPED(st)) {
    killAndReap(pid);
    return {0, Error("cannot start " + path + ": it did not stop")};
  }
  return {pid, {}};
}

// A field of /proc/PID/status ("TracerPid", "Uid", "State"), "" when absent.
std::string statusField(int64_t pid, const std::string& field) {
  std::ifstream in(platform::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      size_t v = line.find_first_not_of(" \t", field.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

std::string processName(int64_t pid) {
  std::ifstream in(platform::Sprintf("/proc/%d/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Why the kernel refuses us this process, as far as can be told.
std::string permissionReason(int64_t pid) {
  const bool root = geteuid() == 0;
  std::ifstream scopeFile("/proc/sys/kernel/yama/ptrace_scope");
  int scope = -1;
  if (scopeFile >> scope) {
    const char* knob = "/proc/sys/kernel/yama/ptrace_scope";
    if (scope == 3) {
      return platform::Sprintf("the kernel's ptrace_scope is 3 (%s): no process may be traced "
                               "until the next reboot", knob);
    }
    if (scope == 2 && !root) {
      return platform::Sprintf("the kernel's ptrace_scope is 2 (%s): only root may attach; "
                               "run vantor as root", knob);
    }
    if (scope == 1 && !root) {
      return platform::Sprintf("the kernel's ptrace_scope is 1 (%s): a process may trace only "
                               "its own children; start the program with \"vantor exec\", run "
                               "vantor as root, or set it to 0 (sysctl kernel.yama.ptrace_scope=0)",
                               knob);
    }
  }
  std::istringstream uids(statusField(pid, "Uid"));
  unsigned long real = 0;
  if (uids >> real && real != geteuid() && !root) {
    return platform::Sprintf("process %d belongs to user %d; run vantor as that user or as root", pid,
                             static_cast<int64_t>(real));
  }
  return "vantor lacks the right to trace it (CAP_SYS_PTRACE; containers often drop it)";
}

Error attachError(int64_t pid, const Error& err) {
  std::string tracer = statusField(pid, "TracerPid");
  if (!tracer.empty() && tracer != "0") {
    int64_t t = std::strtoll(tracer.c_str(), nullptr, 10);
    return Error(platform::Sprintf("cannot attach to process %d: it is already traced by process %d (%s)",
                                   pid, t, processName(t)));
  }
  if (err.Message().ends_with(std::strerror(EPERM)) || err.Message().ends_with(std::strerror(EACCES))) {
    return Error(platform::Sprintf("cannot attach to process %d: %s: %s", pid, err.Message(),
                                   permissionReason(pid)));
  }
  return err.Wrap(platform::Sprintf("cannot attach to process %d: ", pid));
}

// The core's attach and load; malformed debugging information raises a
// parse failure there, which is this program's error like any other.
Result<std::unique_ptr<proctl::DebuggedProcess>> attachAndLoad(int64_t pid) {
  try {
    return proctl::NewDebugProcess(pid);
  } catch (const platform::ParseFailure& f) {
    return {nullptr, Error(f.what())};
  }
}

}  // namespace

Result<std::unique_ptr<Target>> Target::Exec(const std::string& program,
                                             const std::vector<std::string>& args) {
  const std::string path = findProgram(program);
  auto exe = OpenGoExecutable(path);
  if (exe.err) return {nullptr, exe.err};
  if (Error err = CheckDebugInfo(*exe.value.elf)) return {nullptr, err};
  const platform::GoFunc* mainFn = exe.value.symbols->LookupFunc("main.main");
  if (!mainFn) return {nullptr, Error(path + " has no main.main: it is not a Go program's executable")};

  auto pid = startStopped(path, args);
  if (pid.err) return {nullptr, pid.err};
  auto process = attachAndLoad(pid.value);
  if (process.err) {
    killAndReap(pid.value);
    return {nullptr, process.err};
  }
  // The stop of the hand-over is over; the core's attach holds the program.
  kill(pid.value, SIGCONT);
  std::unique_ptr<Target> t(new Target(std::move(process.value), true));

  // Run the runtime's start-up and the package initializers, up to main.main's
  // body (past its stack check, where a function breakpoint goes too).
  const uint64_t mainStart = AfterPrologue(t->Process().DebugLine.get(), *mainFn);
  auto bp = t->Break(mainStart);
  if (bp.err) return {nullptr, bp.err.Wrap("cannot stop at main.main: ")};
  auto stop = t->Continue();
  if (stop.err) return {nullptr, stop.err.Wrap("cannot run to main.main: ")};
  if (stop.value.kind == Stop::Kind::Exited) {
    return {nullptr, Error(platform::Sprintf("%s exited with status %d before main.main", path,
                                             stop.value.status))};
  }
  if (stop.value.kind == Stop::Kind::Killed) {
    return {nullptr, Error(platform::Sprintf("%s was killed by %s before main.main", path,
                                             SignalName(stop.value.signal)))};
  }
  if (stop.value.kind != Stop::Kind::Breakpoint || stop.value.pc != mainStart) {
    return {nullptr, Error(path + " stopped before main.main at an unexpected place")};
  }
  if (Error err = t->Clear(mainStart)) return {nullptr, err};
  t->stop_ = Stop{Stop::Kind::Step, mainStart, 0, 0, nullptr};
  return {std::move(t), {}};
}

Result<std::unique_ptr<Target>> Target::Attach(int64_t pid) {
  if (pid == getpid()) return {nullptr, Error("cannot attach to vantor itself")};
  struct stat st;
  if (stat(platform::Sprintf("/proc/%d", pid).c_str(), &st) != 0) {
    return {nullptr, Error(platform::Sprintf("no process with pid %d", pid))};
  }
  if (statusField(pid, "State").starts_with("Z")) {
    return {nullptr, Error(platform::Sprintf("process %d has ended (a zombie waiting for its parent)", pid))};
  }
  const std::string exePath = platform::Sprintf("/proc/%d/exe", pid);
  if (access(exePath.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    return {nullptr, Error(platform::Sprintf("cannot attach to process %d: its executable cannot be read: %s",
                                             pid, permissionReason(pid)))};
  }
  char target[4096];
  ssize_t n = readlink(exePath.c_str(), target, sizeof target - 1);
  const std::string shown = n > 0 ? std::string(target, static_cast<size_t>(n)) : exePath;
  auto exe = OpenGoExecutable(exePath);
  if (exe.err) {
    return {nullptr, Error(platform::Sprintf("process %d (%s) is not a Go program: %s", pid, shown,
                                             exe.err.Message()))};
  }
  if (Error err = CheckDebugInfo(*exe.value.elf)) return {nullptr, err};
  auto process = attachAndLoad(pid);
  if (process.err) return {nullptr, attachError(pid, process.err)};
  std::unique_ptr<Target> t(new Target(std::move(process.value), false));
  auto regs = t->Process().Registers();
  t->stop_ = Stop{Stop::Kind::Step, regs.err ? 0 : regs.value->rip, 0, 0, nullptr};
  return {std::move(t), {}};
}

}  // namespace cli
