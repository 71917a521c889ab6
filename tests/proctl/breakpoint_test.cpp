// Tracee memory and breakpoints, checked through /proc/<pid>/mem and
// addr2line rather than through the library's own reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/format.h"
#include "traced.h"

namespace {

using namespace proctl_testing;
using ::testing::HasSubstr;
using platform::ErrorKind;
using proctl::BreakPointExistsError;

TEST(Memory, ReadsAndWritesSingleBytesAtEveryAlignment) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  // Rounded down to an 8-byte boundary, so off is also the position within a word: at off 7 and
  // off 15 the two written bytes straddle a word edge. The furthest write touches bytes 15 and 16,
  // and the 24-byte window still shows the rest of that last word.
  const uint64_t base = Entry(*t.p, "main.sleepytime") & ~uint64_t{7};
  const std::vector<uint8_t> original = ProcMem(t.p->Pid, base, 24);
  ASSERT_EQ(original.size(), 24u);
  for (uint64_t off = 0; off < 16; ++off) {
    auto [one, err] = helper::dataAtAddr(t.p->Pid, base + off);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], original[off]) << off;

    // A write changes its bytes and no neighbour, also across a word edge.
    const uint8_t two[] = {0xA5, 0x5A};
    ASSERT_FALSE(t.p->WriteMemory(base + off, two));
    std::vector<uint8_t> expect = original;
    expect[off] = 0xA5;
    expect[off + 1] = 0x5A;
    EXPECT_EQ(ProcMem(t.p->Pid, base, 24), expect) << off;
    // Puts the two bytes back before the next offset, whose expected window is again built from
    // original.
    ASSERT_FALSE(t.p->WriteMemory(base + off, std::span(original).subspan(off, 2)));
  }
  EXPECT_EQ(ProcMem(t.p->Pid, base, 24), original);
  // Starts inside the first word and ends exactly on the edge of the second: bytes 3 to 15, 13 in
  // total.
  auto [bytes, err] = t.p->ReadMemory(base + 3, 13);
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, std::vector<uint8_t>(original.begin() + 3, original.begin() + 16));
}

TEST(Break, AtAFunctionEntryPlantsTheTrapAndFilesItByLine) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  // Must be read before Break, since afterwards /proc shows the trap in place of the program's
  // byte.
  const std::vector<uint8_t> before = ProcMem(t.p->Pid, entry, 1);
  auto [bp, err] = t.p->Break(entry);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ProcMem(t.p->Pid, entry, 1), std::vector<uint8_t>{0xCC});
  EXPECT_EQ(bp->OriginalData, before);
  EXPECT_EQ(bp->Addr, entry);
  EXPECT_EQ(bp->FunctionName, "main.sleepytime");
  // addr2line's file:line serves both as the check on the record's File and Line and as the
  // expected key in BreakPoints.
  const std::string where = Addr2Line(testing_support::Fixture("testprog"), entry);
  EXPECT_EQ(platform::Sprintf("%s:%d", bp->File, bp->Line), where);
  ASSERT_EQ(t.p->BreakPoints.size(), 1u);
  EXPECT_EQ(t.p->BreakPoints.begin()->first, where);
  EXPECT_EQ(t.p->BreakPoints.begin()->second, bp);

  // The one-byte trap leaves rip one past its address, so the lookup has to map entry + 1 back to
  // entry.
  auto [found, ok] = t.p->PCtoBP(entry + 1);  // where the trap leaves rip
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, bp);

  // A second Break at the address is refused and names file, line, address.
  auto [again, aerr] = t.p->Break(entry);
  EXPECT_EQ(again, nullptr);
  ASSERT_EQ(aerr.Kind(), ErrorKind::BreakPointExists);
  const auto* detail = aerr.Detail<BreakPointExistsError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->addr, entry);
  EXPECT_EQ(aerr.Message(), platform::Sprintf("Breakpoint exists at %s at %x", where, entry));
  EXPECT_EQ(t.p->BreakPoints.size(), 1u);
  // The refusal must come before anything is saved or written; a second plant would find 0xCC
  // there and could take it for the original byte.
  EXPECT_EQ(ProcMem(t.p->Pid, entry, 1), std::vector<uint8_t>{0xCC});
}

TEST(Break, ExistsErrorText) {
  EXPECT_EQ(BreakPointExistsError("/src/a.go", 12, 0x4a2c).Error(), "Breakpoint exists at /src/a.go:12 at 4a2c");
  platform::Error err = BreakPointExistsError("/src/a.go", 12, 0x4a2c).AsError();
  EXPECT_EQ(err.Message(), "Breakpoint exists at /src/a.go:12 at 4a2c");
  EXPECT_EQ(err.Kind(), ErrorKind::BreakPointExists);
}

