#include "platform/gosym/pcln_header.h"

#include <cstring>

#include "platform/format.h"

namespace platform {

namespace {

constexpr uint32_t kMagic12 = 0xfffffffb;
constexpr uint32_t kMagic116 = 0xfffffffa;
constexpr uint32_t kMagic118 = 0xfffffff0;
constexpr uint32_t kMagic120 = 0xfffffff1;

// Number of header words each layout has after the 8 fixed bytes.
constexpr uint64_t kWords116 = 7;  // nfunc nfiles funcname cu filetab pctab pcln
constexpr uint64_t kWords118 = 8;  // nfunc nfiles textStart funcname cu filetab pctab pcln

std::optional<GoPclnVersion> versionOf(uint32_t magic) {
  switch (magic) {
    case kMagic12: return GoPclnVersion::Go12;
    case kMagic116: return GoPclnVersion::Go116;
    case kMagic118: return GoPclnVersion::Go118;
    case kMagic120: return GoPclnVersion::Go120;
    default: return std::nullopt;
  }
}

// The extent of the function table: nfunc (entry, offset) pairs and the
// end PC of the last function.
Error checkFuncTab(const PclnBytes& b, const PclnLayout& l) {
  const uint64_t size = (uint64_t(l.nfunc) * 2 + 1) * l.functabField;
  if (!b.Has(l.functab, size)) {
    return PclnError(Sprintf("function table of %d entries at offset %#v runs past the end (%d bytes)",
                             l.nfunc, uint64_t(l.functab), b.Size()));
  }
  return {};
}

// Go 1.16 and later: counts and sub-table offsets in pointer-sized words.
Error readOffsets(const PclnBytes& b, PclnLayout& l, uint64_t words) {
  if (!b.Has(8, words * l.ptrSize)) {
    return PclnError(Sprintf("header is truncated: %d bytes, %s needs %d",
                             b.Size(), GoPclnVersionName(l.version), 8 + words * l.ptrSize));
  }
  auto word = [&](uint64_t i) { return b.Word(8 + i * l.ptrSize, l.ptrSize); };
  const uint64_t nfunc = word(0), nfiles = word(1);
  if (nfunc > UINT32_MAX || nfiles > UINT32_MAX) {
    return PclnError(Sprintf("implausible counts: %d functions, %d files", nfunc, nfiles));
  }
  l.nfunc = uint32_t(nfunc);
  l.nfiles = uint32_t(nfiles);
  // The offsets are the last five words: funcname, cu, filetab, pctab, pcln.
  static constexpr const char* kNames[] = {"function name table", "compilation unit table",
                                           "file table", "pc table", "function table"};
  size_t* fields[] = {&l.funcnametab, &l.cutab, &l.filetab, &l.pctab, &l.funcdata};
  for (uint64_t i = 0; i < 5; i++) {
    const uint64_t off = word(words - 5 + i);
    if (off > b.Size()) {
      return PclnError(Sprintf("%s offset %#v lies past the end (%d bytes)", kNames[i], off, b.Size()));
    }
    *fields[i] = size_t(off);
  }
  l.functab = l.funcdata;
  return checkFuncTab(b, l);
}

Error readGo12(const PclnBytes& b, PclnLayout& l) {
  l.functabField = l.ptrSize;
  l.funcEntrySize = l.ptrSize;
  l.funcRecordSize = l.ptrSize + 6 * 4;
  const uint64_t nfunc = b.Word(8, l.ptrSize);
  if (nfunc > UINT32_MAX) return PclnError(Sprintf("implausible function count %d", nfunc));
  l.nfunc = uint32_t(nfunc);
  // Names, _func records and pc tables are all addressed from the start.
  l.funcnametab = l.funcdata = l.pctab = 0;
  l.functab = 8 + l.ptrSize;
  if (Error err = checkFuncTab(b, l)) return err;
  const uint64_t fileoffAt = l.functab + (uint64_t(l.nfunc) * 2 + 1) * l.functabField;
  auto fileoff = b.CheckedU32(fileoffAt);
  if (!fileoff) return PclnError("file table offset is missing after the function table");
  auto nfiles = b.CheckedU32(*fileoff);
  if (!nfiles) return PclnError(Sprintf("file table offset %#v lies past the end (%d bytes)", uint64_t(*fileoff), b.Size()));
  if (!b.Has(*fileoff, uint64_t(*nfiles) * 4)) {
    return PclnError(Sprintf("file table of %d entries at offset %#v runs past the end (%d bytes)",
                             *nfiles, uint64_t(*fileoff), b.Size()));
  }
  l.filetab = *fileoff;
  l.nfiles = *nfiles;
  return {};
}

Error readGo116(const PclnBytes& b, PclnLayout& l) {
  l.functabField = l.ptrSize;
  l.funcEntrySize = l.ptrSize;
  l.funcRecordSize = l.ptrSize + 8 * 4;
  return readOffsets(b, l, kWords116);
}

// Go 1.18 and 1.20 share the layout; 1.20 changed only the _func fields
// after the ones read here. Entries are 32-bit offsets from the start of
// .text (the header's own textStart word may be unrelocated, so it is not
// used).
Error readGo118(const PclnBytes& b, PclnLayout& l) {
  l.functabField = 4;
  l.funcEntrySize = 4;
  l.funcRecordSize = 4 + 8 * 4;
  return readOffsets(b, l, kWords118);
}

}  // namespace

std::string_view GoPclnVersionName(GoPclnVersion v) {
  switch (v) {
    case GoPclnVersion::Go12: return "Go 1.2";
    case GoPclnVersion::Go116: return "Go 1.16";
    case GoPclnVersion::Go118: return "Go 1.18";
    case GoPclnVersion::Go120: return "Go 1.20";
  }
  return "unknown";
}

Error PclnError(std::string_view what) { return Error(Sprintf(".gopclntab: %s", what)); }

std::optional<std::string_view> PclnBytes::CString(uint64_t off) const {
  if (off >= data_.size()) return std::nullopt;
  const void* nul = std::memchr(data_.data() + off, 0, data_.size() - off);
  if (!nul) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data_.data() + off),
                          static_cast<const uint8_t*>(nul) - (data_.data() + off));
}

