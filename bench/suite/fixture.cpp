#include "bench/suite/fixture.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "bench/suite/inputs.h"

namespace bench {

std::unique_ptr<RunningFixture> RunningFixture::Start(const std::string& path, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) Die("pipe failed");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    // Die() and crashes end the benchmark without the destructor: the
    // fixture must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  auto child = std::unique_ptr<RunningFixture>(new RunningFixture(pid));
  // "ready\n" once its libraries have run; end of file if it failed.
  std::string got;
  char c;
  while (got.size() < 6 && read(out[0], &c, 1) == 1) got += c;
  close(out[0]);
  if (got != "ready\n") Die("fixture " + path + " did not start");
  return child;
}

RunningFixture::~RunningFixture() {
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
  }
}

}  // namespace bench
