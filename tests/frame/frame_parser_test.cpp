/*
 * Feeds .debug_frame bytes to frame::Parse and checks the entries, the lookups by PC and the
 * failures that come back. Sections are joined from kCIE and the output of FDE(), so a test can
 * change one byte or cut at a known offset and the result can be worked out by hand. Parsed
 * entries hold views into their input, so the byte buffer has to outlive them. Damaged input must
 * either raise platform::ParseFailure or give entries that stay inside the buffer, and the last
 * test tries this on bytes from a real binary.
 */
#include "dwarf/frame/frame_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/elf_file.h"
#include "platform/format.h"
#include "tests/common/command.h"
#include "tests/frame/frame_bytes.h"

namespace {

using frame_test::Bytes;
using frame_test::Concat;
using frame_test::FDE;
using frame_test::kCIE;

// std::span has no operator==, so the bytes are copied into a container that EXPECT_EQ can
// compare.
Bytes Span(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(FrameParser, CommonInformationEntry) {
  // The FDE makes the CIE reachable.
  const Bytes data = Concat({kCIE, FDE(0x1000, 0xd0, {0x02, 0xd0, 0x13, 0x7e})});
  auto entries = frame::Parse(data);
  ASSERT_EQ(entries.size(), 1u);
  // Parse lists FDEs only, which is why the CIE is reached through the entry that refers to it.
  const auto& cie = *entries[0]->CIE;
  // Length leaves out its own four bytes: 4 for the id, 5 for the one-byte fields from version to
  // return address column, and 7 of instructions make 16.
  EXPECT_EQ(cie.Length, 16u);
  EXPECT_EQ(cie.CIE_id, 0u);
  EXPECT_EQ(cie.Version, 3);
  EXPECT_EQ(cie.Augmentation, "");
  EXPECT_EQ(cie.CodeAlignmentFactor, 1u);
  EXPECT_EQ(cie.DataAlignmentFactor, -4);
  EXPECT_EQ(cie.ReturnAddressRegister, 16);
  EXPECT_EQ(Span(cie.InitialInstructions), (Bytes{0x0c, 0x07, 0x08, 0x90, 0x02, 0x00, 0x00}));
  // Views into the section, not copies.
  EXPECT_EQ(cie.InitialInstructions.data(), data.data() + 13);
}

TEST(FrameParser, FrameDescriptionEntry) {
  // Little-endian layout: length 0x18, a four-byte CIE pointer, eight bytes of begin, eight bytes
  // of size, then four bytes of instructions. The 24 bytes after the length field are what Length
  // counts.
  const Bytes fde = {0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xd0, 0x13, 0x7e};
  const Bytes data = Concat({kCIE, fde});
  auto entries = frame::Parse(data);
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = *entries[0];
  EXPECT_EQ(e.Length, 24u);
  EXPECT_EQ(e.AddressRange.begin, 0x1000u);
  // AddressRange.end holds the size of the range, not its last address; the range ends at begin +
  // end, here 0x10d0.
  EXPECT_EQ(e.AddressRange.end, 0xd0u);
  EXPECT_EQ(Span(e.Instructions), (Bytes{0x02, 0xd0, 0x13, 0x7e}));
  // An FDE's instructions start 24 bytes into it, after 4 + 4 + 8 + 8 bytes of header.
  EXPECT_EQ(e.Instructions.data(), data.data() + kCIE.size() + 24);
  ASSERT_TRUE(e.CIE);
  EXPECT_EQ(e.CIE->Version, 3);

  // The begin is covered and begin + size is not: 0x10cf is the last address inside. The smallest
  // and largest addresses check that the subtraction does not wrap into the range.
  struct {
    uint64_t addr;
    bool covered;
  } cases[] = {{0x1000, true}, {0x10cf, true}, {0x10d0, false}, {0xfff, false}, {0, false}, {~0ull, false}};
  for (const auto& c : cases) EXPECT_EQ(e.AddressRange.Cover(c.addr), c.covered) << std::hex << c.addr;
}

TEST(FrameParser, EmptySection) {
  auto entries = frame::Parse({});
  EXPECT_TRUE(entries.empty());
  for (uint64_t pc : {0x0ull, 0x1000ull}) {
    auto got = entries.FDEForPC(pc);
    EXPECT_EQ(got.value, nullptr);
    EXPECT_EQ(got.err.Message(), pc ? "Could not find FDE for 0x1000" : "Could not find FDE for 0x0");
  }
}

// The CIE pointer's value plays no part in the binding; position in the section decides. CIEs take
// no place in the list, so five records give three entries.
TEST(FrameParser, FDEsBindToTheLastCIEBeforeThem) {
  Bytes secondCIE = kCIE;
  secondCIE[12] = 0x0f;  // return address column 15
  Bytes otherPointer = FDE(0x2000, 0x10, {});
  for (int i = 0; i < 4; ++i) otherPointer[4 + i] = 0x12;  // a pointer that is neither 0 nor ff ff ff ff
  const Bytes data = Concat({kCIE, FDE(0x1000, 0x10, {}), otherPointer, secondCIE, FDE(0x3000, 0x10, {})});
  auto entries = frame::Parse(data);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->CIE->ReturnAddressRegister, 16);
  // This compares the pointers, so both FDEs must share one CIE object and not hold equal copies.
  EXPECT_EQ(entries[1]->CIE, entries[0]->CIE);
  EXPECT_EQ(entries[2]->CIE->ReturnAddressRegister, 15);
}

// Lookups return the first covering entry in section order, whether the
// ranges allow a sorted index or not.
TEST(FrameParser, FDEForPC) {
  struct Range {
    uint64_t begin, size;
  };
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    // Whether the ranges can be sorted into an index: gaps and empty ranges are fine, but an
    // overlap or a range that wraps past zero rules it out.
    bool indexed;
    // Positions count FDEs in section order. For the wrapping range, begin is 16 below the top and
    // the size is 0x20, so it covers up to 0xf: pc 0x5 is 0x15 past begin and found, pc 0x10 is
    // 0x20 past it and not.
    std::vector<std::pair<uint64_t, int>> lookups;  // pc, entry position (-1: none)
  } cases[] = {
      {"disjoint, out of address order",
       {{0x3000, 0x100}, {0x1000, 0x80}, {0x1080, 0x10}, {0x2000, 0}},
       true,
       {{0x1000, 1}, {0x107f, 1}, {0x1080, 2}, {0x108f, 2}, {0x1090, -1}, {0x2000, -1}, {0x3000, 0}, {0x30ff, 0},
        {0x3100, -1}, {0xfff, -1}, {0, -1}}},
      {"overlapping: the earlier entry wins",
       {{0x1100, 0x100}, {0x1000, 0x200}, {0x1000, 0x10}},
       false,
       {{0x1000, 1}, {0x100f, 1}, {0x1100, 0}, {0x11ff, 0}, {0x1200, -1}}},
      {"wrapping past the top of the address space",
       {{~0ull - 0xf, 0x20}, {0x1000, 0x10}},
       false,
       {{~0ull, 0}, {0x5, 0}, {0x1000, 1}, {0x10, -1}}},
  };
  for (const auto& c : cases) {
    Bytes data = kCIE;
    for (const auto& r : c.ranges) {
      auto fde = FDE(r.begin, r.size, {});
      data.insert(data.end(), fde.begin(), fde.end());
    }
    auto entries = frame::Parse(data);
    EXPECT_EQ(entries.Indexed(), c.indexed) << c.name;
    for (auto [pc, want] : c.lookups) {
      auto got = entries.FDEForPC(pc);
      if (want < 0) {
        EXPECT_EQ(got.value, nullptr) << c.name << " " << std::hex << pc;
        EXPECT_EQ(got.err.Message(), platform::Sprintf("Could not find FDE for %#v", pc));
      } else {
        EXPECT_FALSE(got.err) << c.name << " " << std::hex << pc;
        // Comparing the pointers and not the fields tells apart entries that begin at the same
        // address.
        EXPECT_EQ(got.value, entries[want]) << c.name << " " << std::hex << pc;
      }
    }
  }
}