// The messages show the order of the checks. Addresses 0 and ~0 already fail at the memory read,
// while the .noptrdata address can be read and is refused at the function lookup. That last case
// is also the one where a stray write would land in mapped memory.
TEST(Break, RefusesAddressesOutsideFunctionsWritingNothing) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  auto data = t.p->Executable->SectionAddr(".noptrdata");
  ASSERT_FALSE(data.err);
  struct Case {
    uint64_t addr;
    const char* message;
  } cases[] = {
      {0, "read memory at 0x0: Input/output error"},
      {~uint64_t{0}, "read memory at 0xffffffffffffffff: Input/output error"},
      {data.value + 1, "No function covers address 0x"},  // mapped, but data
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> before = ProcMem(t.p->Pid, c.addr, 1);
    auto [bp, err] = t.p->Break(c.addr);
    EXPECT_EQ(bp, nullptr);
    EXPECT_THAT(err.Message(), HasSubstr(c.message)) << std::hex << c.addr;
    EXPECT_EQ(ProcMem(t.p->Pid, c.addr, 1), before);
  }
  EXPECT_TRUE(t.p->BreakPoints.empty());
  // Both views must stay empty: BreakPoints, keyed by file:line, and PlantedBreakPoints, keyed by
  // address.
  EXPECT_TRUE(t.p->PlantedBreakPoints().empty());
}

// Addresses after entry that lie on entry's source line.
std::vector<uint64_t> sameLine(const proctl::DebuggedProcess& p, uint64_t entry) {
  const int64_t line = p.GoSymTable->PCToLine(entry).Line;
  std::vector<uint64_t> out;
  // Walks byte by byte, so results may fall inside an instruction. It stops at the first address
  // of another line, which makes the result one ascending run with the furthest address at back();
  // it is empty when entry + 1 already belongs to another line.
  for (uint64_t pc = entry + 1; p.GoSymTable->PCToLine(pc).Line == line; ++pc) out.push_back(pc);
  return out;
}

TEST(Clear, ByAnotherAddressOfTheLine) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  const std::vector<uint8_t> before = ProcMem(t.p->Pid, entry, 1);
  auto others = sameLine(*t.p, entry);
  ASSERT_FALSE(others.empty());
  ASSERT_FALSE(t.p->Break(entry).err);
  // No trap sits at this address, so Clear has to go through the source line to reach the record
  // planted at entry.
  auto [bp, err] = t.p->Clear(others.back());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(bp->Addr, entry);
  EXPECT_EQ(ProcMem(t.p->Pid, entry, 1), before);
  EXPECT_EQ(bp->OriginalData, before);
  EXPECT_TRUE(t.p->BreakPoints.empty());

  // Nothing is left to clear on that line now.
  auto [none, nerr] = t.p->Clear(entry);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(nerr.Message(), "No breakpoint currently set for " + Addr2Line(testing_support::Fixture("testprog"), entry));
  EXPECT_EQ(ProcMem(t.p->Pid, entry, 1), before);
}

TEST(Clear, TwoTrapsOnOneLineBothRestore) {
  Traced t = Launch("testprog");
  ASSERT_TRUE(t.p);
  const uint64_t entry = Entry(*t.p, "main.sleepytime");
  auto others = sameLine(*t.p, entry);
  // The tracee never runs here: any byte of the line will do.
  ASSERT_GE(others.size(), 2u);
  // With at least two addresses after entry, second is entry + 2 or higher. That keeps entry + 1
  // free of a trap, which the first Clear below relies on.
  const uint64_t second = others.back();
  // Includes both trap bytes: if second were entry + 9, this would save 10 bytes.
  const std::vector<uint8_t> text = ProcMem(t.p->Pid, entry, second - entry + 1);

  auto [first, e1] = t.p->Break(entry);
  auto [newer, e2] = t.p->Break(second);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  ASSERT_EQ(t.p->BreakPoints.size(), 1u);
  EXPECT_EQ(t.p->BreakPoints.begin()->second, newer);  // the line's record is the newer one
  EXPECT_EQ(t.p->PlantedBreakPoints().size(), 2u);

  // Clearing by line twice takes both traps out, newest first.
  auto [c1, ce1] = t.p->Clear(entry + 1);
  ASSERT_FALSE(ce1) << ce1.Message();
  EXPECT_EQ(c1, newer);
  // The trap at second is already gone, so this address now resolves through the line, whose
  // record must have fallen back to the older trap.
  auto [c2, ce2] = t.p->Clear(second);
  ASSERT_FALSE(ce2) << ce2.Message();
  EXPECT_EQ(c2, first);
  EXPECT_EQ(ProcMem(t.p->Pid, entry, text.size()), text);
  EXPECT_TRUE(t.p->BreakPoints.empty());
  EXPECT_TRUE(t.p->PlantedBreakPoints().empty());

  // Cleared by its own address, the older trap goes and the line keeps the newer.
  ASSERT_FALSE(t.p->Break(entry).err);
  ASSERT_FALSE(t.p->Break(second).err);
  // An exact address match has to win over the line's record, which at this point is the trap at
  // second.
  auto [c3, ce3] = t.p->Clear(entry);
  ASSERT_FALSE(ce3);
  EXPECT_EQ(c3->Addr, entry);
  ASSERT_EQ(t.p->BreakPoints.size(), 1u);
  EXPECT_EQ(t.p->BreakPoints.begin()->second->Addr, second);
}

}  // namespace
