// Source listing: the lines of a source file around a line, the current one
// marked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace cli {

class SourceFiles {
 public:
  // The lines of the file at path, read once and kept.
  [[nodiscard]] platform::Result<const std::vector<std::string>*> Lines(const std::string& path);

 private:
  std::map<std::string, std::vector<std::string>> files_;
};

// Lines first..last (1-based, clipped to the file) as "NNNN\ttext" rows, the
// row of `marked` prefixed with "=>".
std::string FormatListing(const std::vector<std::string>& lines, int64_t first, int64_t last,
                          int64_t marked);

}  // namespace cli