// What a truncated or inconsistent section does. The input sits in a buffer
// of its exact size so that the sanitizers catch any read past it.
TEST(FrameParser, MalformedSections) {
  // 26 bytes: the length ends at 4, the CIE pointer at 8, the initial location at 16, the address
  // range at 24. The cuts below fall on or between these offsets.
  const Bytes fde = FDE(0x1000, 0x10, {0x13, 0x7e});
  auto upTo = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  struct Case {
    const char* name;
    Bytes data;
    // Offset 0x14 is the size of kCIE, where the second record starts. A cut in the CIE pointer is
    // reported at the next field, the initial location, with 0 bytes left. A cut at 11 leaves 11 -
    // 8 = 3 bytes of that location.
    std::string failure;
  } cases[] = {
      {"FDE before any CIE", Concat({fde, kCIE}), "FDE at offset 0x0 has no CIE before it"},
      {"two bytes of a length", Concat({kCIE, {0x10, 0x00}}),
       "Truncated .debug_frame entry at offset 0x14: length needs 4 bytes, 2 left"},
      {"ends after a length field", Concat({kCIE, upTo(fde, 4)}),
       "Truncated FDE at offset 0x14: initial location needs 8 bytes, 0 left"},
      {"ends inside a CIE pointer", Concat({kCIE, upTo(fde, 6)}),
       "Truncated FDE at offset 0x14: initial location needs 8 bytes, 0 left"},
      {"ends after a CIE pointer", Concat({kCIE, upTo(fde, 8)}),
       "Truncated FDE at offset 0x14: initial location needs 8 bytes, 0 left"},
      {"ends inside an initial location", Concat({kCIE, upTo(fde, 11)}),
       "Truncated FDE at offset 0x14: initial location needs 8 bytes, 3 left"},
      {"ends after an initial location", Concat({kCIE, upTo(fde, 16)}),
       "Truncated FDE at offset 0x14: address range needs 8 bytes, 0 left"},
      {"ends inside an address range", Concat({kCIE, upTo(fde, 21)}),
       "Truncated FDE at offset 0x14: address range needs 8 bytes, 5 left"},
      {"CIE ends inside its augmentation", Concat({upTo(kCIE, 9), {0x7a, 0x52}}), "Could not parse string"},
      {"CIE ends inside its code alignment", Concat({upTo(kCIE, 10), {0x81}}), "Could not parse ULEB128 value"},
      {"CIE ends inside its data alignment", Concat({upTo(kCIE, 11), {0xfc}}), "Could not parse SLEB128 value"},
      {"CIE ends inside its return address column", Concat({upTo(kCIE, 12), {0x90}}),
       "Could not parse ULEB128 value"},
  };
  for (const auto& c : cases) {
    const Bytes exact(c.data);
    try {
      (void)frame::Parse(exact);
      // Reached only when Parse returns, so a section accepted by mistake fails the case.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const platform::ParseFailure& f) {
      EXPECT_EQ(std::string(f.what()), c.failure) << c.name;
    }
  }
}

