/*
 * Searches names with RE2 and keeps the last compiled pattern in one process-wide cache, since a
 * selection tries one pattern on many names.
 */
#include "platform/scenario/match.h"

#include <re2/re2.h>

#include <memory>

namespace platform::scenario {
namespace {

struct Cache {
  std::string matchPat;
  std::unique_ptr<RE2> matchRe;
  int compiles = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

Result<bool> matchString(const std::string& pat, const std::string& str) {
  Cache& c = cache();
  // The null check matters for an empty pattern on the first call, and makes a bad pattern compile
  // again each time.
  if (!c.matchRe || c.matchPat != pat) {
    c.matchPat = pat;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pat, opts);
    ++c.compiles;
    if (!re->ok()) {
      c.matchRe.reset();
      return {false, Error("error parsing regexp: " + re->error())};
    }
    c.matchRe = std::move(re);
  }
  return {RE2::PartialMatch(str, *c.matchRe), Error()};
}

MatchCacheState MatcherCache() {
  const Cache& c = cache();
  return {c.matchPat, c.matchRe != nullptr, c.compiles};
}

}  // namespace platform::scenario
