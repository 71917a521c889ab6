// .debug_line: unit headers, directory and file tables, and the location
// queries on a unit's line-number program.
//
// A section holds one unit per compilation unit (one per package for Go),
// each bounded by its unit_length. Parsing decodes headers and tables only;
// the programs are executed by the queries (state_machine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/error.h"

namespace platform {
class ElfFile;
}

namespace line {

struct DebugLinePrologue {
  uint32_t Length = 0;  // unit_length as stored (0xffffffff for the 64-bit format)
  uint16_t Version = 0;
  uint32_t PrologueLength = 0;  // header_length as stored (low 32 bits in the 64-bit format)
  uint8_t MinInstrLength = 0;
  uint8_t InitialIsStmt = 0;
  int8_t LineBase = 0;
  uint8_t LineRange = 0;
  uint8_t OpcodeBase = 0;
  std::vector<uint8_t> StdOpLengths;  // (OpcodeBase - 1) mod 256 entries

  // Fields of the later versions and of the 64-bit format.
  uint64_t UnitLength = 0;    // bytes of the unit after the length field
  uint64_t HeaderLength = 0;  // bytes of the header after the header_length field
  bool Dwarf64 = false;
  uint8_t MaxOpsPerInstr = 1;  // version 4 and later
  uint8_t AddressSize = 8;     // version 5
  uint8_t SegSelectorSize = 0; // version 5
  // Offset in the unit where the header_length field ends: the program
  // starts HeaderLength bytes further on.
  uint64_t HeaderLengthEnd = 0;
};

struct FileEntry {
  std::string Name;  // as stored, not joined to any directory
  uint64_t DirIdx = 0;
  uint64_t LastModTime = 0;
  uint64_t Length = 0;
  // Name joined to its include directory when Name is relative: what the
  // File register and the queries report.
  std::string Path;
};

// The result of every location query.
struct Location {
  std::string File;
  int64_t Line = 0;
  uint64_t Address = 0;
  // The line change made by the most recent row that changed the line,
  // counted from the row before it; negative when the line went back.
  int64_t Delta = 0;

  bool operator==(const Location&) const = default;
};

// One row of the line table, as the program emits it.
struct Row {
  uint64_t Address = 0;
  std::string File;  // full path
  int64_t Line = 0;
  bool IsStmt = false;
  bool EndSequence = false;
  // Further registers, for tools that dump the table.
  uint64_t FileIndex = 0;
  uint64_t Column = 0;
  bool PrologueEnd = false;
  bool EpilogueBegin = false;

  bool operator==(const Row&) const = default;
};

// Where one sequence of a unit's program lies: [LowPC, HighPC), and the
// offset in Instructions of its first opcode.
struct Sequence {
  uint64_t LowPC = 0;
  uint64_t HighPC = 0;
  size_t Offset = 0;
};

// The string sections that version 5 tables refer into (either may be null).
struct StringSections {
  std::shared_ptr<const std::vector<uint8_t>> lineStr;  // .debug_line_str
  std::shared_ptr<const std::vector<uint8_t>> str;      // .debug_str
};

// One unit: its header, its tables and its program.
struct DebugLineInfo {
  std::shared_ptr<DebugLinePrologue> Prologue;
  std::vector<std::string> IncludeDirs;
  std::vector<std::shared_ptr<FileEntry>> FileNames;
  // The unit's line-number program: from where header_length designates (and
  // never before the end of the file table) to the end of the unit.
  std::span<const uint8_t> Instructions;

  // Offset of the unit in its section.
  uint64_t Offset = 0;
  // Where version 5 tables find their strings.
  StringSections Strings;

  DebugLineInfo() = default;
  DebugLineInfo(const DebugLineInfo&) = delete;
  DebugLineInfo& operator=(const DebugLineInfo&) = delete;

