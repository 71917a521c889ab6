#include "dwarf/frame/frame_entries.h"

#include <algorithm>

#include "platform/format.h"

namespace frame {

FrameContext FrameDescriptionEntry::EstablishFrame(uint64_t pc) const { return executeDwarfProgramUntilPC(*this, pc); }

int64_t FrameDescriptionEntry::ReturnAddressOffset(uint64_t pc) const {
  constexpr uint64_t kReturnAddressColumn = 16;
  // The offset needs no reference to the CIE in the context.
  FrameContext ctx;
  executeDwarfProgramUntilPC(ctx, *this, pc);
  DWRule r = ctx.regs.Get(kReturnAddressColumn);
  // Wrapping sum: malformed offsets must not overflow into undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(ctx.cfa.offset) + static_cast<uint64_t>(r.offset));
}

void FrameDescriptionEntries::push_back(value_type fde) {
  entries_.push_back(std::move(fde));
  indexed_ = false;
  begins_.clear();
  byBegin_.clear();
  buckets_.clear();
}

void FrameDescriptionEntries::BuildIndex() {
  indexed_ = false;
  begins_.clear();
  byBegin_.clear();
  buckets_.clear();
  std::vector<uint32_t> order;
  order.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->AddressRange.end != 0) order.push_back(static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return entries_[a]->AddressRange.begin < entries_[b]->AddressRange.begin;
  });
  for (size_t k = 0; k < order.size(); ++k) {
    const addrange& r = entries_[order[k]]->AddressRange;
    uint64_t last = r.begin + (r.end - 1);
    if (last < r.begin) return;  // wraps past the top of the address space
    if (k + 1 < order.size() && last >= entries_[order[k + 1]]->AddressRange.begin) return;  // overlap
  }
  begins_.reserve(order.size());
  for (uint32_t i : order) begins_.push_back(entries_[i]->AddressRange.begin);
  byBegin_ = std::move(order);
  buildBuckets();
  indexed_ = true;
}

void FrameDescriptionEntries::buildBuckets() {
  buckets_.clear();
  shift_ = 0;
  if (begins_.empty()) return;
  // Buckets of 4 KiB hold a handful of Go functions each; sparser entries
  // get wider buckets, so that there are never many more buckets than
  // entries.
  const uint64_t span = begins_.back() - begins_.front();
  shift_ = 12;
  while (shift_ < 63 && (span >> shift_) > 2 * begins_.size()) ++shift_;
  const size_t count = static_cast<size_t>(span >> shift_) + 1;
  buckets_.resize(count + 1);
  size_t k = 0;
  for (size_t b = 0; b <= count; ++b) {
    while (k < begins_.size() && (begins_[k] - begins_.front()) >> shift_ < b) ++k;
    buckets_[b] = static_cast<uint32_t>(k);
  }
}

ptrdiff_t FrameDescriptionEntries::find(uint64_t pc) const {
  if (indexed_) {
    // The last entry that begins at or below pc is the only one that can
    // cover it. It is in pc's bucket, or is the last one before the bucket.
    if (begins_.empty() || pc < begins_.front()) return -1;
    const uint64_t b = (pc - begins_.front()) >> shift_;
    size_t last = begins_.size();  // one past the last candidate
    auto from = begins_.begin();
    if (b + 1 < buckets_.size()) {
      from += buckets_[b];
      last = buckets_[b + 1];
    } else {
      from += buckets_[buckets_.size() - 1];
    }
    auto it = std::upper_bound(from, begins_.begin() + static_cast<ptrdiff_t>(last), pc);
    if (it == begins_.begin()) return -1;
    const uint32_t i = byBegin_[static_cast<size_t>(it - begins_.begin()) - 1];
    return entries_[i]->AddressRange.Cover(pc) ? static_cast<ptrdiff_t>(i) : -1;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->AddressRange.Cover(pc)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

namespace {

platform::Error notFound(uint64_t pc) { return platform::Error(platform::Sprintf("Could not find FDE for %#v", pc)); }

}  // namespace

platform::Result<std::shared_ptr<FrameDescriptionEntry>> FrameDescriptionEntries::FDEForPC(uint64_t pc) const {
  const ptrdiff_t i = find(pc);
  if (i < 0) return {nullptr, notFound(pc)};
  return {entries_[static_cast<size_t>(i)], {}};
}

platform::Result<const FrameDescriptionEntry*> FrameDescriptionEntries::LookupFDE(uint64_t pc) const {
  const ptrdiff_t i = find(pc);
  if (i < 0) return {nullptr, notFound(pc)};
  return {entries_[static_cast<size_t>(i)].get(), {}};
}

}  // namespace frame