// Lengths that disagree with the data take what is left, never more.
TEST(FrameParser, LengthsThatDisagreeWithTheData) {
  const Bytes next = FDE(0x2000, 0x10, {0x13, 0x7e});
  Bytes huge = FDE(0x1000, 0x10, {0x13, 0x7e});
  huge[0] = huge[1] = huge[2] = huge[3] = 0xff;
  Bytes shortLength = FDE(0x1000, 0x10, {0x13, 0x7e});
  // The 20 bytes are the CIE pointer, the begin and the size. A length below that cannot bound the
  // instructions, so they run to the end of the data, as with the huge length.
  shortLength[0] = 8;  // the header alone needs 20

  for (const Bytes& first : {huge, shortLength}) {
    const Bytes exact(Concat({kCIE, first, next}));
    auto entries = frame::Parse(exact);
    // The first FDE swallows the second one's bytes as instructions, so one entry is left: its own
    // 2 bytes plus the 26 of next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->AddressRange.begin, 0x1000u);
    const auto& ins = entries[0]->Instructions;
    EXPECT_EQ(ins.data() + ins.size(), exact.data() + exact.size());
    EXPECT_EQ(ins.size(), 2 + next.size());
  }
}

// A CIE that ends with the data is kept as far as it got; nothing follows it.
TEST(FrameParser, SectionEndingInsideACIE) {
  // The cuts fall after the id, after the version, after the last header field, and two bytes into
  // the instructions. None of them raises a failure, unlike a cut inside a string or a LEB128
  // value.
  for (size_t n : {8, 9, 13, 15}) {
    const Bytes exact(kCIE.begin(), kCIE.begin() + n);
    EXPECT_TRUE(frame::Parse(exact).empty()) << n;
  }
}

// Parses data and runs a few queries on what it gives; a ParseFailure is a
// clean outcome, anything else fails the test (and the sanitizers catch any
// read past data).
void ParseAndQuery(const Bytes& data) {
  try {
    auto entries = frame::Parse(data);
    for (const auto& fde : entries) {
      const auto& r = fde->AddressRange;
      // The first, middle and last address of the range. With a size of 0 the last one is begin -
      // 1, and with corrupted values the unsigned sums may wrap, so the queries also get addresses
      // outside the range.
      for (uint64_t pc : {r.begin, r.begin + r.end / 2, r.begin + r.end - 1}) {
        (void)entries.FDEForPC(pc);
        (void)fde->ReturnAddressOffset(pc);
      }
    }
  } catch (const platform::ParseFailure&) {
  }
}

TEST(FrameParser, TruncatedAndCorruptedSections) {
  auto exe = platform::ElfFile::Open(testing_support::Fixture("testprog"));
  ASSERT_FALSE(exe.err) << exe.err.Message();
  auto section = exe.value->SectionData(".debug_frame");
  ASSERT_FALSE(section.err) << section.err.Message();
  const Bytes head(section.value.begin(), section.value.begin() + std::min<size_t>(section.value.size(), 1024));

  // Tries every prefix, from the empty section to the whole head; each is copied to a buffer of
  // its own size.
  for (size_t n = 0; n <= head.size(); ++n) ParseAndQuery(Bytes(head.begin(), head.begin() + n));

  // A fixed seed gives the same corruptions on every run, so a failure can be repeated.
  std::mt19937 random(1);
  for (int i = 0; i < 3000; ++i) {
    Bytes bad = head;
    // Overwrites one, two or three bytes, depending on i % 3; the same position may be drawn
    // twice.
    for (int k = 0; k <= i % 3; ++k) bad[random() % bad.size()] = static_cast<uint8_t>(random());
    ParseAndQuery(bad);
  }
}

}  // namespace
