/*
 * Evaluates a symbol by name with standard output diverted, and brings error results and parse
 * exceptions into one form. The name is tried as typed, then, if it has no dot, with "main." in
 * front; only after both fail is the error worded for the user. The diversion replaces the
 * descriptor of the whole process, so anything other threads print meanwhile is lost too.
 */
#include "cmd/variables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace cli {
namespace {

// Points standard output at the null device for the life of the object.
class SilencedStdout {
 public:
  SilencedStdout() {
    // Text buffered before the switch would otherwise be flushed into the null device.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved copy the output could not be restored, so it is then left alone.
    if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
  }
  ~SilencedStdout() {
    // Whatever the lookup left in the buffers must go out while the descriptor still points at the
    // null device.
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

platform::Result<proctl::Variable> evalQuietly(proctl::DebuggedProcess& process,
                                               const std::string& name) {
  SilencedStdout quiet;
  try {
    auto r = process.EvalSymbol(name);
    if (r.err) return {{}, r.err};
    return {*r.value, {}};
  } catch (const platform::ParseFailure& f) {
    return {{}, platform::Error(f.what())};
  }
}

}  // namespace

platform::Result<proctl::Variable> LookUpVariable(proctl::DebuggedProcess& process,
                                                  const std::string& name) {
  auto v = evalQuietly(process, name);
  if (v.err && name.find('.') == std::string::npos) {
    auto global = evalQuietly(process, "main." + name);
    if (!global.err) return global;
  }
  // This is still the error for the name as typed; the retry's own error is dropped.
  if (v.err && v.err.Message() == "Could not find symbol value") {
    return {{}, platform::Error("No symbol \"" + name + "\" in the program.")};
  }
  return v;
}

std::string FormatVariable(const proctl::Variable& v) { return "var " + v.Name + " " + v.Type; }

}  // namespace cli
