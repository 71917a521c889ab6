// What the scenario framework hands to a scenario and to a benchmark body.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace platform::scenario {

// Thrown by a fatal failure to end the scenario at once. The stack unwinds,
// so every clean-up a scenario armed (a destructor) still runs. It does not
// derive from std::exception, so code that catches those lets it pass.
struct ScenarioAbort {};

class ScenarioContext {
 public:
  explicit ScenarioContext(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  bool Failed() const { return failed_; }
  const std::vector<std::string>& Messages() const { return messages_; }

  // Fatal, joined: the operands' plain texts joined with blanks.
  template <class... A>
  [[noreturn]] void Fatal(const A&... operands) {
    fail(Join(operands...));
    throw ScenarioAbort{};
  }

  // Fatal, formatted.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... operands) {
    fail(Sprintf(format, operands...));
    throw ScenarioAbort{};
  }

  // Non-fatal, formatted: the scenario is marked failed and goes on.
  template <class... A>
  void Errorf(std::string_view format, const A&... operands) {
    fail(Sprintf(format, operands...));
  }

  // A line shown with the scenario's report; not a failure.
  template <class... A>
  void Logf(std::string_view format, const A&... operands) {
    messages_.push_back(Sprintf(format, operands...));
  }

  // Records a failure without ending the scenario (used by the runner too).
  void fail(std::string message) {
    failed_ = true;
    messages_.push_back(std::move(message));
  }

 private:
  std::string name_;
  bool failed_ = false;
  std::vector<std::string> messages_;
};

class BenchmarkContext {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BenchmarkContext(int64_t n) : N(n) {}

  // Iterations the body must perform.
  const int64_t N;

  // Discards the time measured so far.
  void ResetTimer() {
    if (running_) start_ = Clock::now();
    elapsed_ = Clock::duration::zero();
  }
  void StopTimer() {
    if (running_) elapsed_ += Clock::now() - start_;
    running_ = false;
  }
  void StartTimer() {
    if (!running_) start_ = Clock::now();
    running_ = true;
  }

  Clock::duration Elapsed() const {
    return running_ ? elapsed_ + (Clock::now() - start_) : elapsed_;
  }

 private:
  bool running_ = true;
  Clock::time_point start_ = Clock::now();
  Clock::duration elapsed_{};
};

}  // namespace platform::scenario
