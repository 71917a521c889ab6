#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <vector>

using platform::ByteBuffer;

TEST(ByteBuffer, ReadsInPlaceAndUnreads) {
  const std::vector<uint8_t> data{1, 2, 3};
  ByteBuffer buf(data);
  EXPECT_EQ(buf.ReadByte(), 1);
  EXPECT_TRUE(buf.UnreadByte());
  EXPECT_FALSE(buf.UnreadByte());  // only the byte just read
  EXPECT_EQ(buf.ReadByte(), 1);
  auto view = buf.Next(5);  // fewer than asked, without error
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view.data(), data.data() + 1);  // a view, not a copy
  EXPECT_FALSE(buf.ReadByte().has_value());
  EXPECT_FALSE(buf.UnreadByte());
  EXPECT_EQ(buf.Len(), 0u);
}

TEST(ByteBuffer, FixedSizeReadsComeBackZeroWhenShort) {
  const std::vector<uint8_t> data{0x34, 0x12, 0x78, 0x56, 0xaa};
  ByteBuffer buf(data);
  EXPECT_EQ(buf.ReadLE<uint16_t>(), 0x1234);
  EXPECT_EQ(buf.ReadLE<uint32_t>(), 0u);  // three bytes left: consumed, value 0
  EXPECT_EQ(buf.Len(), 0u);
  const std::vector<uint8_t> word{0xf0, 0xff, 0xff, 0xff, 0, 0, 1, 8};
  ByteBuffer w(word);
  EXPECT_EQ(w.ReadLE<uint64_t>(), 0x08010000fffffff0ull);
}

TEST(ByteBuffer, ReadThroughDelimiter) {
  const std::vector<uint8_t> data{'a', 'b', 0, 'c'};
  ByteBuffer buf(data);
  auto got = buf.ReadThrough(0);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.bytes.size(), 3u);
  EXPECT_EQ(buf.Remaining().size(), 1u);
  EXPECT_EQ(buf.Len(), 1u);  // Remaining does not consume
  auto rest = buf.ReadThrough(0);
  EXPECT_FALSE(rest.found);
  EXPECT_EQ(rest.bytes.size(), 1u);
}

TEST(ByteBuffer, WriteAfterResetNeverTouchesTheSource) {
  std::vector<uint8_t> data{1, 2, 3, 4};
  const std::vector<uint8_t> before = data;
  ByteBuffer buf(data);
  (void)buf.ReadByte();
  buf.Reset();
  EXPECT_EQ(buf.Len(), 0u);
  const std::vector<uint8_t> fresh{9, 8};
  buf.Write(fresh);
  EXPECT_EQ(data, before);
  EXPECT_EQ(buf.ReadByte(), 9);
  EXPECT_EQ(buf.ReadByte(), 8);
  // Writing without a reset keeps the unread bytes in front.
  ByteBuffer more(data);
  (void)more.ReadByte();
  more.Write(fresh);
  EXPECT_EQ(data, before);
  std::vector<uint8_t> all(more.Remaining().begin(), more.Remaining().end());
  EXPECT_EQ(all, (std::vector<uint8_t>{2, 3, 4, 9, 8}));
  // Writing the buffer's own bytes back into it.
  more.Write(more.Remaining().first(2));
  EXPECT_EQ(more.Len(), 7u);
}
