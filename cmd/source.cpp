/*
 * Reads a source file whole on first use, keeps its lines by path, and lays out a range of them as
 * numbered rows.
 */
#include "cmd/source.h"

#include <cerrno>
#include <fstream>


namespace cli {

platform::Result<const std::vector<std::string>*> SourceFiles::Lines(const std::string& path) {
  if (auto it = files_.find(path); it != files_.end()) return {&it->second, {}};
  std::ifstream in(path);
  if (!in) return {nullptr, platform::Error::FromErrno("cannot read " + path, errno)};
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // Map nodes stay put as others are added, so pointers handed out earlier remain valid. A failed
  // open stores nothing and is tried again next time.
  return {&files_.emplace(path, std::move(lines)).first->second, {}};
}

std::string FormatListing(const std::vector<std::string>& lines, int64_t first, int64_t last,
                          int64_t marked) {
  // For a 10-line file, -2..15 becomes 1..10; 12..15 becomes 12..10 and gives an empty string.
  if (first < 1) first = 1;
  if (last > static_cast<int64_t>(lines.size())) last = static_cast<int64_t>(lines.size());
  std::string out;
  for (int64_t n = first; n <= last; ++n) {
    out += n == marked ? "=> " : "   ";
    std::string num = std::to_string(n);
    if (num.size() < 4) out.append(4 - num.size(), ' ');
    out += num;
    out += '\t';
    out += lines[static_cast<size_t>(n - 1)];
    out += '\n';
  }
  return out;
}

}  // namespace cli
