// The records of .debug_frame: CIEs, FDEs bound to the CIE before them, and
// the ordered list of FDEs with the lookup of the one covering a PC.
//
// The entries view the section bytes: the caller keeps the bytes alive and
// unchanged for as long as the entries are used.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dwarf/frame/frame_table.h"
#include "platform/error.h"

namespace frame {

struct CommonInformationEntry {
  uint32_t Length = 0;  // bytes of the entry after its length field
  uint32_t CIE_id = 0;  // recognised but not stored: stays 0
  uint8_t Version = 0;
  std::string Augmentation;  // without its 0x00; not interpreted
  uint64_t CodeAlignmentFactor = 0;
  int64_t DataAlignmentFactor = 0;
  uint8_t ReturnAddressRegister = 0;  // low 8 bits of the value read
  std::span<const uint8_t> InitialInstructions;

  // What InitialInstructions leave, worked out once for all the queries of
  // the FDEs bound to this CIE.
  InitialRowCache initialRow;
};

// begin and the number of bytes covered (end holds a length, as the FDE's
// address range field does).
struct addrange {
  uint64_t begin = 0;
  uint64_t end = 0;

  // begin <= addr < begin + end, in unsigned arithmetic: an addr below
  // begin wraps to a large difference and is not covered.
  bool Cover(uint64_t addr) const { return addr - begin < end; }
};

struct FrameDescriptionEntry {
  uint32_t Length = 0;
  // The CIE parsed last before this FDE in section order.
  std::shared_ptr<CommonInformationEntry> CIE;
  addrange AddressRange;
  std::span<const uint8_t> Instructions;

  // The CFA and register rules in force at pc. Raises a ParseFailure when
  // the entry has no CIE.
  FrameContext EstablishFrame(uint64_t pc) const;

  // Where the return address of the function holding pc is saved, relative
  // to the CFA's base register: the CFA offset plus the offset of the rule
  // for register 16 (the x86-64 return-address column; 0 without a rule).
  int64_t ReturnAddressOffset(uint64_t pc) const;
};

// The FDEs in section order.
class FrameDescriptionEntries {
 public:
  using value_type = std::shared_ptr<FrameDescriptionEntry>;

  // The first entry in section order whose range covers pc; otherwise the
  // error "Could not find FDE for %#v".
  [[nodiscard]] platform::Result<std::shared_ptr<FrameDescriptionEntry>> FDEForPC(uint64_t pc) const;

  // The same entry and error without a reference count: the entry lives as
  // long as these entries do. For the queries a debugger makes at every stop.
  [[nodiscard]] platform::Result<const FrameDescriptionEntry*> LookupFDE(uint64_t pc) const;

  // Appends an entry. Lookups scan linearly until BuildIndex runs again.
  void push_back(value_type fde);

  // Sorts the entries by address for FDEForPC when their ranges do not
  // overlap, where the covering entry is unique and the sorted lookup gives
  // the same answer as a scan in section order. With overlapping ranges
  // lookups keep scanning. Parse calls it once at the end.
  void BuildIndex();
  bool Indexed() const { return indexed_; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const value_type& operator[](size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  // The position in entries_ of the entry that covers pc, or -1.
  ptrdiff_t find(uint64_t pc) const;
  void buildBuckets();

  std::vector<value_type> entries_;
  // The entries that cover something, by begin: their begins (searched
  // without touching the entries) and their positions in entries_.
  std::vector<uint64_t> begins_;
  std::vector<uint32_t> byBegin_;
  // buckets_[b]: the first position in begins_ whose address is at or past
  // the start of bucket b, addresses from begins_.front() in buckets of
  // 1 << shift_ bytes; the last element is one past the last bucket.
  std::vector<uint32_t> buckets_;
  unsigned shift_ = 0;
  bool indexed_ = false;
};

}  // namespace frame
