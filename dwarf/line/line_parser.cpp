/*
 * Parses .debug_line units and answers address queries over them. A unit is sized by its length
 * field, then its prologue, directory table and file table are read in that order from one buffer,
 * because each reader starts where the one before stopped and the two tables need the prologue's
 * version. The line program after them is kept as a span, so each unit also shares ownership of
 * the bytes it points into. Section-wide lookups use an index of address ranges, built on the
 * first query, to pick the unit and sequence that then do the work.
 */
#include "dwarf/line/line_parser.h"

#include <algorithm>

#include "dwarf/util/util.h"
#include "platform/elf_file.h"
#include "platform/format.h"

namespace line {

namespace {

constexpr const char* kHeaderFailure = "Could not parse line table header";

// DWARF 5 content types of directory and file entries.
enum : uint64_t {
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
};

// A fixed-size little-endian field of the header; a header cut short is a
// parse failure, not a zero.
uint64_t readFixed(platform::ByteBuffer& buf, size_t n) {
  auto bytes = buf.Next(n);
  if (bytes.size() != n) throw platform::ParseFailure(kHeaderFailure);
  uint64_t v = 0;
  // n can exceed 8 when it comes from the file, as AddressSize does: all n bytes are consumed but
  // only the low eight are kept, since a shift by 64 or more is undefined. The bytes 0x34 0x12
  // give 0x1234.
  for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

uint8_t readU8(platform::ByteBuffer& buf) { return static_cast<uint8_t>(readFixed(buf, 1)); }

// The zero-terminated string at off of a string section.
std::string stringAt(const std::shared_ptr<const std::vector<uint8_t>>& sec, uint64_t off) {
  // Tested before subspan, whose offset must not pass the end. An offset equal to the size is
  // refused as well, as no string can start there.
  if (!sec || off >= sec->size()) throw platform::ParseFailure("Could not parse string");
  platform::ByteBuffer buf(std::span<const uint8_t>(*sec).subspan(off));
  return util::ParseString(buf).first;
}

struct FormValue {
  uint64_t u = 0;
  std::string s;
};

// One attribute value of a version 5 directory or file entry.
FormValue readForm(const DebugLineInfo& info, platform::ByteBuffer& buf, uint64_t form) {
  const size_t offSize = info.Prologue->Dwarf64 ? 8 : 4;
  FormValue v;
  switch (form) {
    case 0x08:  // DW_FORM_string
      v.s = util::ParseString(buf).first;
      break;
    case 0x1f:  // DW_FORM_line_strp
      v.s = stringAt(info.Strings.lineStr, readFixed(buf, offSize));
      break;
    case 0x0e:  // DW_FORM_strp
      v.s = stringAt(info.Strings.str, readFixed(buf, offSize));
      break;
    case 0x1a:  // DW_FORM_strx: needs .debug_str_offsets, which no table here uses
      v.u = util::DecodeULEB128(buf).first;
      break;
    case 0x25: case 0x26: case 0x27: case 0x28:  // DW_FORM_strx1..4
      // Subtracting 0x24 turns the form into its width: 0x25 reads one byte and 0x28 reads four.
      // Only the index is kept.
      v.u = readFixed(buf, form - 0x24);
      break;
    case 0x0b:  // DW_FORM_data1
    case 0x0c:  // DW_FORM_flag
      v.u = readFixed(buf, 1);
      break;
    case 0x05:  // DW_FORM_data2
      v.u = readFixed(buf, 2);
      break;
    case 0x06:  // DW_FORM_data4
      v.u = readFixed(buf, 4);
      break;
    case 0x07:  // DW_FORM_data8
      v.u = readFixed(buf, 8);
      break;
    case 0x1e:  // DW_FORM_data16 (MD5)
      readFixed(buf, 8);
      readFixed(buf, 8);
      break;
    case 0x0f:  // DW_FORM_udata
      v.u = util::DecodeULEB128(buf).first;
      break;
    case 0x0d:  // DW_FORM_sdata
      v.u = static_cast<uint64_t>(util::DecodeSLEB128(buf).first);
      break;
    case 0x17:  // DW_FORM_sec_offset
      v.u = readFixed(buf, offSize);
      break;
    case 0x01:  // DW_FORM_addr
      v.u = readFixed(buf, info.Prologue->AddressSize);
      break;
    case 0x19:  // DW_FORM_flag_present
      break;
    case 0x09:  // DW_FORM_block
    case 0x0a:  // DW_FORM_block1
    case 0x03:  // DW_FORM_block2
    case 0x04: {  // DW_FORM_block4
      // The contents are not used, but the length must be decoded and the bytes passed over so
      // that the next value is read from the right place.
      uint64_t n = form == 0x09   ? util::DecodeULEB128(buf).first
                   : form == 0x0a ? readFixed(buf, 1)
                   : form == 0x03 ? readFixed(buf, 2)
                                  : readFixed(buf, 4);
      if (buf.Next(n).size() != n) throw platform::ParseFailure(kHeaderFailure);
      break;
    }
    default:
      throw platform::ParseFailure(
          platform::Sprintf("Encountered an unknown DWARF form %#v in a line table header", form));
  }
  return v;
}

using EntryFormat = std::vector<std::pair<uint64_t, uint64_t>>;  // (content type, form)

EntryFormat readEntryFormat(platform::ByteBuffer& buf) {
  EntryFormat f(readU8(buf));
  for (auto& [type, form] : f) {
    type = util::DecodeULEB128(buf).first;
    form = util::DecodeULEB128(buf).first;
  }
  return f;
}

// The entries of a version 5 table, each as a FileEntry (directories use
// Name only).
template <class Fn>
void readEntries(const DebugLineInfo& info, platform::ByteBuffer& buf, Fn&& add) {
  const EntryFormat format = readEntryFormat(buf);
  const uint64_t count = util::DecodeULEB128(buf).first;
  // Every real entry takes at least one byte; a count beyond the bytes left
  // is damage, not a table to loop over.
  if (count > buf.Len()) throw platform::ParseFailure(kHeaderFailure);
  for (uint64_t i = 0; i < count; ++i) {
    FileEntry e;
    for (const auto& [type, form] : format) {
      // Read before the type is looked at, as even an ignored content type takes up bytes in the
      // entry.
      FormValue v = readForm(info, buf, form);
      switch (type) {
        case DW_LNCT_path: e.Name = std::move(v.s); break;
        case DW_LNCT_directory_index: e.DirIdx = v.u; break;
        case DW_LNCT_timestamp: e.LastModTime = v.u; break;
        case DW_LNCT_size: e.Length = v.u; break;
        default: break;
      }
    }
    add(std::move(e));
  }
}

bool isAbsolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  // An absolute name wins over the directory. "src" and "a.c" give "src/a.c", and a directory that
  // already ends in a slash gets no second one.
  if (dir.empty() || isAbsolute(name)) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The directory that a file entry's DirIdx designates, "" when none: before
// version 5 index 0 is the compilation directory, which the unit does not
// record; from version 5 on entry 0 is that directory and others are
// relative to it.
std::string directoryOf(const DebugLineInfo& info, uint64_t idx) {
  const auto& dirs = info.IncludeDirs;
  if (info.Prologue->Version >= 5) {
    if (idx >= dirs.size()) return "";
    if (idx == 0) return dirs[0];
    // With the directories "/w" and "inc", index 1 gives "/w/inc" here. Before version 5, where
    // the table would hold only "inc", the same index gives "inc".
    return joinPath(dirs[0], dirs[idx]);
  }
  if (idx == 0 || idx > dirs.size()) return "";
  return dirs[idx - 1];
}

void fillPaths(DebugLineInfo& info) {
  for (auto& f : info.FileNames) f->Path = joinPath(directoryOf(info, f->DirIdx), f->Name);
}

// Bytes of the unit that starts at data: its length field and unit_length
// bytes, or less when the data ends first.
size_t unitSize(std::span<const uint8_t> data) {
  // The length does not count its own field: 0x20 gives a unit of 36 bytes. The value 0xffffffff
  // announces the 64-bit format, whose real length follows in eight bytes, making the field 12
  // bytes long.
  platform::ByteBuffer buf(data);
  uint64_t len = readFixed(buf, 4);
  size_t field = 4;
  if (len == 0xffffffff) {
    len = readFixed(buf, 8);
    field = 12;
  } else if (len >= 0xfffffff0) {
    throw platform::ParseFailure(kHeaderFailure);
  }
  // Cannot go below zero, as the reads above have already failed if the field was incomplete. The
  // result is at least 4, which keeps ParseAll's loop moving.
  const size_t rest = data.size() - field;
  return field + static_cast<size_t>(std::min<uint64_t>(len, rest));
}

std::shared_ptr<DebugLineInfo> parseUnitBytes(std::span<const uint8_t> unit, const StringSections& strings) {
  auto info = std::make_shared<DebugLineInfo>();
  info->Strings = strings;
  platform::ByteBuffer buf(unit);
  parseDebugLinePrologue(*info, buf);
  parseIncludeDirs(*info, buf);
  parseFileEntries(*info, buf);
  fillPaths(*info);
  // The program starts where header_length says, but never inside the
  // tables just read nor beyond the unit.
  const uint64_t tablesEnd = unit.size() - buf.Len();
  const auto& p = *info->Prologue;
  // header_length counts from the end of its own field. Capping it at the unit size first keeps
  // the sum from wrapping. In a 32-bit version 4 unit the field ends at 10, so a length of 40 puts
  // the program at 50 even if the tables ended at 48.
  uint64_t start = p.HeaderLengthEnd + std::min<uint64_t>(p.HeaderLength, unit.size());
  start = std::clamp<uint64_t>(start, tablesEnd, unit.size());
  info->Instructions = unit.subspan(start);
  return info;
}

}  // namespace

void parseDebugLinePrologue(DebugLineInfo& dbl, platform::ByteBuffer& buf) {
  auto p = std::make_shared<DebugLinePrologue>();
  const size_t start = buf.Len();
  uint64_t len = readFixed(buf, 4);
  // In the 64-bit format Length keeps only the 0xffffffff marker; UnitLength has the real value.
  p->Length = static_cast<uint32_t>(len);
  if (len == 0xffffffff) {
    p->Dwarf64 = true;
    len = readFixed(buf, 8);
  }
  p->UnitLength = len;
  p->Version = static_cast<uint16_t>(readFixed(buf, 2));
  if (p->Version >= 5) {
    p->AddressSize = readU8(buf);
    p->SegSelectorSize = readU8(buf);
  }
  p->HeaderLength = readFixed(buf, p->Dwarf64 ? 8 : 4);
  p->PrologueLength = static_cast<uint32_t>(p->HeaderLength);
  // The bytes consumed so far, measured as the drop in Len, so it counts from where buf stood on
  // entry.
  p->HeaderLengthEnd = start - buf.Len();
  p->MinInstrLength = readU8(buf);
  if (p->Version >= 4) p->MaxOpsPerInstr = readU8(buf);
  p->InitialIsStmt = readU8(buf);
  p->LineBase = static_cast<int8_t>(readU8(buf));
  p->LineRange = readU8(buf);
  p->OpcodeBase = readU8(buf);
  // A list cut short stays zero-filled; the table reads after it fail.
  p->StdOpLengths.assign(static_cast<uint8_t>(p->OpcodeBase - 1), 0);
  auto lengths = buf.Next(p->StdOpLengths.size());
  if (lengths.size() == p->StdOpLengths.size()) std::copy(lengths.begin(), lengths.end(), p->StdOpLengths.begin());
  // parseIncludeDirs and parseFileEntries read the version from here, so neither can run before
  // this.
  dbl.Prologue = std::move(p);
}

void parseIncludeDirs(DebugLineInfo& info, platform::ByteBuffer& buf) {
  if (info.Prologue->Version >= 5) {
    readEntries(info, buf, [&](FileEntry e) { info.IncludeDirs.push_back(std::move(e.Name)); });
    return;
  }
  for (;;) {
    auto [dir, n] = util::ParseString(buf);
    // An empty string ends the list, so a directory table with no entries is a single zero byte.
    if (dir.empty()) return;
    info.IncludeDirs.push_back(std::move(dir));
  }
}

void parseFileEntries(DebugLineInfo& info, platform::ByteBuffer& buf) {
  if (info.Prologue->Version >= 5) {
    readEntries(info, buf, [&](FileEntry e) { info.FileNames.push_back(std::make_shared<FileEntry>(std::move(e))); });
    return;
  }
  for (;;) {
    auto [name, n] = util::ParseString(buf);
    if (name.empty()) return;
    auto e = std::make_shared<FileEntry>();
    e->Name = std::move(name);
    e->DirIdx = util::DecodeULEB128(buf).first;
    e->LastModTime = util::DecodeULEB128(buf).first;
    e->Length = util::DecodeULEB128(buf).first;
    info.FileNames.push_back(std::move(e));
  }
}

std::shared_ptr<DebugLineInfo> Parse(std::span<const uint8_t> data) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(data.begin(), data.begin() + unitSize(data));
  return ParseUnit(std::move(bytes), 0);
}

std::shared_ptr<DebugLineInfo> ParseUnit(std::shared_ptr<const std::vector<uint8_t>> section, uint64_t offset,
                                         const StringSections& strings) {
  auto all = std::span<const uint8_t>(*section);
  // An offset equal to the size passes, and unitSize then raises the same failure because it finds
  // no length field.
  if (offset > all.size()) throw platform::ParseFailure(kHeaderFailure);
  all = all.subspan(offset);
  auto info = parseUnitBytes(all.first(unitSize(all)), strings);
  info->Offset = offset;
  // Instructions points into this vector, which must live as long as info does. Moving the shared
  // pointer does not move the bytes.
  info->storage = std::move(section);
  return info;
}

const std::string& DebugLineInfo::FilePath(uint64_t n) const {
  static const std::string none;
  // Version 5 numbers files from 0, earlier versions from 1.
  const uint64_t idx = Prologue->Version >= 5 ? n : n - 1;
  if (Prologue->Version < 5 && n == 0) return none;
  if (idx >= FileNames.size()) return none;
  return FileNames[idx]->Path;
}

std::shared_ptr<DebugLineSection> DebugLineSection::ParseAll(std::vector<uint8_t> data) {
  return ParseAll(std::make_shared<const std::vector<uint8_t>>(std::move(data)));
}

std::shared_ptr<DebugLineSection> DebugLineSection::ParseAll(std::shared_ptr<const std::vector<uint8_t>> data,
                                                             StringSections strings) {
  auto sec = std::make_shared<DebugLineSection>();
  auto all = std::span<const uint8_t>(*data);
  for (size_t off = 0; off < all.size();) {
    auto rest = all.subspan(off);
    const size_t size = unitSize(rest);
    auto info = parseUnitBytes(rest.first(size), strings);
    info->Offset = off;
    info->storage = data;
    sec->units_.push_back(std::move(info));
    off += size;
  }
  sec->data_ = std::move(data);
  sec->strings_ = std::move(strings);
  return sec;
}

const DebugLineSection::Span* DebugLineSection::find(uint64_t pc) const {
  // Concurrent first queries wait for a single build, and if the build throws, the next query
  // tries again. Entries hold raw pointers to units and their sequences, so units_ must stay
  // unchanged afterwards.
  std::call_once(indexOnce_, [this] {
    std::vector<Span> index;
    for (const auto& u : units_)
      for (const auto& s : u->Sequences())
        if (s.LowPC < s.HighPC) index.push_back(Span{s.LowPC, s.HighPC, u.get(), &s});
    std::stable_sort(index.begin(), index.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
    index_ = std::move(index);
  });
  // Finds the first span that starts above pc, so the candidate is the one before it. A pc below
  // every start, or an empty index, skips the loop and gives null.
  auto it = std::upper_bound(index_.begin(), index_.end(), pc, [](uint64_t v, const Span& s) { return v < s.low; });
  // Sequences may overlap (several units describing one range); the nearest
  // start below pc that still covers it wins.
  while (it != index_.begin()) {
    --it;
    if (pc < it->high) return &*it;
    if (it == index_.begin() || std::prev(it)->high <= it->low) break;
  }
  return nullptr;
}

const DebugLineInfo* DebugLineSection::UnitForPC(uint64_t pc) const {
  const Span* s = find(pc);
  return s ? s->unit : nullptr;
}

Location DebugLineSection::LocationInfoForPC(uint64_t pc) const {
  const Span* s = find(pc);
  // A default Location stands for no sequence found; the other queries that return a Location do
  // the same.
  return s ? s->unit->LocationInfoForPC(*s->seq, pc) : Location{};
}

Location DebugLineSection::NextLocAfterPC(uint64_t pc) const {
  const Span* s = find(pc);
  return s ? s->unit->NextLocAfterPC(*s->seq, pc) : Location{};
}

Location DebugLineSection::LoopEntryLocation(uint64_t pc, int64_t line) const {
  const Span* s = find(pc);
  // pc only picks the unit; the search inside it goes by line.
  return s ? s->unit->LoopEntryLocation(line) : Location{};
}

Location DebugLineSection::LoopExitLocation(uint64_t pc) const { return NextLocAfterPC(pc); }

std::vector<Row> DebugLineSection::SequenceRows(uint64_t pc) const {
  const Span* s = find(pc);
  return s ? s->unit->SequenceRows(*s->seq) : std::vector<Row>{};
}

platform::Result<std::shared_ptr<DebugLineSection>> LoadDebugLineSection(const platform::ElfFile& exe) {
  auto data = exe.SectionData(".debug_line");
  if (data.err) return {nullptr, data.err};
  StringSections strings;
  for (auto [name, slot] : {std::pair{".debug_line_str", &strings.lineStr}, std::pair{".debug_str", &strings.str}}) {
    // The string sections are optional. A missing one leaves its slot null, and stringAt raises a
    // failure only if a form refers to it.
    if (!exe.Section(name)) continue;
    auto s = exe.SectionData(name);
    if (s.err) return {nullptr, s.err};
    *slot = std::make_shared<const std::vector<uint8_t>>(std::move(s.value));
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(data.value));
  return {DebugLineSection::ParseAll(std::move(bytes), std::move(strings)), {}};
}

}  // namespace line
