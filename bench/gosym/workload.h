// The questions both benchmark programs ask of the go command's table; the
// Go peer (peer/main.go) picks the same ones by the same rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/gosym/go_symbol_table.h"

namespace gosym_bench {

constexpr size_t kFuncStep = 7;

// Every 7th function: its middle PC and its name.
inline std::vector<uint64_t> QueryPCs(const platform::GoSymbolTable& t) {
  std::vector<uint64_t> pcs;
  for (size_t i = 0; i < t.Funcs().size(); i += kFuncStep) {
    const auto& f = t.Funcs()[i];
    pcs.push_back(f.Entry + (f.End - f.Entry) / 2);
  }
  return pcs;
}

inline std::vector<std::string> QueryNames(const platform::GoSymbolTable& t) {
  std::vector<std::string> names;
  for (size_t i = 0; i < t.Funcs().size(); i += kFuncStep) names.push_back(t.Funcs()[i].Name);
  return names;
}

// Every 3rd line of two sources: the go command's main and the runtime's
// maps (whose code is inlined into many packages).
inline std::vector<std::pair<std::string, int64_t>> QueryLines() {
  const std::pair<const char*, int64_t> files[] = {{"/usr/lib/go-1.19/src/cmd/go/main.go", 254},
                                                   {"/usr/lib/go-1.19/src/runtime/map.go", 1418}};
  std::vector<std::pair<std::string, int64_t>> lines;
  for (const auto& [file, n] : files) {
    for (int64_t l = 1; l <= n; l += 3) lines.emplace_back(file, l);
  }
  return lines;
}

}  // namespace gosym_bench
