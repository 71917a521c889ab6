/*
 * Walks the section as a chain of small states, each consuming one field and returning the next,
 * driven by the loop in Parse. Each entry starts in parseLength, which picks the CIE or the FDE
 * chain by the id; both chains end by taking the rest of the entry and returning to parseLength.
 * The states share one context, whose Length counts down with each field so that the last state
 * knows how much is left.
 */
#include "dwarf/frame/frame_parser.h"

#include <algorithm>

#include "dwarf/util/util.h"
#include "platform/error.h"
#include "platform/format.h"

namespace frame {

namespace {

// With 100 bytes in the section and 60 unread, the offset is 40.
size_t offsetOf(const parseContext& ctx) { return ctx.Size - ctx.Buf.Len(); }

// A fixed-size field the entry cannot do without: reading past the data
// would mean inventing it.
uint64_t requireLE64(parseContext& ctx, const char* field) {
  if (ctx.Buf.Len() < 8) {
    throw platform::ParseFailure(platform::Sprintf("Truncated FDE at offset %#v: %s needs 8 bytes, %d left",
                                                   ctx.EntryOffset, field, ctx.Buf.Len()));
  }
  ctx.Length -= 8;
  return ctx.Buf.ReadLE<uint64_t>();
}

// The next Length bytes, or all that are left if fewer.
std::span<const uint8_t> takeRest(parseContext& ctx) {
  auto bytes = ctx.Buf.Next(ctx.Length);
  ctx.Length = 0;
  return bytes;
}

}  // namespace

bool cieEntry(std::span<const uint8_t> bytes) {
  return bytes.size() == 4 && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xff; });
}

parsefunc parseLength(parseContext& ctx) {
  // Taken before anything is read, so that messages point at the entry's length field.
  ctx.EntryOffset = offsetOf(ctx);
  if (ctx.Buf.Len() < 4) {
    throw platform::ParseFailure(platform::Sprintf(
        "Truncated .debug_frame entry at offset %#v: length needs 4 bytes, %d left", ctx.EntryOffset, ctx.Buf.Len()));
  }
  const uint32_t length = ctx.Buf.ReadLE<uint32_t>();
  ctx.Length = length;
  // A short id compares unequal and makes the entry an FDE, whose missing
  // initial location then fails.
  auto id = ctx.Buf.Next(4);
  // The length counts the id too: an FDE of length 28 has 24 bytes left here, and 8 for
  // instructions after its two addresses.
  ctx.Length -= 4;
  if (cieEntry(id)) {
    ctx.Common = std::make_shared<CommonInformationEntry>();
    ctx.Common->Length = length;
    return {parseVersion};
  }
  // Common outlives its own entry, so this fails only for an FDE ahead of the first CIE.
  if (!ctx.Common) {
    throw platform::ParseFailure(
        platform::Sprintf("FDE at offset %#v has no CIE before it", ctx.EntryOffset));
  }
  ctx.Frame = std::make_shared<FrameDescriptionEntry>();
  ctx.Frame->Length = length;
  ctx.Frame->CIE = ctx.Common;
  // The list shares the entry with ctx.Frame, through which the later states fill in its range and
  // instructions.
  ctx.Entries.push_back(ctx.Frame);
  return {parseInitialLocation};
}

parsefunc parseVersion(parseContext& ctx) {
  ctx.Common->Version = ctx.Buf.ReadByte().value_or(0);
  ctx.Length -= 1;
  return {parseAugmentation};
}

parsefunc parseAugmentation(parseContext& ctx) {
  auto [text, count] = util::ParseString(ctx.Buf);
  ctx.Common->Augmentation = std::move(text);
  ctx.Length -= count;
  return {parseCodeAlignmentFactor};
}

parsefunc parseCodeAlignmentFactor(parseContext& ctx) {
  auto [value, count] = util::DecodeULEB128(ctx.Buf);
  ctx.Common->CodeAlignmentFactor = value;
  // The encoding varies in size, so the decoder's count is what comes off Length.
  ctx.Length -= count;
  return {parseDataAlignmentFactor};
}

parsefunc parseDataAlignmentFactor(parseContext& ctx) {
  auto [value, count] = util::DecodeSLEB128(ctx.Buf);
  ctx.Common->DataAlignmentFactor = value;
  ctx.Length -= count;
  return {parseReturnAddressRegister};
}

parsefunc parseReturnAddressRegister(parseContext& ctx) {
  auto [value, count] = util::DecodeULEB128(ctx.Buf);
  ctx.Common->ReturnAddressRegister = static_cast<uint8_t>(value);
  ctx.Length -= count;
  return {parseInitialInstructions};
}

parsefunc parseInitialInstructions(parseContext& ctx) {
  ctx.Common->InitialInstructions = takeRest(ctx);
  return {parseLength};
}

parsefunc parseInitialLocation(parseContext& ctx) {
  ctx.Frame->AddressRange.begin = requireLE64(ctx, "initial location");
  return {parseAddressRange};
}

parsefunc parseAddressRange(parseContext& ctx) {
  // This is a length, not an address: begin 0x401000 with 0x40 here covers up to 0x40103f.
  ctx.Frame->AddressRange.end = requireLE64(ctx, "address range");
  return {parseFrameInstructions};
}

parsefunc parseFrameInstructions(parseContext& ctx) {
  ctx.Frame->Instructions = takeRest(ctx);
  return {parseLength};
}

FrameDescriptionEntries Parse(std::span<const uint8_t> data) {
  parseContext ctx(data);
  // Empty data yields no entries. Data that stops right after an FDE's id still runs
  // parseInitialLocation, which then throws instead of leaving an entry without a range.
  parsefunc state{parseLength};
  // The data may end after any field except an FDE's initial location and
  // address range, which every FDE must have.
  auto required = [&] { return state == parsefunc{parseInitialLocation} || state == parsefunc{parseAddressRange}; };
  while (ctx.Buf.Len() > 0 || required()) state = state(ctx);
  // Has to wait until the ranges are final, since it sorts by them, and each push_back discards
  // the index.
  ctx.Entries.BuildIndex();
  return std::move(ctx.Entries);
}

}  // namespace frame
