/*
 * Both number decoders gather seven bits per byte, lowest group first, until a byte with a clear
 * top bit; the string reader cuts at the first zero byte.
 */
#include "dwarf/util/util.h"

#include "platform/error.h"

namespace util {

std::pair<uint64_t, uint32_t> DecodeULEB128(platform::ByteBuffer& buf) {
  uint64_t result = 0;
  uint64_t shift = 0;
  uint32_t count = 0;
  for (;;) {
    auto b = buf.ReadByte();
    if (!b) throw platform::ParseFailure("Could not parse ULEB128 value");
    ++count;
    // Bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Groups from bit 64 on are
    // still consumed and counted, but shifting by that much would be undefined.
    if (shift < 64) result |= static_cast<uint64_t>(*b & 0x7f) << shift;
    if ((*b & 0x80) == 0) return {result, count};
    shift += 7;
  }
}

std::pair<int64_t, uint32_t> DecodeSLEB128(platform::ByteBuffer& buf) {
  uint64_t result = 0;
  uint64_t shift = 0;
  uint32_t count = 0;
  uint8_t last = 0;
  for (;;) {
    auto b = buf.ReadByte();
    if (!b) throw platform::ParseFailure("Could not parse SLEB128 value");
    ++count;
    last = *b;
    if (shift < 64) result |= static_cast<uint64_t>(*b & 0x7f) << shift;
    shift += 7;
    if ((*b & 0x80) == 0) break;
  }
  // Bit 6 of the last byte is the sign: the single byte 0x7E, filled with ones from bit 7 up,
  // becomes -2.
  if ((last & 0x40) != 0 && shift < 64) result |= ~uint64_t{0} << shift;
  return {static_cast<int64_t>(result), count};
}

std::pair<std::string, uint32_t> ParseString(platform::ByteBuffer& data) {
  auto got = data.ReadThrough(0);
  if (!got.found) throw platform::ParseFailure("Could not parse string");
  return {std::string(got.bytes.begin(), got.bytes.end() - 1), static_cast<uint32_t>(got.bytes.size())};
}

}  // namespace util
