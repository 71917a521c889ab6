// The header of a .gopclntab: which layout the Go linker wrote and where its
// sub-tables lie. Internal to the symbol table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The layouts of .gopclntab, named by the first Go release that wrote each.
enum class GoPclnVersion {
  Go12,   // magic 0xfffffffb
  Go116,  // magic 0xfffffffa
  Go118,  // magic 0xfffffff0 (also written by Go 1.19)
  Go120,  // magic 0xfffffff1
};

std::string_view GoPclnVersionName(GoPclnVersion v);

// Fixed-width reads in the table's byte order. Callers check bounds first
// (Has) or use the checked forms that return nothing when short.
class PclnBytes {
 public:
  PclnBytes() = default;
  PclnBytes(std::span<const uint8_t> data, bool bigEndian) : data_(data), big_(bigEndian) {}

  size_t Size() const { return data_.size(); }
  const uint8_t* Data() const { return data_.data(); }
  bool Has(uint64_t off, uint64_t n) const { return off <= data_.size() && n <= data_.size() - off; }

  uint32_t U32(size_t off) const {
    const uint8_t* p = data_.data() + off;
    if (big_) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  uint64_t U64(size_t off) const {
    uint64_t a = U32(off), b = U32(off + 4);
    return big_ ? (a << 32 | b) : (b << 32 | a);
  }
  // A 4- or 8-byte unsigned value.
  uint64_t Word(size_t off, size_t size) const { return size == 4 ? U32(off) : U64(off); }

  std::optional<uint32_t> CheckedU32(uint64_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    return U32(off);
  }

  // The NUL-terminated text at off, or nothing when off is outside the
  // data or the text has no terminator.
  std::optional<std::string_view> CString(uint64_t off) const;

 private:
  std::span<const uint8_t> data_;
  bool big_ = false;
};

// Where the sub-tables of one .gopclntab start, as offsets into the whole
// section. Like the runtime's own reader, each sub-table runs from its
// offset to the end of the section; only the function table is bounded.
struct PclnLayout {
  GoPclnVersion version = GoPclnVersion::Go118;
  bool bigEndian = false;
  uint32_t quantum = 1;  // instruction size unit of pc deltas
  uint32_t ptrSize = 8;
  uint32_t nfunc = 0;
  uint32_t nfiles = 0;
  size_t funcnametab = 0;  // function names (nameoff is relative to it)
  size_t cutab = 0;        // per-compilation-unit file indexes (Go 1.16 on)
  size_t filetab = 0;      // Go 1.2: uint32 count then offsets; later: NUL-terminated names
  size_t pctab = 0;        // pc-value tables (pcfile, pcln are relative to it)
  size_t funcdata = 0;     // _func records (functab's func offsets are relative to it)
  size_t functab = 0;      // (entry, funcoff) pairs, then the end PC
  size_t functabField = 8; // size of one functab value
  // Size of the leading entry field of a _func record; the later fields are
  // 32-bit each.
  size_t funcEntrySize = 8;
  // Bytes of a _func record that the table reads: the entry and the 32-bit
  // fields up to pcln (Go 1.2) or up to the compilation unit (later).
  size_t funcRecordSize = 8 + 6 * 4;

  bool HasCompilationUnits() const { return version != GoPclnVersion::Go12; }
  bool EntriesRelativeToText() const {
    return version == GoPclnVersion::Go118 || version == GoPclnVersion::Go120;
  }
};

// Reads and checks the header of data: magic (which also gives the byte
// order), layout, sub-table offsets and the extent of the function table
// (and, for Go 1.2, of the file table).
[[nodiscard]] Result<PclnLayout> ReadPclnHeader(std::span<const uint8_t> data);

// The text of a .gopclntab error.
Error PclnError(std::string_view what);

}  // namespace platform
