// The DWARF line-number state machine: the registers, the opcode tables and
// the handlers, and the steps the location queries are built from.
//
// This file is compiled in two forms. Without VANTOR_LINE_RISING_ONLY a
// query that looks for the next line takes the first row whose line differs;
// with it (the form line-scenarios links) the first row whose line is greater.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dwarf/line/line_parser.h"
#include "platform/byte_buffer.h"

namespace line {

struct StateMachine {
  explicit StateMachine(const DebugLineInfo* dbl);

  const DebugLineInfo* Dbl = nullptr;
  std::string File;  // full path of file FileIndex
  int64_t Line = 1;
  uint64_t Address = 0;
  uint64_t Column = 0;
  bool IsStmt = false;
  bool BasicBlock = false;
  bool EndSeq = false;
  bool LastWasStandard = false;
  int64_t LastDelta = 0;  // line change since the previous row of the sequence

  uint64_t FileIndex = 1;
  bool PrologueEnd = false;
  bool EpilogueBegin = false;
  uint64_t ISA = 0;
  uint64_t Discriminator = 0;
  // True right after an opcode that emitted a row (a special opcode,
  // DW_LNS_copy, DW_LNE_end_sequence).
  bool RowEmitted = false;
  // The line of the sequence's previous row (1 before the first).
  int64_t PrevRowLine = 1;

  // The registers of a fresh sequence, as DWARF sets them at the start of
  // the program and after each DW_LNE_end_sequence.
  void Reset();
  Location ToLocation() const { return Location{File, Line, Address, LastDelta}; }
  Row ToRow() const;

  void emitRow();
  void setLine(int64_t line);
};

using opcodefn = void (*)(StateMachine& sm, platform::ByteBuffer& buf);

// Handlers by opcode; null where an opcode has none. Filled once at start-up.
extern const std::array<opcodefn, 13> standardopcodes;
extern const std::array<opcodefn, 4> extendedopcodes;

void copyfn(StateMachine& sm, platform::ByteBuffer& buf);
void advancepc(StateMachine& sm, platform::ByteBuffer& buf);
void advanceline(StateMachine& sm, platform::ByteBuffer& buf);
void setfile(StateMachine& sm, platform::ByteBuffer& buf);
void setcolumn(StateMachine& sm, platform::ByteBuffer& buf);
void negatestmt(StateMachine& sm, platform::ByteBuffer& buf);
void setbasicblock(StateMachine& sm, platform::ByteBuffer& buf);
void constaddpc(StateMachine& sm, platform::ByteBuffer& buf);
void fixedadvancepc(StateMachine& sm, platform::ByteBuffer& buf);
void setprologueend(StateMachine& sm, platform::ByteBuffer& buf);
void setepiloguebegin(StateMachine& sm, platform::ByteBuffer& buf);
void setisa(StateMachine& sm, platform::ByteBuffer& buf);
void endsequence(StateMachine& sm, platform::ByteBuffer& buf);
void setaddress(StateMachine& sm, platform::ByteBuffer& buf);
void definefile(StateMachine& sm, platform::ByteBuffer& buf);

// Executes one opcode whose first byte b has just been read from buf.
void findAndExecOpcode(StateMachine& sm, platform::ByteBuffer& buf, uint8_t b);
void execSpecialOpcode(StateMachine& sm, uint8_t instr);
void execStandardOpcode(StateMachine& sm, uint8_t instr, platform::ByteBuffer& buf);
void execExtendedOpcode(StateMachine& sm, uint8_t instr, platform::ByteBuffer& buf);

// Runs one opcode; false when the program is exhausted.
bool step(StateMachine& sm, platform::ByteBuffer& buf);
// Runs opcodes up to the next row; false when the program ends first.
bool nextRow(StateMachine& sm, platform::ByteBuffer& buf);

// Advances the machine, standing at the start of the sequence that holds pc,
// to the row that covers pc and returns that row's location. The machine is
// left on the row after it. Nothing when no row of the sequence covers pc.
std::optional<Location> executeUntilPC(StateMachine& sm, platform::ByteBuffer& buf, uint64_t pc);

// Whether a row's line ends the search for the next line after line noted.
bool lineChanged(int64_t line, int64_t noted);

}  // namespace line
