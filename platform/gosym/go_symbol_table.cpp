/*
 * Decodes the Go function and file tables once and answers name and PC queries from them. Loading
 * takes the header first, since the layout it yields steers every later read, then the functions,
 * then the files. A PC query finds the function by binary search over the sorted entries, then
 * decodes that function's line and file values from its record. The name index is built on the
 * first name lookup.
 */
#include "platform/gosym/go_symbol_table.h"

#include <algorithm>
#include <limits>

#include "platform/format.h"
#include "platform/gosym/func_fields.h"
#include "platform/gosym/pc_value.h"

namespace platform {

Result<std::unique_ptr<GoSymbolTable>> GoSymbolTable::Build(std::span<const uint8_t> /*gosymtab*/,
                                                            std::vector<uint8_t> gopclntab,
                                                            uint64_t textStart) {
  std::unique_ptr<GoSymbolTable> t(new GoSymbolTable(std::move(gopclntab), textStart));
  if (Error err = t->load()) return {nullptr, err};
  return {std::move(t), {}};
}

Error GoSymbolTable::load() {
  auto [layout, err] = ReadPclnHeader(data_);
  if (err) return err;
  layout_ = layout;
  // The byte reader is set up over data_ once the header has told the byte order; loadFuncs and
  // loadFiles both read through it.
  bytes_ = PclnBytes(data_, layout_.bigEndian);
  if (Error e = loadFuncs()) return e;
  return loadFiles();
}

// The function table alternates entry and record offset and closes with one end address. For two
// functions the words are entry 0, offset 0, entry 1, offset 1, end, so the end is word 2 * 2 = 4.
Error GoSymbolTable::loadFuncs() {
  const PclnLayout& l = layout_;
  const uint64_t base = l.EntriesRelativeToText() ? textStart_ : 0;
  const size_t n = l.nfunc;
  auto value = [&](uint64_t k) { return bytes_.Word(l.functab + k * l.functabField, l.functabField); };
  funcs_.resize(n);
  entries_.resize(n + 1);
  funcOff_.resize(n);
  entries_[n] = value(2 * n) + base;
  // All entries are filled before the checks, because each function is compared with its successor
  // and takes its End from it.
  for (size_t i = 0; i < n; i++) entries_[i] = value(2 * i) + base;
  for (size_t i = 0; i < n; i++) {
    // Equal neighbours are accepted as an empty range; only a decrease is an error, since
    // PCToFunc's binary search depends on the order.
    if (entries_[i] > entries_[i + 1]) {
      return PclnError(Sprintf("function table is not sorted: entry %d is %#v, entry %d is %#v", i,
                               entries_[i], i + 1, entries_[i + 1]));
    }
    const uint64_t rec = l.funcdata + value(2 * i + 1);
    if (!bytes_.Has(rec, l.funcRecordSize)) {
      return PclnError(Sprintf("function %d at %#v: record offset %#v runs past the end (%d bytes)", i,
                               entries_[i], rec, bytes_.Size()));
    }
    // Must be set before field is called, which finds the record through it.
    funcOff_[i] = rec;
    const uint32_t nameoff = field(i, funcfield::kNameOff);
    auto name = bytes_.CString(uint64_t(l.funcnametab) + nameoff);
    if (!name) {
      return PclnError(Sprintf("function %d at %#v: name offset %#v has no terminated name", i,
                               entries_[i], uint64_t(nameoff)));
    }
    GoFunc& f = funcs_[i];
    f.Name.assign(*name);
    f.Entry = entries_[i];
    f.End = entries_[i + 1];
  }
  return {};
}

Error GoSymbolTable::loadFiles() {
  const PclnLayout& l = layout_;
  if (l.version == GoPclnVersion::Go12) {
    // Entry 0 holds the count; names are addressed from the section start.
    files_.reserve(l.nfiles ? l.nfiles - 1 : 0);
    for (uint32_t i = 1; i < l.nfiles; i++) {
      const uint32_t off = bytes_.U32(l.filetab + 4 * size_t(i));
      auto name = bytes_.CString(off);
      if (!name) {
        return PclnError(Sprintf("file %d: name offset %#v has no terminated name", i, uint64_t(off)));
      }
      // The key is the table index here, but the name's offset in the later layouts. The name is a
      // view and not a copy.
      files_.push_back({*name, i});
    }
    return {};
  }
  // Later layouts: nfiles NUL-terminated names back to back, each known by
  // its offset. Each takes one byte at least.
  if (l.nfiles > bytes_.Size() - l.filetab) {
    return PclnError(Sprintf("file table is truncated: %d files in %d bytes", l.nfiles,
                             bytes_.Size() - l.filetab));
  }
  files_.reserve(l.nfiles);
  uint64_t pos = 0;
  for (uint32_t i = 0; i < l.nfiles; i++) {
    auto name = bytes_.CString(l.filetab + pos);
    // Keys are 32 bits wide, so an offset beyond that cannot be stored.
    if (!name || pos > std::numeric_limits<uint32_t>::max()) {
      return PclnError(Sprintf("file table is truncated: file %d of %d at offset %#v", i, l.nfiles,
                               uint64_t(l.filetab + pos)));
    }
    files_.push_back({*name, uint32_t(pos)});
    // Skips the terminator too: after "a.go" at 0 the next name starts at 5.
    pos += name->size() + 1;
  }
  return {};
}

// Reads the entry from the function's own record, as a 32-bit offset from the text start or as a
// full pointer, depending on the layout.
uint64_t GoSymbolTable::entryPC(size_t i) const {
  if (layout_.EntriesRelativeToText()) return bytes_.U32(funcOff_[i]) + textStart_;
  return bytes_.Word(funcOff_[i], layout_.ptrSize);
}

// Fields are 4 bytes each and follow the entry, so with an 8-byte entry field 5 is at 8 + 4 * 4 =
// 24. n must be at least 1; entryPC reads field 0.
uint32_t GoSymbolTable::field(size_t i, uint32_t n) const {
  return bytes_.U32(funcOff_[i] + layout_.funcEntrySize + (n - 1) * 4);
}

// Takes the last function starting at or before pc, then checks its end. With entries 0x100 and
// 0x200 and end 0x300, 0x250 gives the second function and 0x300 gives null. The end address is
// left out of the search.
const GoFunc* GoSymbolTable::PCToFunc(uint64_t pc) const {
  const auto last = entries_.end() - 1;
  const auto it = std::upper_bound(entries_.begin(), last, pc);
  if (it == entries_.begin()) return nullptr;
  const size_t i = size_t(it - entries_.begin()) - 1;
  return pc < entries_[i + 1] ? &funcs_[i] : nullptr;
}

// Go 1.2 values index the file table directly, where 0 is the count and no file. Later ones index
// the unit's list: with unit offset 10, value 3 reads the entry at byte (10 + 3) * 4 = 52, which
// holds the name's offset. An empty view means no name.
std::string_view GoSymbolTable::fileName(size_t i, int32_t fno) const {
  const PclnLayout& l = layout_;
  if (l.version == GoPclnVersion::Go12) {
    if (fno <= 0 || uint32_t(fno) >= l.nfiles) return {};
    return bytes_.CString(bytes_.U32(l.filetab + 4 * size_t(fno))).value_or(std::string_view());
  }
  if (fno < 0) return {};
  // 32-bit index arithmetic, as the runtime's reader does it.
  const uint32_t at = (field(i, funcfield::kCUOffset) + uint32_t(fno)) * 4;
  auto fnoff = bytes_.CheckedU32(uint64_t(l.cutab) + at);
  if (!fnoff || *fnoff == funcfield::kNone) return {};
  return bytes_.CString(uint64_t(l.filetab) + *fnoff).value_or(std::string_view());
}

GoLine GoSymbolTable::PCToLine(uint64_t pc) const {
  const GoFunc* f = PCToFunc(pc);
  if (!f) return {};
  const size_t i = size_t(f - funcs_.data());
  const uint64_t entry = entryPC(i);
  GoLine r;
  r.Func = f;
  r.Line = PCValue(bytes_, layout_, field(i, funcfield::kPCLine), entry, pc);
  r.File = fileName(i, PCValue(bytes_, layout_, field(i, funcfield::kPCFile), entry, pc));
  return r;
}

// The keys are views of the names in funcs_, so that vector must not change once the index exists.
void GoSymbolTable::buildNameIndex() const {
  byName_.reserve(funcs_.size());
  for (uint32_t i = 0; i < funcs_.size(); i++) byName_.emplace(funcs_[i].Name, i);  // first one stays
}

const GoFunc* GoSymbolTable::LookupFunc(std::string_view name) const {
  // After this returns the map is only read, so concurrent lookups need no lock.
  std::call_once(nameOnce_, [this] { buildNameIndex(); });
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &funcs_[it->second];
}

std::vector<std::string> GoSymbolTable::Files() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const FileEntry& f : files_) out.emplace_back(f.name);
  return out;
}

}  // namespace platform
