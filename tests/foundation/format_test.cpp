/*
 * Pins the exact text produced by Sprintf, Join and platform::Error, which other tests and reports
 * compare literally.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

using platform::Join;
using platform::Sprintf;

TEST(Format, Verbs) {
  // With %#v the operand's type picks the form: unsigned 4096 gives 0x1000, signed -3 stays
  // decimal, and byte vectors list unpadded hex, so a zero byte is 0x0. A uint8_t under %d prints
  // as a number, not a character. A verb without an operand yields a MISSING marker instead of
  // failing.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%#v", uint64_t{4096}), "0x1000"},
      {Sprintf("%#v", uint64_t{0}), "0x0"},
      {Sprintf("%#v", platform::Bytes{0xcc}), "[]byte{0xcc}"},
      {Sprintf("%#v", platform::Bytes{0x55, 0x0}), "[]byte{0x55, 0x0}"},
      {Sprintf("%#v", platform::Bytes{}), "[]byte{}"},
      {Sprintf("%#v", int64_t{-3}), "-3"},
      {Sprintf("%x", uint64_t{0x4a2c}), "4a2c"},
      {Sprintf("%d", int64_t{-12}), "-12"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%s", std::string("a b")), "a b"},
      {Sprintf("Breakpoint exists at %s:%d at %x", "/src/a.go", 12, uint64_t{0x4a2c}),
       "Breakpoint exists at /src/a.go:12 at 4a2c"},
      {Sprintf("100%% %d", 1), "100% 1"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("Break not respected:\nPC:%d\nFN:%d\n", uint64_t{10}, uint64_t{11}),
       "Break not respected:\nPC:10\nFN:11\n"},
      {Sprintf("Encountered unknown standard opcode %#v\n", uint8_t{10}), "Encountered unknown standard opcode 0xa\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, JoinedOperands) {
  platform::Error err("no such process");
  EXPECT_EQ(Join("Registers():", err), "Registers(): no such process");
  // One space goes between operands whatever they are, so a separate ":" ends up with a space on
  // both sides.
  EXPECT_EQ(Join("Break() returned an error", ":", err), "Break() returned an error : no such process");
  EXPECT_EQ(Join("Line not returned correctly", int64_t{21}), "Line not returned correctly 21");
  EXPECT_EQ(Join("Process already exited"), "Process already exited");
}

TEST(Format, ErrorValues) {
  // A default-constructed Error means success and tests false.
  platform::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Message().empty());
  auto e = platform::Error::FromErrno("wait", ECHILD);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "wait: No child processes");
  // Wrap puts the prefix in front unchanged, so the caller supplies the separator.
  EXPECT_EQ(e.Wrap("step failed: ").Message(), "step failed: wait: No child processes");
}
