// Runs the vantor executable from a test: with a script on standard input,
// or on a pseudo-terminal that the test types into. Whatever way a test
// ends, vantor and any program it reported starting are killed and reaped.
#pragma once

#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace cli_test {

inline const char* VantorPath() { return VANTOR_CLI; }

struct Run {
  std::string out;  // standard output (and standard error when merged)
  std::string err;
  int status = -1;  // exit status; -1 when it did not exit normally
};

// The pid in "Started process N": a program vantor started. 0 when none.
inline pid_t ReportedPid(const std::string& out) {
  std::smatch m;
  static const std::regex re("Started process ([0-9]+)");
  return std::regex_search(out, m, re) ? static_cast<pid_t>(std::stol(m[1])) : 0;
}

// Kills a program vantor started, should vantor have left it behind.
inline void KillLeftover(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

inline void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Starts the program at path with its streams on /dev/null; returns once it
// has executed it (a pipe closed by the exec tells), 0 when it could not.
inline pid_t StartProgram(const std::string& path) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(path.c_str(), path.c_str(), nullptr);
    (void)!write(done[1], "x", 1);
    _exit(127);
  }
  close(done[1]);
  char c;
  ssize_t n;
  while ((n = read(done[0], &c, 1)) < 0 && errno == EINTR) {
  }
  close(done[0]);
  if (pid < 0) return 0;
  if (n != 0) {
    KillAndReap(pid);
    return 0;
  }
  return pid;
}

// Runs vantor with args and input on standard input. A run that outlives the
// deadline is killed (the test then fails on its output, never hangs).
// With asUser, vantor runs as that user (the test must be root).
inline Run RunVantor(const std::vector<std::string>& args, const std::string& input = "",
                     bool mergeStderr = false, std::chrono::seconds deadline = std::chrono::seconds(120),
                     uid_t asUser = 0) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (asUser != 0 && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(mergeStderr ? out[1] : err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(VantorPath())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Run r;
  const auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  kill(pid, SIGKILL);  // a no-op unless the deadline passed
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  KillLeftover(ReportedPid(r.out));
  return r;
}

// vantor on a pseudo-terminal: the test types, vantor's terminal output is
// read back.
class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(VantorPath())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PtySession() {
    KillLeftover(ReportedPid(all_));
    KillAndReap(pid_);
    if (master_ >= 0) close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  pid_t Pid() const { return pid_; }
  void Send(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  // Reads until `text` has appeared in what was read since the last Expect
  // (or the deadline passes); returns what was read, up to and with it.
  std::string Expect(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (size_t at = pending_.find(text); at != std::string::npos) {
        std::string got = pending_.substr(0, at + text.size());
        pending_.erase(0, at + text.size());
        return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
      all_.append(buf, static_cast<size_t>(n));
    }
  }

  const std::string& All() const { return all_; }

  // Reads what the terminal holds now, so that vantor never blocks writing.
  void Drain() {
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      pending_.append(buf, static_cast<size_t>(n));
      all_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for vantor to end; its exit status, -1 when it did not exit.
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int st = 0;
    for (;;) {
      Drain();
      pid_t got = waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      usleep(10000);
    }
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string pending_;
  std::string all_;
};

}  // namespace cli_test
