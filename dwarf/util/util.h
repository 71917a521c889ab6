// LEB128 numbers and NUL-terminated strings, read off a ByteBuffer. Each
// reader advances the cursor past what it decoded and returns the value with
// the number of bytes consumed; a read that cannot be completed raises a
// ParseFailure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/byte_buffer.h"

namespace util {

// (value, bytes consumed). Raises "Could not parse ULEB128 value".
std::pair<uint64_t, uint32_t> DecodeULEB128(platform::ByteBuffer& buf);

// (value, bytes consumed). Raises "Could not parse SLEB128 value".
std::pair<int64_t, uint32_t> DecodeSLEB128(platform::ByteBuffer& buf);

// (bytes before the 0x00, bytes consumed including it). Raises
// "Could not parse string".
std::pair<std::string, uint32_t> ParseString(platform::ByteBuffer& data);

}  // namespace util
