#include "dwarf/frame/frame_entries.h"

#include <algorithm>

#include "platform/format.h"

namespace frame {

FrameContext FrameDescriptionEntry::EstablishFrame(uint64_t pc) const { return executeDwarfProgramUntilPC(*this, pc); }

int64_t FrameDescriptionEntry::ReturnAddressOffset(uint64_t pc) const {
  constexpr uint64_t kReturnAddressColumn = 16;
  FrameContext ctx = EstablishFrame(pc);
  DWRule r = ctx.regs.Get(kReturnAddressColumn);
  // Wrapping sum: malformed offsets must not overflow into undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(ctx.cfa.offset) + static_cast<uint64_t>(r.offset));
}

void FrameDescriptionEntries::push_back(value_type fde) {
  entries_.push_back(std::move(fde));
  indexed_ = false;
  byBegin_.clear();
}

void FrameDescriptionEntries::BuildIndex() {
  indexed_ = false;
  byBegin_.clear();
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
  byBegin_ = std::move(order);
  indexed_ = true;
}

platform::Result<std::shared_ptr<FrameDescriptionEntry>> FrameDescriptionEntries::FDEForPC(uint64_t pc) const {
  if (indexed_) {
    auto it = std::upper_bound(byBegin_.begin(), byBegin_.end(), pc,
                               [&](uint64_t v, uint32_t i) { return v < entries_[i]->AddressRange.begin; });
    if (it != byBegin_.begin() && entries_[*(it - 1)]->AddressRange.Cover(pc)) return {entries_[*(it - 1)], {}};
  } else {
    for (const auto& fde : entries_) {
      if (fde->AddressRange.Cover(pc)) return {fde, {}};
    }
  }
  return {nullptr, platform::Error(platform::Sprintf("Could not find FDE for %#v", pc))};
}

}  // namespace frame
