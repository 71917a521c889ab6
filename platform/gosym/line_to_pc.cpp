// From a file and line to the line's first PC. Like Go's reader, the answer
// is the lowest PC of the first function, in address order, that has code of
// that line of that file. Rather than scanning every function's tables for
// each question, a file's first question maps all its lines at once, from
// the functions that can hold its code: those of the compilation units that
// list the file (Go 1.16 on; every function in Go 1.2 tables) whose file
// table names it.
#include <algorithm>
#include <limits>
#include <optional>

#include "platform/gosym/func_fields.h"
#include "platform/gosym/go_symbol_table.h"
#include "platform/gosym/pc_value.h"

namespace platform {

bool GoSymbolTable::cuFiles(size_t i, const uint8_t*& cu, size_t& len) const {
  cu = nullptr;
  len = 0;
  if (!layout_.HasCompilationUnits()) return true;
  const uint32_t cuoff = field(i, funcfield::kCUOffset);
  // Functions without a compilation unit are linker-made; no file is theirs.
  if (cuoff == funcfield::kNone) return false;
  const uint64_t at = uint64_t(layout_.cutab) + funcfield::UnitByteOffset(cuoff);
  if (at > bytes_.Size()) return false;
  cu = bytes_.Data() + at;
  len = bytes_.Size() - at;
  return true;
}

int64_t GoSymbolTable::fileKey(const uint8_t* cu, size_t cuLen, int32_t fno) const {
  if (!layout_.HasCompilationUnits()) return fno;
  if (fno < 0 || uint64_t(fno) * 4 + 4 > cuLen) return -1;
  return PclnBytes({cu, cuLen}, layout_.bigEndian).U32(size_t(fno) * 4);
}

bool GoSymbolTable::hasFile(size_t i, int64_t key) const {
  const uint32_t pcfile = field(i, funcfield::kPCFile);
  // Without both tables a function has no lines to give.
  if (pcfile == 0 || field(i, funcfield::kPCLine) == 0) return false;
  const uint8_t* cu;
  size_t cuLen;
  if (!cuFiles(i, cu, cuLen)) return false;
  PCValueTable fp(bytes_, layout_, pcfile, entryPC(i));
  while (fp.Step()) {
    if (fileKey(cu, cuLen, fp.Value()) == key) return true;
  }
  return false;
}

void GoSymbolTable::addFileLines(size_t i, int64_t key, std::unordered_map<int32_t, uint64_t>& first) const {
  const uint8_t* cu;
  size_t cuLen;
  if (!cuFiles(i, cu, cuLen)) return;
  const uint64_t entry = entryPC(i);
  PCValueTable fp(bytes_, layout_, field(i, funcfield::kPCFile), entry);
  PCValueTable fl(bytes_, layout_, field(i, funcfield::kPCLine), entry);
  // Walk both tables together: each piece where a file range and a line
  // range overlap has one file and one line, and the pieces come in
  // ascending PC order.
  if (!fp.Step() || !fl.Step()) return;
  uint64_t fileStart = entry, lineStart = entry;
  int64_t fileKeyNow = fileKey(cu, cuLen, fp.Value());
  for (;;) {
    const uint64_t from = std::max(fileStart, lineStart);
    // A line found at PC 0 counts as not found, as in Go's reader.
    if (fileKeyNow == key && from < std::min(fp.PC(), fl.PC()) && from != 0) first.emplace(fl.Value(), from);
    if (fp.PC() <= fl.PC()) {
      fileStart = fp.PC();
      if (!fp.Step()) return;
      fileKeyNow = fileKey(cu, cuLen, fp.Value());
    } else {
      lineStart = fl.PC();
      if (!fl.Step()) return;
    }
  }
}

void GoSymbolTable::buildFileIndex() const {
  fileByName_.reserve(files_.size());
  for (uint32_t k = 0; k < files_.size(); k++) fileByName_[files_[k].name] = k;  // last one wins
  if (!layout_.HasCompilationUnits()) return;

  // Units are known by where their file lists start.
  std::vector<uint32_t> starts;
  for (size_t i = 0; i < funcs_.size(); i++) {
    const uint32_t cuoff = field(i, funcfield::kCUOffset);
    // A unit's functions mostly lie together: keep one start per run.
    if (cuoff != funcfield::kNone && (starts.empty() || starts.back() != funcfield::UnitByteOffset(cuoff))) {
      starts.push_back(funcfield::UnitByteOffset(cuoff));
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  unitFuncs_.resize(starts.size());
  std::optional<uint32_t> lastStart;
  size_t unit = 0;
  for (size_t i = 0; i < funcs_.size(); i++) {
    const uint32_t cuoff = field(i, funcfield::kCUOffset);
    if (cuoff == funcfield::kNone) continue;
    const uint32_t start = funcfield::UnitByteOffset(cuoff);
    if (start != lastStart) {
      unit = size_t(std::lower_bound(starts.begin(), starts.end(), start) - starts.begin());
      lastStart = start;
    }
    unitFuncs_[unit].push_back(uint32_t(i));
  }

  // A unit's list runs to the next unit's; the last one's to the next
  // sub-table (or the end of the data).
  uint64_t tableEnd = bytes_.Size();
  for (size_t off : {layout_.funcnametab, layout_.filetab, layout_.pctab, layout_.funcdata}) {
    if (off > layout_.cutab) tableEnd = std::min<uint64_t>(tableEnd, off);
  }
  // File keys are offsets into the file table: index them directly.
  std::vector<int32_t> fileOfKey(files_.empty() ? 0 : files_.back().key + 1, -1);
  for (size_t f = 0; f < files_.size(); f++) fileOfKey[files_[f].key] = int32_t(f);
  fileUnits_.resize(files_.size());
  for (size_t u = 0; u < starts.size(); u++) {
    const uint64_t from = uint64_t(layout_.cutab) + starts[u];
    const uint64_t to = u + 1 < starts.size() ? uint64_t(layout_.cutab) + starts[u + 1] : tableEnd;
    for (uint64_t at = from; at + 4 <= to && bytes_.Has(at, 4); at += 4) {
      const uint32_t key = bytes_.U32(at);
      if (key >= fileOfKey.size() || fileOfKey[key] < 0) continue;
      auto& units = fileUnits_[size_t(fileOfKey[key])];
      if (units.empty() || units.back() != u) units.push_back(uint32_t(u));
    }
  }
}

std::vector<uint32_t> GoSymbolTable::candidateFuncs(uint32_t file) const {
  std::vector<uint32_t> out;
  if (!layout_.HasCompilationUnits()) {
    out.resize(funcs_.size());
    for (uint32_t i = 0; i < out.size(); i++) out[i] = i;
    return out;
  }
  for (uint32_t u : fileUnits_[file]) out.insert(out.end(), unitFuncs_[u].begin(), unitFuncs_[u].end());
  if (fileUnits_[file].size() > 1) std::sort(out.begin(), out.end());
  return out;
}

const std::unordered_map<int32_t, uint64_t>& GoSymbolTable::linesOfFile(uint32_t file) const {
  std::lock_guard<std::mutex> lock(fileLinesMu_);
  auto it = fileLines_.find(file);
  if (it != fileLines_.end()) return it->second;
  const int64_t key = files_[file].key;
  std::unordered_map<int32_t, uint64_t> first;
  // Functions in address order, so a line's first PC is the first one seen.
  for (uint32_t i : candidateFuncs(file)) {
    if (hasFile(i, key)) addFileLines(i, key, first);
  }
  return fileLines_.emplace(file, std::move(first)).first->second;
}

uint64_t GoSymbolTable::LineToPC(std::string_view file, int64_t line) const {
  if (line < std::numeric_limits<int32_t>::min() || line > std::numeric_limits<int32_t>::max()) return 0;
  std::call_once(fileOnce_, [this] { buildFileIndex(); });
  auto it = fileByName_.find(file);
  if (it == fileByName_.end()) return 0;
  const auto& lines = linesOfFile(it->second);
  auto at = lines.find(int32_t(line));
  return at == lines.end() ? 0 : at->second;
}

}  // namespace platform
