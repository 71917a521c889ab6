// Writes small .gopclntab tables in each layout, from a plain description of
// functions, files and line ranges, for tests of the reader. The layouts are
// the ones the Go linker writes (see debug/gosym's reader for the facts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gosym/pcln_header.h"

namespace gosym_test {

// One range of a pc-value table: the value holds from the previous range's
// end (or the entry) up to entry + end.
struct Range {
  uint32_t end;
  int32_t value;
};

struct FakeFunc {
  std::string name;
  uint64_t entry;             // absolute address
  std::vector<Range> files;   // values index FakeTable::files
  std::vector<Range> lines;
  bool noCU = false;          // Go 1.16 on: no compilation unit (linker-made)
  size_t unit = 0;            // Go 1.16 on: index into FakeTable::units
};

struct FakeTable {
  platform::GoPclnVersion version = platform::GoPclnVersion::Go118;
  bool bigEndian = false;
  uint8_t ptrSize = 8;
  uint8_t quantum = 1;
  uint64_t textStart = 0;
  std::vector<std::string> files;
  // Go 1.16 on: each compilation unit's file list (indexes into files);
  // none given: one unit that lists every file in order.
  std::vector<std::vector<size_t>> units;
  std::vector<FakeFunc> funcs;  // sorted by entry
  uint64_t end = 0;             // end PC of the last function
};

std::vector<uint8_t> WritePclntab(const FakeTable& t);

// Offsets into a written table, for corrupting it on purpose.
struct WrittenOffsets {
  size_t header = 0;    // first header word (after the 8 fixed bytes)
  size_t functab = 0;
  size_t pctab = 0;  // what pc-value table offsets count from
  std::vector<size_t> funcRecords;  // each function's _func record
  size_t pcln0 = 0;                 // where function 0's pcln offset is stored
  size_t nameoff0 = 0;              // where function 0's name offset is stored
};
std::vector<uint8_t> WritePclntab(const FakeTable& t, WrittenOffsets& where);

}  // namespace gosym_test
