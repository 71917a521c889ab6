/*
 * Turns a FakeTable into the bytes of a Go pclntab section, in the Go 1.2 layout or in the
 * sub-table layout of Go 1.16, 1.18 and 1.20. Data is appended in order through Writer; offsets
 * not yet known are written as zero and patched once their target has a position. PCValues encodes
 * the file and line ranges, with file numbers first converted to what the layout stores. Along the
 * way WritePclntab notes field positions in WrittenOffsets, so that tests can damage chosen
 * fields. Ranges that do not fit the quantum or the function's unit throw logic_error.
 */
#include "tests/gosym/pclntab_writer.h"

#include <algorithm>
#include <stdexcept>

namespace gosym_test {

using platform::GoPclnVersion;

namespace {

class Writer {
 public:
  Writer(bool big) : big_(big) {}
  std::vector<uint8_t> out;

  size_t Size() const { return out.size(); }
  void Byte(uint8_t b) { out.push_back(b); }
  void U32(uint64_t v) { N(v, 4); }
  // Writes the low size bytes of v. For 0x401000 in 4 bytes that is 00 10 40 00 in little-endian
  // order and 00 40 10 00 in big-endian.
  void N(uint64_t v, size_t size) {
    for (size_t i = 0; i < size; i++) {
      const size_t shift = big_ ? (size - 1 - i) * 8 : i * 8;
      out.push_back(uint8_t(v >> shift));
    }
  }
  // Overwrites in place, so the bytes must have been reserved by an earlier write.
  void PutN(size_t at, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; i++) {
      const size_t shift = big_ ? (size - 1 - i) * 8 : i * 8;
      out[at + i] = uint8_t(v >> shift);
    }
  }
  void Text(const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes ac 02.
  void Varint(uint32_t v) {
    while (v >= 0x80) {
      out.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    out.push_back(uint8_t(v));
  }

 private:
  bool big_;
};

// A pc-value table: zig-zag value deltas from -1, pc deltas in quanta, a
// zero value delta at the end.
void PCValues(Writer& w, const std::vector<Range>& ranges, uint32_t quantum, int32_t valueBase) {
  int32_t val = -1;
  uint32_t pc = 0;
  for (const Range& r : ranges) {
    const int32_t v = r.value + valueBase;
    const int32_t d = v - val;
    w.Varint(d < 0 ? (uint32_t(~d) << 1) | 1 : uint32_t(d) << 1);
    if ((r.end - pc) % quantum) throw std::logic_error("range end not a multiple of the quantum");
    w.Varint((r.end - pc) / quantum);
    val = v;
    pc = r.end;
  }
  w.Byte(0);
}

}  // namespace

std::vector<uint8_t> WritePclntab(const FakeTable& t) {
  WrittenOffsets where;
  return WritePclntab(t, where);
}

std::vector<uint8_t> WritePclntab(const FakeTable& t, WrittenOffsets& where) {
  Writer w(t.bigEndian);
  const bool go12 = t.version == GoPclnVersion::Go12;
  // From Go 1.18 on, function entries are 4-byte offsets from the text start instead of full
  // addresses.
  const bool rel = t.version == GoPclnVersion::Go118 || t.version == GoPclnVersion::Go120;
  const uint32_t magic = go12 ? 0xfffffffb
                         : t.version == GoPclnVersion::Go116 ? 0xfffffffa
                         : t.version == GoPclnVersion::Go118 ? 0xfffffff0
                                                             : 0xfffffff1;
  const size_t P = t.ptrSize;
  const size_t field = rel ? 4 : P;
  const size_t n = t.funcs.size();
  w.U32(magic);
  w.Byte(0);
  w.Byte(0);
  w.Byte(t.quantum);
  w.Byte(t.ptrSize);
  where.header = w.Size();
  where.funcRecords.clear();
  where.pctab = 0;

  if (go12) {
    // nfunc, functab, file table offset, _func records, names, pc tables,
    // file table: everything addressed from the start of the section.
    w.N(n, P);
    where.functab = w.Size();
    for (size_t i = 0; i < n; i++) {
      w.N(t.funcs[i].entry, P);
      w.N(0, P);  // func offset, patched below
    }
    // The closing address gives the last function its end.
    w.N(t.end, P);
    const size_t fileoffAt = w.Size();
    w.U32(0);
    std::vector<size_t> rec(n);
    for (size_t i = 0; i < n; i++) {
      rec[i] = w.Size();
      // The table holds pairs of entry and record offset, so the offset of function i is word 2 *
      // i + 1.
      w.PutN(where.functab + (2 * i + 1) * P, rec[i], P);
      w.N(t.funcs[i].entry, P);
      for (int k = 0; k < 8; k++) w.U32(0);  // nameoff args frame pcsp pcfile pcln npcdata nfuncdata
    }
    for (size_t i = 0; i < n; i++) {
      // Behind the P-byte entry come 4-byte fields: the name offset at 0, pcfile at 16 and pcln at
      // 20.
      w.PutN(rec[i] + P, w.Size(), 4);
      w.Text(t.funcs[i].name);
    }
    for (size_t i = 0; i < n; i++) {
      w.PutN(rec[i] + P + 16, w.Size(), 4);
      PCValues(w, t.funcs[i].files, t.quantum, 1);  // file numbers start at 1
      w.PutN(rec[i] + P + 20, w.Size(), 4);
      PCValues(w, t.funcs[i].lines, t.quantum, 0);
    }
    std::vector<size_t> nameAt;
    for (const auto& f : t.files) {
      nameAt.push_back(w.Size());
      w.Text(f);
    }
    w.PutN(fileoffAt, w.Size(), 4);
    // The count itself takes slot 0 and is included, so two files give 3, and file number 1 reads
    // the first offset after it.
    w.U32(t.files.size() + 1);
    for (size_t at : nameAt) w.U32(at);
    where.funcRecords = rec;
    where.nameoff0 = n ? rec[0] + P : 0;
    where.pcln0 = n ? rec[0] + P + 20 : 0;
    return w.out;
  }

  // Go 1.16 on: counts and sub-table offsets, then the sub-tables in the
  // linker's order: names, compilation units, files, pc tables, functions.
  const size_t words = rel ? 8 : 7;
  for (size_t k = 0; k < words; k++) w.N(0, P);
  auto setWord = [&](size_t k, uint64_t v) { w.PutN(where.header + k * P, v, P); };
  setWord(0, n);
  setWord(1, t.files.size());
  // The text start takes word 2 in the newer header and moves the sub-table offsets up by one.
  const size_t firstOff = rel ? 3 : 2;
  if (rel) setWord(2, t.textStart);

  const size_t funcnametab = w.Size();
  setWord(firstOff, funcnametab);
  std::vector<uint32_t> nameoff(n);
  for (size_t i = 0; i < n; i++) {
    nameoff[i] = uint32_t(w.Size() - funcnametab);
    w.Text(t.funcs[i].name);
  }
  // The units' file lists, back to back; a pcfile value indexes its
  // function's unit's list.
  std::vector<std::vector<size_t>> units = t.units;
  // Without explicit units, one unit lists the files in order, so stored file values equal the
  // indices in t.files.
  if (units.empty()) {
    units.emplace_back();
    for (size_t f = 0; f < t.files.size(); f++) units[0].push_back(f);
  }
  const size_t cutab = w.Size();
  setWord(firstOff + 1, cutab);
  std::vector<uint32_t> fileoff;
  {
    uint32_t pos = 0;
    for (const auto& f : t.files) {
      fileoff.push_back(pos);
      pos += uint32_t(f.size() + 1);
    }
  }
  std::vector<uint32_t> unitStart;
  for (const auto& u : units) {
    // Unit starts count 4-byte entries, not bytes: lists of 2, 2 and 1 files start at 0, 2 and 4.
    unitStart.push_back(uint32_t((w.Size() - cutab) / 4));
    for (size_t f : u) w.U32(fileoff.at(f));
  }
  auto localFiles = [&](const FakeFunc& f) {
    std::vector<Range> local = f.files;
    const auto& list = units.at(f.unit);
    for (Range& r : local) {
      // The position in the unit's list replaces the index in t.files; for the list {2, 0}, file 0
      // becomes 1.
      const auto at = std::find(list.begin(), list.end(), size_t(r.value));
      if (at == list.end()) throw std::logic_error("file not in the function's unit");
      r.value = int32_t(at - list.begin());
    }
    return local;
  };
  const size_t filetab = w.Size();
  setWord(firstOff + 2, filetab);
  for (const auto& f : t.files) w.Text(f);
  const size_t pctab = w.Size();
  where.pctab = pctab;
  setWord(firstOff + 3, pctab);
  w.Byte(0);  // offset 0 stands for "no table"
  std::vector<uint32_t> pcfile(n), pcln(n);
  for (size_t i = 0; i < n; i++) {
    pcfile[i] = uint32_t(w.Size() - pctab);
    PCValues(w, localFiles(t.funcs[i]), t.quantum, 0);
    pcln[i] = uint32_t(w.Size() - pctab);
    PCValues(w, t.funcs[i].lines, t.quantum, 0);
  }
  const size_t pclntab = w.Size();
  setWord(firstOff + 4, pclntab);
  where.functab = pclntab;
  const uint64_t base = rel ? t.textStart : 0;
  for (size_t i = 0; i < n; i++) {
    w.N(t.funcs[i].entry - base, field);
    w.N(0, field);
  }
  w.N(t.end - base, field);
  std::vector<size_t> rec(n);
  for (size_t i = 0; i < n; i++) {
    rec[i] = w.Size();
    // Unlike in Go 1.2, record offsets count from the start of the function table, not of the
    // section.
    w.PutN(pclntab + (2 * i + 1) * field, rec[i] - pclntab, field);
    w.N(t.funcs[i].entry - base, rel ? 4 : P);
    w.U32(nameoff[i]);
    w.U32(0);  // args
    w.U32(0);  // deferreturn
    w.U32(0);  // pcsp
    w.U32(pcfile[i]);
    w.U32(pcln[i]);
    w.U32(0);  // npcdata
    w.U32(t.funcs[i].noCU ? 0xffffffff : unitStart.at(t.funcs[i].unit));
    // The extra word comes after pcln, so the positions noted below hold for Go 1.20 too.
    if (t.version == GoPclnVersion::Go120) w.U32(0);  // startLine
    w.U32(0);  // funcID, flag, pad, nfuncdata
  }
  where.funcRecords = rec;
  // Five 4-byte fields, from the name offset to pcfile, lie between the entry and pcln, hence the
  // 20.
  const size_t entrySize = rel ? 4 : P;
  where.nameoff0 = n ? rec[0] + entrySize : 0;
  where.pcln0 = n ? rec[0] + entrySize + 20 : 0;
  return w.out;
}

}  // namespace gosym_test
