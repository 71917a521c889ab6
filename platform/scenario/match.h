// The name matcher that selects scenarios and benchmarks: an unanchored
// regular-expression search (RE2, the syntax of Go's own regexp) with a
// one-entry cache of the pattern compiled last.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::scenario {

// (whether pat matches anywhere in str, the compiler's error for a bad pat).
[[nodiscard]] Result<bool> matchString(const std::string& pat, const std::string& str);

// The cache as it stands, for tests: the pattern compiled last, whether it
// compiled, and how many compilations the process has made.
struct MatchCacheState {
  std::string matchPat;
  bool hasRe = false;
  int compiles = 0;
};
MatchCacheState MatcherCache();

}  // namespace platform::scenario
