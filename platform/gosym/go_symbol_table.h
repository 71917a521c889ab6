// The Go runtime's function and PC-to-line table of an executable, read from
// .gopclntab in each layout the Go toolchains write (1.2, 1.16, 1.18, 1.20).
//
// Building reads the header, the function table and the file table and
// checks their bounds; a function's pc-value tables are decoded only when a
// query needs them, every read bounds-checked. Answers follow Go's own
// debug/gosym, including its -1 line for a PC that a function's line table
// does not reach (alignment padding after the function's code).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/gosym/pcln_header.h"

namespace platform {

struct GoFunc {
  std::string Name;
  uint64_t Entry = 0;
  uint64_t End = 0;  // first PC after the function (the next one's entry)
};

struct GoLine {
  std::string File;
  int64_t Line = 0;
  const GoFunc* Func = nullptr;
};

class GoSymbolTable {
 public:
  // .gosymtab contents, .gopclntab contents (kept by the table), .text start
  // address. Every Go release since 1.3 writes .gosymtab empty and keeps
  // everything in .gopclntab; .gosymtab is accepted and not read.
  [[nodiscard]] static Result<std::unique_ptr<GoSymbolTable>> Build(
      std::span<const uint8_t> gosymtab, std::vector<uint8_t> gopclntab, uint64_t textStart);

  GoSymbolTable(const GoSymbolTable&) = delete;
  GoSymbolTable& operator=(const GoSymbolTable&) = delete;

  // The function of that full name (e.g. "main.main"), the first in
  // address order when names repeat; nullptr when none.
  const GoFunc* LookupFunc(std::string_view name) const;
  // The function whose [Entry, End) covers pc; nullptr when none.
  const GoFunc* PCToFunc(uint64_t pc) const;
  // File, line and function of pc; {"", 0, nullptr} when no function covers
  // it. A covered PC the function's tables do not reach gives line -1 and
  // file "".
  GoLine PCToLine(uint64_t pc) const;
  // The first (lowest) PC of the line in the file; 0 if either is unknown.
  uint64_t LineToPC(std::string_view file, int64_t line) const;
  // Every function, sorted by Entry.
  const std::vector<GoFunc>& Funcs() const { return funcs_; }

  // The file table's names, in table order.
  std::vector<std::string> Files() const;
  GoPclnVersion Version() const { return layout_.version; }
  uint64_t TextStart() const { return textStart_; }

 private:
  GoSymbolTable(std::vector<uint8_t> data, uint64_t textStart)
      : data_(std::move(data)), textStart_(textStart) {}

  Error load();
  Error loadFuncs();
  Error loadFiles();

  // Fields of the _func record of function i.
  uint64_t entryPC(size_t i) const;
  uint32_t field(size_t i, uint32_t n) const;
  // The file name a pcfile value of function i stands for, or nothing.
  std::string_view fileName(size_t i, int32_t fno) const;

  // Line to PC (line_to_pc.cpp).
  // The file-table key (Go 1.2: index; later: name offset) that a pcfile
  // value stands for in a unit's file list, or -1.
  int64_t fileKey(const uint8_t* cu, size_t cuLen, int32_t fno) const;
  // The file list of function i's compilation unit (Go 1.16 on); false when
  // it has none.
  bool cuFiles(size_t i, const uint8_t*& cu, size_t& len) const;
  // Whether function i has code of the file with that key.
  bool hasFile(size_t i, int64_t key) const;
  // Adds the first PC of each line of that file in function i to first,
  // unless the line is there already.
  void addFileLines(size_t i, int64_t key, std::unordered_map<int32_t, uint64_t>& first) const;
  void buildFileIndex() const;
  // Each line of the file (files_ index) to its first PC; made on the
  // file's first question.
  const std::unordered_map<int32_t, uint64_t>& linesOfFile(uint32_t file) const;
  std::vector<uint32_t> candidateFuncs(uint32_t file) const;
  void buildNameIndex() const;

  std::vector<uint8_t> data_;
  uint64_t textStart_ = 0;
  PclnBytes bytes_;
  PclnLayout layout_;
  std::vector<GoFunc> funcs_;
  std::vector<uint64_t> entries_;   // funcs_[i].Entry, then the last End
  std::vector<uint64_t> funcOff_;   // offset of function i's _func record in data_
  // The file table: name of each entry with its key.
  struct FileEntry {
    std::string_view name;
    uint32_t key;
  };
  std::vector<FileEntry> files_;

  // Indexes made on first use, so that building stays cheap; safe for
  // callers on several threads.
  mutable std::once_flag nameOnce_;
  mutable std::unordered_map<std::string_view, uint32_t> byName_;
  mutable std::once_flag fileOnce_;
  mutable std::unordered_map<std::string_view, uint32_t> fileByName_;  // -> index in files_
  // Go 1.16 on: the functions of each compilation unit, and the units whose
  // file lists name each file; a function's code can only come from files
  // of its unit.
  mutable std::vector<std::vector<uint32_t>> unitFuncs_;
  mutable std::vector<std::vector<uint32_t>> fileUnits_;
  mutable std::mutex fileLinesMu_;
  mutable std::unordered_map<uint32_t, std::unordered_map<int32_t, uint64_t>> fileLines_;
};

}  // namespace platform
