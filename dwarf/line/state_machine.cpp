/*
 * Runs a unit's line-number program one opcode at a time and answers location queries from the
 * rows it emits. Each query builds a fresh machine and byte cursor, at the start of the program or
 * of one sequence, and pulls rows with nextRow, which repeats step until an opcode emits one.
 * Registers stay as the row left them until the next opcode runs, so callers can inspect a row,
 * including an end row, before anything is reset. Sequence bounds are computed once per unit and
 * shared by the queries that look up a pc.
 */
#include "dwarf/line/state_machine.h"

#include "dwarf/util/util.h"
#include "platform/error.h"
#include "platform/format.h"

namespace line {

namespace {

// Shared by the two handlers that divide by LineRange; the exception passes through the queries to
// their caller.
constexpr const char* kLineRangeZero = "Encountered a line range of 0 in a line table header";

const DebugLinePrologue& header(const StateMachine& sm) { return *sm.Dbl->Prologue; }

}  // namespace

// Dbl must be set before Reset, which reads the file table and the header through it.
StateMachine::StateMachine(const DebugLineInfo* dbl) : Dbl(dbl) { Reset(); }

void StateMachine::Reset() {
  FileIndex = 1;
  File = Dbl->FilePath(1);
  Line = 1;
  Address = 0;
  Column = 0;
  IsStmt = header(*this).InitialIsStmt != 0;
  BasicBlock = false;
  EndSeq = false;
  LastWasStandard = false;
  LastDelta = 0;
  PrologueEnd = false;
  EpilogueBegin = false;
  ISA = 0;
  Discriminator = 0;
  RowEmitted = false;
  PrevRowLine = 1;
}

Row StateMachine::ToRow() const {
  // The values are positional and must follow the order of Row's fields.
  return Row{Address, File, Line, IsStmt, EndSeq, FileIndex, Column, PrologueEnd, EpilogueBegin};
}

void StateMachine::emitRow() {
  RowEmitted = true;
  // Later line changes are measured from this row, so a handler that changes the line must do so
  // before emitting.
  PrevRowLine = Line;
}

void StateMachine::setLine(int64_t line) {
  Line = line;
  LastDelta = Line - PrevRowLine;
}

void copyfn(StateMachine& sm, platform::ByteBuffer&) { sm.emitRow(); }

void advancepc(StateMachine& sm, platform::ByteBuffer& buf) {
  sm.Address += util::DecodeULEB128(buf).first * header(sm).MinInstrLength;
}

void advanceline(StateMachine& sm, platform::ByteBuffer& buf) {
  sm.setLine(sm.Line + util::DecodeSLEB128(buf).first);
}

void setfile(StateMachine& sm, platform::ByteBuffer& buf) {
  sm.FileIndex = util::DecodeULEB128(buf).first;
  sm.File = sm.Dbl->FilePath(sm.FileIndex);
}

void setcolumn(StateMachine& sm, platform::ByteBuffer& buf) { sm.Column = util::DecodeULEB128(buf).first; }

void negatestmt(StateMachine& sm, platform::ByteBuffer&) { sm.IsStmt = !sm.IsStmt; }

void setbasicblock(StateMachine& sm, platform::ByteBuffer&) { sm.BasicBlock = true; }

void constaddpc(StateMachine& sm, platform::ByteBuffer&) {
  const auto& h = header(sm);
  if (h.LineRange == 0) throw platform::ParseFailure(kLineRangeZero);
  // Advances the address as special opcode 255 would, but leaves the line alone and emits no row.
  // With an opcode base of 11, a range of 10 and a minimum instruction length of 1, that is (255 -
  // 11) / 10 = 24.
  sm.Address += uint64_t{h.MinInstrLength} * ((255u - h.OpcodeBase) / h.LineRange);
}

// The operand is a plain 16-bit number, not a ULEB128, and is not scaled by MinInstrLength.
void fixedadvancepc(StateMachine& sm, platform::ByteBuffer& buf) { sm.Address += buf.ReadLE<uint16_t>(); }

void setprologueend(StateMachine& sm, platform::ByteBuffer&) { sm.PrologueEnd = true; }

void setepiloguebegin(StateMachine& sm, platform::ByteBuffer&) { sm.EpilogueBegin = true; }

void setisa(StateMachine& sm, platform::ByteBuffer& buf) { sm.ISA = util::DecodeULEB128(buf).first; }

void endsequence(StateMachine& sm, platform::ByteBuffer&) {
  // Only marks the end. The reset waits for the next opcode, so the row's address and line remain
  // readable.
  sm.EndSeq = true;
  sm.emitRow();
}

void setaddress(StateMachine& sm, platform::ByteBuffer& buf) { sm.Address = buf.ReadLE<uint64_t>(); }

void definefile(StateMachine&, platform::ByteBuffer& buf) {
  (void)util::ParseString(buf);
  for (int i = 0; i < 3; ++i) (void)util::DecodeULEB128(buf);
}

// Indexed by opcode number. Slot 0 is null because a zero byte introduces an extended opcode.
const std::array<opcodefn, 13> standardopcodes = {
    nullptr,        copyfn,         advancepc,     advanceline,    setfile,
    setcolumn,      negatestmt,     setbasicblock, constaddpc,     fixedadvancepc,
    setprologueend, setepiloguebegin, setisa,
};

const std::array<opcodefn, 4> extendedopcodes = {nullptr, endsequence, setaddress, definefile};

void execSpecialOpcode(StateMachine& sm, uint8_t instr) {
  const auto& h = header(sm);
  if (h.LineRange == 0) throw platform::ParseFailure(kLineRangeZero);
  // One byte encodes both advances. With base 11, line base -4, range 10 and instruction length 1,
  // opcode 75 adjusts to 64: the line moves by -4 + 4 = 0 and the address by 6.
  const uint8_t adjusted = static_cast<uint8_t>(instr - h.OpcodeBase);
  sm.setLine(sm.Line + h.LineBase + adjusted % h.LineRange);
  sm.Address += uint64_t{h.MinInstrLength} * (adjusted / h.LineRange);
  sm.LastWasStandard = false;
  sm.emitRow();
}

void execStandardOpcode(StateMachine& sm, uint8_t instr, platform::ByteBuffer& buf) {
  sm.LastWasStandard = true;
  if (instr < standardopcodes.size() && standardopcodes[instr]) {
    standardopcodes[instr](sm, buf);
    return;
  }
  // An opcode of a later DWARF version or a vendor's: the header says how
  // many ULEB128 operands it takes.
  const auto& lengths = header(sm).StdOpLengths;
  // Lengths start at opcode 1, hence the shift. An opcode without an entry is taken to have no
  // operands.
  const uint8_t n = instr - 1u < lengths.size() ? lengths[instr - 1u] : 0;
  for (uint8_t i = 0; i < n; ++i) (void)util::DecodeULEB128(buf);
}

void execExtendedOpcode(StateMachine& sm, uint8_t, platform::ByteBuffer& buf) {
  const uint64_t length = util::DecodeULEB128(buf).first;
  const uint8_t sub = buf.ReadByte().value_or(0);
  sm.LastWasStandard = false;
  if (sub < extendedopcodes.size() && extendedopcodes[sub]) {
    extendedopcodes[sub](sm, buf);
    return;
  }
  // Unknown: its length covers the sub-opcode and the operands.
  if (length > 1) (void)buf.Next(length - 1);
}

void findAndExecOpcode(StateMachine& sm, platform::ByteBuffer& buf, uint8_t b) {
  // What a row resets takes effect once the row has been looked at.
  if (sm.RowEmitted) {
    sm.RowEmitted = false;
    if (sm.EndSeq) {
      // The next sequence must not inherit registers from the one that ended.
      sm.Reset();
    } else {
      sm.BasicBlock = false;
      sm.PrologueEnd = false;
      sm.EpilogueBegin = false;
      sm.Discriminator = 0;
    }
  }
  if (b == 0) {
    execExtendedOpcode(sm, b, buf);
  } else if (b < header(sm).OpcodeBase) {
    // The header's base decides where special opcodes begin: with a base of 10, byte 10 is special
    // although standardopcodes has a handler for it.
    execStandardOpcode(sm, b, buf);
  } else {
    execSpecialOpcode(sm, b);
  }
}

bool step(StateMachine& sm, platform::ByteBuffer& buf) {
  auto b = buf.ReadByte();
  // At the end of the program the registers are left untouched, so RowEmitted can still be true
  // from the last row.
  if (!b) return false;
  findAndExecOpcode(sm, buf, *b);
  return true;
}

bool nextRow(StateMachine& sm, platform::ByteBuffer& buf) {
  while (step(sm, buf))
    if (sm.RowEmitted) return true;
  return false;
}

bool lineChanged(int64_t line, int64_t noted) {
#ifdef VANTOR_LINE_RISING_ONLY
  return line > noted;
#else
  return line != noted;
#endif
}

std::optional<Location> executeUntilPC(StateMachine& sm, platform::ByteBuffer& buf, uint64_t pc) {
  // The covering row is the last one at or below pc; it is known once the
  // row after it shows up. Keep its registers, not a copy of the path.
  bool found = false;
  Location cov;
  uint64_t covFile = 0;
  while (nextRow(sm, buf)) {
    if (sm.EndSeq) {
      // The end row's address is the first one past the sequence, so a pc at or above it is not
      // covered.
      if (sm.Address <= pc) return std::nullopt;
      break;
    }
    if (sm.Address > pc) break;
    // Overwritten by each later row at or below pc, so the last of several rows at one address
    // wins. With rows at 0x10 and 0x14 and the end at 0x20, pc 0x16 gives the row at 0x14.
    found = true;
    cov.Line = sm.Line;
    cov.Address = sm.Address;
    cov.Delta = sm.LastDelta;
    covFile = sm.FileIndex;
  }
  if (!found) return std::nullopt;
  cov.File = sm.Dbl->FilePath(covFile);
  return cov;
}

namespace {

struct Cursor {
  StateMachine sm;
  platform::ByteBuffer buf;
  // The cursor views the unit's Instructions, so the unit must outlive it. An offset past the end
  // gives an empty program.
  Cursor(const DebugLineInfo* dbl, size_t offset)
      : sm(dbl), buf(offset <= dbl->Instructions.size() ? dbl->Instructions.subspan(offset)
                                                         : std::span<const uint8_t>{}) {}
};

Location stateAtEnd(const DebugLineInfo* dbl) {
  Cursor c(dbl, 0);
  while (step(c.sm, c.buf)) {
  }
  // When the program closes with an end row, this reports that row, since no further opcode
  // triggers the reset.
  return c.sm.ToLocation();
}

}  // namespace

const std::vector<Sequence>& DebugLineInfo::Sequences() const {
  // If a malformed program throws, the flag stays unset and the next call tries again; the local
  // vector keeps partial results out of sequences_.
  std::call_once(sequencesOnce_, [this] {
    std::vector<Sequence> seqs;
    Cursor c(this, 0);
    size_t start = 0;
    bool empty = true;
    Sequence cur;
    while (nextRow(c.sm, c.buf)) {
      if (empty) {
        // The first row gives the low address, while the offset is where the opcodes leading up to
        // that row begin.
        cur = Sequence{c.sm.Address, c.sm.Address, start};
        empty = false;
      }
      if (c.sm.EndSeq) {
        cur.HighPC = c.sm.Address;
        seqs.push_back(cur);
        // Bytes consumed so far, which is the offset just after the end opcode. A fresh machine
        // can start there because it has the same registers as one that was reset.
        start = Instructions.size() - c.buf.Len();
        empty = true;
      }
    }
    // Rows after the last end row form no sequence and are left out.
    sequences_ = std::move(seqs);
  });
  return sequences_;
}

const Sequence* DebugLineInfo::SequenceFor(uint64_t pc) const {
  for (const auto& s : Sequences())
    if (s.LowPC <= pc && pc < s.HighPC) return &s;
  return nullptr;
}

Location DebugLineInfo::LocationInfoForPC(const Sequence& seq, uint64_t pc) const {
  Cursor c(this, seq.Offset);
  auto cov = executeUntilPC(c.sm, c.buf, pc);
  return cov ? *cov : c.sm.ToLocation();
}

Location DebugLineInfo::NextLocAfterPC(const Sequence& seq, uint64_t pc) const {
  Cursor c(this, seq.Offset);
  auto cov = executeUntilPC(c.sm, c.buf, pc);
  if (!cov) return c.sm.ToLocation();
  // executeUntilPC leaves the machine on the row after the covering one,
  // unless the program ended with the covering row.
  bool onRow = c.sm.RowEmitted && (c.sm.EndSeq || c.sm.Address > pc);
  while (onRow) {
    if (lineChanged(c.sm.Line, cov->Line) || c.sm.EndSeq) break;
    onRow = nextRow(c.sm, c.buf);
  }
  return c.sm.ToLocation();
}

std::vector<Row> DebugLineInfo::SequenceRows(const Sequence& seq) const {
  std::vector<Row> rows;
  Cursor c(this, seq.Offset);
  while (nextRow(c.sm, c.buf)) {
    rows.push_back(c.sm.ToRow());
    // The end row is included, and stopping here keeps the next sequence's rows out.
    if (c.sm.EndSeq) break;
  }
  return rows;
}

Location DebugLineInfo::LocationInfoForPC(uint64_t pc) const {
  const Sequence* seq = SequenceFor(pc);
  return seq ? LocationInfoForPC(*seq, pc) : stateAtEnd(this);
}

Location DebugLineInfo::NextLocAfterPC(uint64_t pc) const {
  const Sequence* seq = SequenceFor(pc);
  return seq ? NextLocAfterPC(*seq, pc) : stateAtEnd(this);
}

Location DebugLineInfo::LoopExitLocation(uint64_t pc) const { return NextLocAfterPC(pc); }

Location DebugLineInfo::LoopEntryLocation(int64_t line) const {
  Cursor c(this, 0);
  // Searches across sequences and also considers end rows. The comparison is always "greater",
  // whichever form lineChanged has.
  while (nextRow(c.sm, c.buf))
    if (c.sm.Line > line) break;
  return c.sm.ToLocation();
}

std::vector<Row> DebugLineInfo::Rows() const {
  std::vector<Row> rows;
  Cursor c(this, 0);
  while (nextRow(c.sm, c.buf)) rows.push_back(c.sm.ToRow());
  return rows;
}

std::vector<Row> DebugLineInfo::SequenceRows(uint64_t pc) const {
  const Sequence* seq = SequenceFor(pc);
  return seq ? SequenceRows(*seq) : std::vector<Row>{};
}

}  // namespace line
