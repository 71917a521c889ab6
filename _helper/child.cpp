#include "_helper/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace helper {

using platform::Error;
using platform::Result;

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// SIGKILL and reap.
void killAndReap(int pidfd) {
  pidfdSignal(pidfd, SIGKILL);
  for (;;) {
    siginfo_t info{};
    // A traced child may still report a stop first; wait on until it is gone.
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL) < 0) {
      if (errno == EINTR) continue;
      return;  // already reaped
    }
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return;
  }
}

// Kills and reaps every child of this process that one thread of it lists
// in /proc/self/task/<tid>/children. Async-signal-safe: raw syscalls and
// stack buffers only. An unreaped child keeps its pid, so killing by pid
// cannot hit another process.
void killChildrenOf(const char* tid) {
  char path[64] = "/proc/self/task/";
  size_t n = std::strlen(path);
  for (const char* c = tid; *c && n < 40; ++c) path[n++] = *c;
  std::memcpy(path + n, "/children", 10);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char list[4096];
  ssize_t len = read(fd, list, sizeof list - 1);
  close(fd);
  if (len <= 0) return;
  long pid = 0;
  for (ssize_t i = 0; i <= len; ++i) {
    if (i < len && list[i] >= '0' && list[i] <= '9') {
      pid = pid * 10 + (list[i] - '0');
      continue;
    }
    if (pid > 0) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      while (waitpid(static_cast<pid_t>(pid), nullptr, __WALL) < 0 && errno == EINTR) {
      }
    }
    pid = 0;
  }
}

// Every child of every thread: also one forked an instant ago, that no
// Child owns yet.
void killAllChildren() {
  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      if (d->d_name[0] != '.') killChildrenOf(d->d_name);
      off += d->d_reclen;
    }
  }
  close(dir);
}

void onInterrupt(int sig) {
  const int saved = errno;
  killAllChildren();
  errno = saved;
  signal(sig, SIG_DFL);
  raise(sig);  // dies of it once the handler returns
}

[[noreturn]] void childFail(int pipeFd, int err) {
  ssize_t ignored = write(pipeFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

namespace {

// CPU time a thread has used, in ns: the scheduler's own figure where the
// kernel keeps it, else stat's clock ticks. -1 once the thread has ended.
int64_t threadCpuNs(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::ifstream statFile(task + "/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return -1;
  // After the parenthesised name: the state (3rd field of the line), then
  // utime and stime are the 14th and 15th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, skip;
  fields >> state;
  if (state == "Z" || state == "X") return -1;
  std::ifstream schedstat(task + "/schedstat");
  long long ns = 0;
  if (schedstat >> ns) return ns;
  for (int i = 4; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

}  // namespace

void AwaitStartUp(pid_t pid, std::chrono::milliseconds maxWait) {
  // Counted from here: the exec may already have charged the thread many
  // milliseconds for tearing down its copy of the runner's memory.
  const int64_t base = threadCpuNs(pid);
  constexpr int64_t kStartUpNs = 20'000'000;
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  while (base >= 0 && std::chrono::steady_clock::now() < deadline) {
    const int64_t ns = threadCpuNs(pid);
    if (ns < 0 || ns - base >= kStartUpNs) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void InstallInterruptCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) < 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = onInterrupt;
      sigemptyset(&sa.sa_mask);
      for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, other);
      sa.sa_flags = SA_RESTART;
      sigaction(sig, &sa, nullptr);
    }
  });
}

Child::Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (pidfd_ < 0) return;
  killAndReap(pidfd_);
  close(pidfd_);
  pidfd_ = -1;
}

Error Child::Signal(int sig) const {
  if (pidfd_ < 0 || pidfdSignal(pidfd_, sig) < 0) return Error::FromErrno("kill", pidfd_ < 0 ? ESRCH : errno);
  return Error();
}

Result<std::unique_ptr<Child>> StartChild(const std::string& path) {
  InstallInterruptCleanup();
  const std::string what = "fork/exec " + path;
  // Closed on exec: end of file tells the exec succeeded, four bytes carry
  // the errno of a failed one.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return {nullptr, Error::FromErrno(what, errno)};
  // With a standard stream closed the pipe may sit on 0-2, which the child
  // points at /dev/null: move it above them.
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int err = errno;
      close(fds[0]);
      close(fds[1]);
      return {nullptr, Error::FromErrno(what, err)};
    }
    close(fd);
    fd = moved;
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return {nullptr, Error::FromErrno(what, err)};
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    close(fds[0]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A safety net should the runner die without its clean-up.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) childFail(fds[1], errno);
    if (getppid() != parent) childFail(fds[1], ESRCH);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) childFail(fds[1], errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(null, fd) < 0) childFail(fds[1], errno);
    }
    if (null > 2) close(null);
    execve(path.c_str(), argv, environ);
    childFail(fds[1], errno);
  }
  close(fds[1]);
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    kill(pid, SIGKILL);  // not reaped yet, so the pid is still ours
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    return {nullptr, Error::FromErrno(what, err)};
  }
  auto child = std::make_unique<Child>(pid, pidfd);
  int execErr = 0;
  ssize_t n;
  do {
    n = read(fds[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  const int readErr = errno;
  close(fds[0]);
  if (n == 0) return {std::move(child), Error()};
  child->Kill();
  if (n == static_cast<ssize_t>(sizeof execErr)) return {nullptr, Error::FromErrno(what, execErr)};
  return {nullptr, Error::FromErrno(what, n < 0 ? readErr : EPIPE)};
}

}  // namespace helper