Result<PclnLayout> ReadPclnHeader(std::span<const uint8_t> data) {
  // magic, two zero bytes, pc quantum, pointer size, then at least one word.
  if (data.size() < 16) {
    return {{}, PclnError(Sprintf("header is truncated: %d bytes, at least 16 needed", data.size()))};
  }
  const uint32_t le = PclnBytes(data, false).U32(0), be = PclnBytes(data, true).U32(0);
  PclnLayout l;
  if (auto v = versionOf(le)) {
    l.version = *v;
  } else if (auto v = versionOf(be)) {
    l.version = *v;
    l.bigEndian = true;
  } else {
    return {{}, PclnError(Sprintf("unknown magic %#v", uint64_t(le)))};
  }
  if (data[4] != 0 || data[5] != 0) {
    return {{}, PclnError(Sprintf("bad header: bytes 4 and 5 are %#v, %#v, not zero", uint64_t(data[4]),
                                  uint64_t(data[5])))};
  }
  l.quantum = data[6];
  l.ptrSize = data[7];
  if (l.quantum != 1 && l.quantum != 2 && l.quantum != 4) {
    return {{}, PclnError(Sprintf("bad instruction quantum %d", l.quantum))};
  }
  if (l.ptrSize != 4 && l.ptrSize != 8) {
    return {{}, PclnError(Sprintf("bad pointer size %d", l.ptrSize))};
  }
  const PclnBytes b(data, l.bigEndian);
  Error err;
  switch (l.version) {
    case GoPclnVersion::Go12: err = readGo12(b, l); break;
    case GoPclnVersion::Go116: err = readGo116(b, l); break;
    case GoPclnVersion::Go118:
    case GoPclnVersion::Go120: err = readGo118(b, l); break;
  }
  if (err) return {{}, err};
  return {l, {}};
}

}  // namespace platform
