// The .debug_frame parser: 32-bit DWARF, little-endian, 8-byte addresses,
// as x86-64 executables carry it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "dwarf/frame/frame_entries.h"
#include "platform/byte_buffer.h"

namespace frame {

// The FDEs of a whole .debug_frame section, each bound to the CIE parsed last
// before it. The entries view data, which the caller keeps alive and
// unchanged. Malformed data raises a ParseFailure.
FrameDescriptionEntries Parse(std::span<const uint8_t> data);

// The parser's state between fields.
struct parseContext {
  platform::ByteBuffer Buf;
  FrameDescriptionEntries Entries;
  std::shared_ptr<CommonInformationEntry> Common;  // being built, or the last built
  std::shared_ptr<FrameDescriptionEntry> Frame;    // being built
  uint32_t Length = 0;  // bytes of the current entry not yet consumed
  size_t EntryOffset = 0;  // where the current entry starts, for messages
  size_t Size = 0;         // bytes of the section

  explicit parseContext(std::span<const uint8_t> data) : Buf(data), Size(data.size()) {}
};

// One parser state: consumes one field and returns the next state.
struct parsefunc {
  parsefunc (*fn)(parseContext& ctx) = nullptr;
  parsefunc operator()(parseContext& ctx) const { return fn(ctx); }
  bool operator==(const parsefunc&) const = default;
};

parsefunc parseLength(parseContext& ctx);
parsefunc parseVersion(parseContext& ctx);
parsefunc parseAugmentation(parseContext& ctx);
parsefunc parseCodeAlignmentFactor(parseContext& ctx);
parsefunc parseDataAlignmentFactor(parseContext& ctx);
parsefunc parseReturnAddressRegister(parseContext& ctx);
parsefunc parseInitialInstructions(parseContext& ctx);
parsefunc parseInitialLocation(parseContext& ctx);
parsefunc parseAddressRange(parseContext& ctx);
parsefunc parseFrameInstructions(parseContext& ctx);

// True when the id field marks a CIE (ff ff ff ff). Go writes 0, the offset
// of its one CIE, as every FDE's CIE pointer.
bool cieEntry(std::span<const uint8_t> bytes);

}  // namespace frame