  // The row that covers pc within its sequence; pc need not be a row's start.
  // When no sequence of the unit covers pc: the state after the last opcode.
  Location LocationInfoForPC(uint64_t pc) const;
  // The first later row of pc's sequence whose line differs from the line at
  // pc (line-scenarios form: is greater); the sequence's end row when none
  // does. When no sequence covers pc: the state after the last opcode.
  Location NextLocAfterPC(uint64_t pc) const;
  // The first row of the unit whose line is greater than line; the state
  // after the last opcode when there is none.
  Location LoopEntryLocation(int64_t line) const;
  // As NextLocAfterPC.
  Location LoopExitLocation(uint64_t pc) const;

  // Every row of the unit, in program order.
  std::vector<Row> Rows() const;
  // The rows of the sequence that covers pc; empty when none does.
  std::vector<Row> SequenceRows(uint64_t pc) const;
  // The unit's sequences in program order (computed on first use).
  const std::vector<Sequence>& Sequences() const;

  // File number n of the program as the File register names it ("" when n
  // designates no entry).
  const std::string& FilePath(uint64_t n) const;

  // Keeps the bytes that Instructions views alive.
  std::shared_ptr<const void> storage;

  // The sequence of this unit that covers pc, or null.
  const Sequence* SequenceFor(uint64_t pc) const;
  // The queries within one sequence of this unit.
  Location LocationInfoForPC(const Sequence& seq, uint64_t pc) const;
  Location NextLocAfterPC(const Sequence& seq, uint64_t pc) const;
  std::vector<Row> SequenceRows(const Sequence& seq) const;

 private:
  mutable std::once_flag sequencesOnce_;
  mutable std::vector<Sequence> sequences_;
};

// The unit at the start of data. The record keeps a copy of the unit's bytes.
std::shared_ptr<DebugLineInfo> Parse(std::span<const uint8_t> data);

// Parses the unit that starts at offset of section; views its bytes.
std::shared_ptr<DebugLineInfo> ParseUnit(std::shared_ptr<const std::vector<uint8_t>> section, uint64_t offset,
                                         const StringSections& strings = {});

// Internal steps of the header parser, reading from one cursor over a unit.
void parseDebugLinePrologue(DebugLineInfo& dbl, platform::ByteBuffer& buf);
void parseIncludeDirs(DebugLineInfo& info, platform::ByteBuffer& buf);
void parseFileEntries(DebugLineInfo& info, platform::ByteBuffer& buf);

// Every unit of a .debug_line section; owns the section bytes.
class DebugLineSection {
 public:
  static std::shared_ptr<DebugLineSection> ParseAll(std::vector<uint8_t> data);
  static std::shared_ptr<DebugLineSection> ParseAll(std::shared_ptr<const std::vector<uint8_t>> data,
                                                    StringSections strings = {});

  const std::vector<std::shared_ptr<DebugLineInfo>>& Units() const { return units_; }

  // The four queries on the unit and sequence that cover pc. A pc that no
  // sequence covers gives an empty Location (no file, line 0, address 0).
  Location LocationInfoForPC(uint64_t pc) const;
  Location NextLocAfterPC(uint64_t pc) const;
  // The loop-entry query of the unit that covers pc.
  Location LoopEntryLocation(uint64_t pc, int64_t line) const;
  Location LoopExitLocation(uint64_t pc) const;

  // Rows of the sequence that covers pc (empty when none), for "next".
  std::vector<Row> SequenceRows(uint64_t pc) const;

  // The unit whose sequences cover pc, or null.
  const DebugLineInfo* UnitForPC(uint64_t pc) const;

 private:
  struct Span {
    uint64_t low, high;
    const DebugLineInfo* unit;
    const Sequence* seq;
  };
  const Span* find(uint64_t pc) const;

  std::shared_ptr<const std::vector<uint8_t>> data_;
  StringSections strings_;
  std::vector<std::shared_ptr<DebugLineInfo>> units_;
  mutable std::once_flag indexOnce_;
  mutable std::vector<Span> index_;  // sorted by low
};

// Reads .debug_line (and .debug_line_str, .debug_str when present) of exe.
[[nodiscard]] platform::Result<std::shared_ptr<DebugLineSection>> LoadDebugLineSection(const platform::ElfFile& exe);

}  // namespace line
