// Decoding of the runtime's pc-value tables (pcfile, pcln, ...): pairs of a
// zig-zag value delta and a pc delta, both unsigned varints, ended by a zero
// value delta. Every read is bounds-checked.
#pragma once

#include <cstdint>

#include "platform/gosym/pcln_header.h"

namespace platform {

class PCValueTable {
 public:
  // The table at pctab offset off of a function entered at entry. An offset
  // outside the data gives a table that fails at its first step.
  PCValueTable(const PclnBytes& data, const PclnLayout& layout, uint32_t off, uint64_t entry)
      : entry_(entry), pc_(entry), quantum_(layout.quantum) {
    const uint64_t at = uint64_t(layout.pctab) + off;
    end_ = data.Data() + data.Size();
    p_ = at <= data.Size() ? data.Data() + at : end_;
  }

  // Moves to the next (pc, value) pair: Value() is then in effect from the
  // previous PC() up to the new PC(). False at the end of the table, or when
  // it is cut short (Failed()). A zero value delta ends the table except at
  // the entry, where it is the first pair's.
  bool Step() {
    uint32_t uv, pcd;
    if (!varint(uv) || (uv == 0 && pc_ != entry_)) return false;
    if (!varint(pcd)) return false;
    const uint32_t delta = (uv & 1) ? ~(uv >> 1) : (uv >> 1);
    val_ = int32_t(uint32_t(val_) + delta);
    pc_ += uint32_t(pcd * quantum_);
    return true;
  }

  uint64_t PC() const { return pc_; }
  int32_t Value() const { return val_; }
  bool Failed() const { return failed_; }

 private:
  bool varint(uint32_t& v) {
    v = 0;
    for (uint32_t shift = 0;; shift += 7) {
      if (p_ == end_) {
        failed_ = true;
        return false;
      }
      const uint8_t b = *p_++;
      if (shift < 32) v |= uint32_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t entry_;
  uint64_t pc_;
  int32_t val_ = -1;
  uint32_t quantum_;
  bool failed_ = false;
};

// The value in effect at target in the table at off, or -1 when the table
// ends (or breaks off) before reaching it.
int32_t PCValue(const PclnBytes& data, const PclnLayout& layout, uint32_t off, uint64_t entry,
                uint64_t target);

}  // namespace platform
