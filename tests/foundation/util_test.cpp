/*
 * Tests the DWARF primitives that decode LEB128 numbers and NUL-terminated strings from a
 * ByteBuffer. Each decoder returns the value with the number of bytes it consumed, and throws
 * ParseFailure with a fixed message when the input ends too early.
 */
#include "dwarf/util/util.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/error.h"

using platform::ByteBuffer;
using Bytes = std::vector<uint8_t>;

TEST(LEB128, Unsigned) {
  // Each byte gives seven bits, lowest group first: 0x80 0x01 is 0 + (1 << 7) = 128. Zero padding
  // still counts as consumed, and bits beyond the 64th are dropped while their bytes are read.
  struct Case {
    Bytes in;
    uint64_t value;
    uint32_t count;
  } cases[] = {
      {{0x00}, 0, 1},
      {{0x7f}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xff, 0x01}, 255, 2},
      {{0x81, 0x80, 0x00}, 1, 3},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t{0}, 10},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, ~uint64_t{0}, 10},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, ~uint64_t{0}, 12},
  };
  for (const auto& c : cases) {
    Bytes in = c.in;
    in.push_back(0xaa);  // must stay unread
    ByteBuffer buf(in);
    auto [v, n] = util::DecodeULEB128(buf);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(buf.Len(), 1u);
  }
}

TEST(LEB128, Signed) {
  // Bit 6 of the last byte is the sign: 0x80 0x7f gives 0x3f80 = 16256, less 1 << 14, which is
  // -128. For 127 the extra 0x00 byte is needed, because a lone 0x7f means -1.
  struct Case {
    Bytes in;
    int64_t value;
    uint32_t count;
  } cases[] = {
      {{0x02}, 2, 1},
      {{0x7e}, -2, 1},
      {{0x7c}, -4, 1},
      {{0x3f}, 63, 1},
      {{0x40}, -64, 1},
      {{0x80, 0x7f}, -128, 2},
      {{0xff, 0x00}, 127, 2},
      // Ten bytes whose last has bit 6 set: no sign extension.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, 0, 10},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, -1, 10},
  };
  for (const auto& c : cases) {
    ByteBuffer buf(c.in);
    auto [v, n] = util::DecodeSLEB128(buf);
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(v, c.value) << "first byte " << int(c.in[0]);
    EXPECT_EQ(n, c.count);
  }
}

TEST(LEB128, TruncatedRaises) {
  // Empty input, and input whose last byte still has the continuation bit set.
  for (const Bytes& in : {Bytes{}, Bytes{0x80}, Bytes{0xff, 0xff}}) {
    ByteBuffer u(in);
    try {
      (void)util::DecodeULEB128(u);
      ADD_FAILURE() << "no failure";
    } catch (const platform::ParseFailure& f) {
      EXPECT_STREQ(f.what(), "Could not parse ULEB128 value");
    }
    ByteBuffer s(in);
    try {
      (void)util::DecodeSLEB128(s);
      ADD_FAILURE() << "no failure";
    } catch (const platform::ParseFailure& f) {
      EXPECT_STREQ(f.what(), "Could not parse SLEB128 value");
    }
  }
}

TEST(ParseString, TerminatedAndNot) {
  Bytes empty{0x00};
  ByteBuffer e(empty);
  auto [s0, n0] = util::ParseString(e);
  EXPECT_EQ(s0, "");
  // The count includes the terminator, so an empty string still consumes one byte.
  EXPECT_EQ(n0, 1u);

  Bytes abc{0x61, 0x62, 0x63, 0x00, 0x64};
  ByteBuffer b(abc);
  auto [s1, n1] = util::ParseString(b);
  EXPECT_EQ(s1, "abc");
  EXPECT_EQ(n1, 4u);
  EXPECT_EQ(b.ReadByte(), 0x64);

  Bytes open{0x61, 0x62};
  ByteBuffer o(open);
  try {
    (void)util::ParseString(o);
    ADD_FAILURE() << "no failure";
  } catch (const platform::ParseFailure& f) {
    EXPECT_STREQ(f.what(), "Could not parse string");
  }
}
