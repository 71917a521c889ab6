// The query path: lookups against a scan in section order, rule tables
// with registers past the fixed columns, queries that start from a CIE's
// initial row worked out once, and contexts moved between owners.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dwarf/frame/frame_entries.h"
#include "dwarf/frame/frame_parser.h"
#include "dwarf/frame/frame_table.h"
#include "platform/format.h"
#include "tests/frame/frame_bytes.h"

namespace {

using namespace frame_test;

// Where the single-entry cases' FDE begins.
constexpr uint64_t B = 0x401000;

// The first entry in section order that covers pc, or -1.
int Scan(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t pc) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (pc - ranges[i].first < ranges[i].second) return static_cast<int>(i);
  }
  return -1;
}

// Both lookups give the entry a scan in section order finds, at the edges
// of every range and of the index's 4 KiB buckets, for layouts dense,
// sparse and spread over the whole address space.
TEST(FrameQuery, LookupsAgreeWithAScan) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // begin, size
  } cases[] = {
      {"one entry", {{0x1000, 0x10}}},
      {"adjacent, across bucket edges",
       {{0x400ff0, 0x10}, {0x401000, 0xfff}, {0x401fff, 0x1}, {0x402000, 0x3000}, {0x405000, 0x20}}},
      {"gaps and empty ranges, out of order",
       {{0x9000, 0x100}, {0x1000, 0x80}, {0x5000, 0}, {0x1080, 0x10}, {0x8fff, 0x1}, {0x20000, 0x8}}},
      {"sparse over the address space",
       {{0x1000, 0x10}, {0x10'0000'0000, 0x1000}, {0xffff'ffff'0000'0000, 0x100}, {~0ull - 0x10, 0x11}}},
      {"a range much longer than a bucket", {{0x10000, 0x100000}, {0x110000, 0x10}, {0x200000, 0x4000}}},
  };
  for (const auto& c : cases) {
    Bytes data = kCIE;
    for (const auto& [begin, size] : c.ranges) {
      auto fde = FDE(begin, size, {});
      data.insert(data.end(), fde.begin(), fde.end());
    }
    const auto entries = frame::Parse(data);
    EXPECT_TRUE(entries.Indexed()) << c.name;
    std::vector<uint64_t> pcs = {0, 1, ~0ull, ~0ull - 1};
    for (const auto& [begin, size] : c.ranges) {
      for (uint64_t d : std::vector<uint64_t>{0, 1, size / 2, size - 1, size, size + 1, 0x1000}) {
        pcs.push_back(begin + d);
        pcs.push_back(begin - d);
      }
      const uint64_t bucket = begin & ~0xfffull;
      for (uint64_t pc : {bucket - 1, bucket, bucket + 0x1000, bucket + 0xfff}) pcs.push_back(pc);
    }
    for (uint64_t pc : pcs) {
      const int want = Scan(c.ranges, pc);
      const std::string where = std::string(c.name) + " " + platform::GoHex(pc);
      auto counted = entries.FDEForPC(pc);
      auto plain = entries.LookupFDE(pc);
      if (want < 0) {
        EXPECT_EQ(counted.value, nullptr) << where;
        EXPECT_EQ(plain.value, nullptr) << where;
        EXPECT_EQ(counted.err.Message(), platform::Sprintf("Could not find FDE for %#v", pc)) << where;
        EXPECT_EQ(plain.err.Message(), counted.err.Message()) << where;
      } else {
        EXPECT_FALSE(counted.err) << where;
        EXPECT_FALSE(plain.err) << where;
        EXPECT_EQ(counted.value, entries[static_cast<size_t>(want)]) << where;
        EXPECT_EQ(plain.value, entries[static_cast<size_t>(want)].get()) << where;
      }
    }
  }
}

// Overlapping ranges keep the scan in section order, for both lookups.
TEST(FrameQuery, LookupWithOverlappingRanges) {
  const Bytes data = Concat({kCIE, FDE(0x1100, 0x100, {}), FDE(0x1000, 0x200, {})});
  const auto entries = frame::Parse(data);
  EXPECT_FALSE(entries.Indexed());
  EXPECT_EQ(entries.LookupFDE(0x1000).value, entries[1].get());
  EXPECT_EQ(entries.LookupFDE(0x1150).value, entries[0].get());
  EXPECT_EQ(entries.LookupFDE(0x1200).err.Message(), "Could not find FDE for 0x1200");
}

frame::DWRule Offset(int64_t off) { return frame::DWRule{frame::OffsetRule, off, 0, {}}; }

TEST(FrameQuery, RegisterRulesPastTheFixedColumns) {
  frame::RegisterRules rules;
  EXPECT_TRUE(rules.empty());
  const uint64_t regs[] = {17, 3, uint64_t{1} << 40, 16, 0, 100, 15};
  for (uint64_t r : regs) rules.Set(r, Offset(-static_cast<int64_t>(r % 1000)));
  rules.Set(100, frame::DWRule{frame::RegisterRule, 0, 5, {}});  // replaces
  rules.Set(16, Offset(-8));                                     // replaces
  EXPECT_EQ(rules.size(), 7u);
  std::vector<uint64_t> order;
  for (const auto& [reg, rule] : rules) order.push_back(reg);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 3, 15, 16, 17, 100, uint64_t{1} << 40}));
  EXPECT_EQ(rules.Get(16).offset, -8);
  EXPECT_EQ(rules.Get(100).rule, frame::RegisterRule);
  EXPECT_EQ(rules.Get(100).newreg, 5u);
  EXPECT_EQ(rules.Get(17).offset, -17);
  for (uint64_t absent : {1ull, 14ull, 18ull, 99ull, ~0ull}) {
    EXPECT_EQ(rules.Find(absent), nullptr) << absent;
    EXPECT_FALSE(rules.Has(absent)) << absent;
    EXPECT_EQ(rules.Get(absent).rule, frame::UndefinedRule) << absent;
    EXPECT_EQ(rules.Get(absent).offset, 0) << absent;
  }

  // Copies are independent of the original, both ways.
  frame::RegisterRules copy = rules;
  copy.Set(3, Offset(-24));
  copy.Set(200, Offset(-200));
  EXPECT_EQ(rules.Get(3).offset, -3);
  EXPECT_FALSE(rules.Has(200));
  frame::RegisterRules assigned;
  assigned.Set(9, Offset(-9));
  assigned = copy;
  EXPECT_FALSE(assigned.Has(9));
  EXPECT_EQ(assigned.size(), 8u);
  EXPECT_EQ(assigned.Get(200).offset, -200);
  frame::RegisterRules moved = std::move(assigned);
  EXPECT_EQ(moved.size(), 8u);
  EXPECT_EQ(moved.Get(3).offset, -24);
}

// A rule for a register past the fixed columns survives remember/restore
// and restore to the CIE's rule, as the low ones do.
TEST(FrameQuery, WideRegistersInInstructions) {
  // CIE: the examples' CIE, then offset_extended r33 at cfa-16.
  Bytes cie = Concat({kCIE, {0x05, 0x21, 0x04}});
  cie[0] = static_cast<uint8_t>(cie.size() - 4);
  // offset_extended r33 at cfa-32; remember; r40 at cfa-8; restore_state;
  // restore_extended r33.
  const Bytes data = Concat({cie, FDE(B, 0x10, {0x05, 0x21, 0x08, 0x0a, 0x05, 0x28, 0x02, 0x41, 0x0b, 0x41, 0x06,
                                                0x21, 0x41})});
  const auto entries = frame::Parse(data);
  const auto& fde = *entries[0];
  struct {
    uint64_t pc;
    int64_t r33;
    bool r40;
  } cases[] = {{B, -32, true}, {B + 1, -32, false}, {B + 2, -16, false}, {B + 3, -16, false}};
  for (const auto& c : cases) {
    auto ctx = fde.EstablishFrame(c.pc);
    EXPECT_EQ(ctx.regs.Get(33).offset, c.r33) << c.pc - B;
    EXPECT_EQ(ctx.regs.Has(40), c.r40) << c.pc - B;
    EXPECT_EQ(ctx.regs.Get(16).offset, -8) << c.pc - B;
    EXPECT_EQ(ctx.initialRegs.Get(33).offset, -16);
  }
}

struct OneFDE {
  Bytes data;
  frame::FrameDescriptionEntries entries;
  OneFDE(const Bytes& cie, const Bytes& instructions) : data(Concat({cie, FDE(B, 0x10, instructions)})),
                                                        entries(frame::Parse(data)) {}
  const frame::FrameDescriptionEntry& fde() const { return *entries[0]; }
};

Bytes WithInitial(const Bytes& instructions) {
  Bytes cie = Concat({kCIE, instructions});
  cie[0] = static_cast<uint8_t>(cie.size() - 4);
  return cie;
}

// A row the CIE's initial instructions remember is restored by the FDE's
// instructions, on every query.
TEST(FrameQuery, StateRememberedByTheCIE) {
  // remember_state, then def_cfa_offset 16; the FDE: advance 4, restore_state.
  OneFDE f(WithInitial({0x0a, 0x0e, 0x10}), {0x44, 0x0b});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(f.fde().EstablishFrame(B).cfa.offset, 16);
    EXPECT_EQ(f.fde().EstablishFrame(B + 4).cfa.offset, 8);
    EXPECT_EQ(f.fde().ReturnAddressOffset(B), 8);
    EXPECT_EQ(f.fde().ReturnAddressOffset(B + 4), 0);
  }
  auto ctx = frame::executeCIEInstructions(f.fde().CIE);
  ASSERT_EQ(ctx.prevRegs.size(), 1u);
  EXPECT_EQ(ctx.prevRegs[0].cfa.offset, 8);
  EXPECT_EQ(ctx.cfa.offset, 16);
  EXPECT_EQ(ctx.cie, f.fde().CIE);
  EXPECT_EQ(ctx.buf->Len(), 0u);
}

// Initial instructions that advance the location: executeCIEInstructions
// reports it, an FDE's query starts at the FDE's own begin.
TEST(FrameQuery, LocationAfterTheInitialInstructions) {
  OneFDE f(WithInitial({0x45}), {0x42, 0x13, 0x7a});  // advance 2, CFA offset 24
  EXPECT_EQ(frame::executeCIEInstructions(f.fde().CIE).loc, 5u);
  EXPECT_EQ(f.fde().EstablishFrame(B).loc, B + 2);
  EXPECT_EQ(f.fde().EstablishFrame(B).cfa.offset, 8);
  EXPECT_EQ(f.fde().EstablishFrame(B + 2).cfa.offset, 24);
}

// A failure of the initial instructions is raised by every query, with its
// text, not only by the first.
TEST(FrameQuery, InitialInstructionsFailOnEveryQuery) {
  OneFDE f(WithInitial({0x2e}), {});
  for (int round = 0; round < 3; ++round) {
    for (auto query : {+[](const frame::FrameDescriptionEntry& e) { (void)e.ReturnAddressOffset(B); },
                       +[](const frame::FrameDescriptionEntry& e) { (void)e.EstablishFrame(B); },
                       +[](const frame::FrameDescriptionEntry& e) { (void)frame::executeCIEInstructions(e.CIE); }}) {
      try {
        query(f.fde());
        ADD_FAILURE() << "no failure in round " << round;
      } catch (const platform::ParseFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Encountered an unexpected DWARF CFA opcode: 0x2e");
      }
    }
  }
}

// A CIE whose fields change after its first query is read afresh, and a
// copy of a CIE answers as the original does.
TEST(FrameQuery, ChangedAndCopiedCIEs) {
  OneFDE f(kCIE, {});
  frame::CommonInformationEntry& cie = *f.entries[0]->CIE;
  EXPECT_EQ(f.fde().ReturnAddressOffset(B), 0);  // CFA rsp+8, r16 at cfa-8

  cie.DataAlignmentFactor = -8;  // r16 now at cfa-16
  EXPECT_EQ(f.fde().ReturnAddressOffset(B), -8);
  EXPECT_EQ(f.fde().EstablishFrame(B).regs.Get(16).offset, -16);

  const Bytes other = {0x0c, 0x07, 0x20, 0x90, 0x01};  // CFA rsp+32, r16 at cfa-8
  cie.InitialInstructions = other;
  EXPECT_EQ(f.fde().ReturnAddressOffset(B), 24);
  EXPECT_EQ(f.fde().EstablishFrame(B).cfa.offset, 32);

  auto copy = std::make_shared<frame::CommonInformationEntry>(cie);
  frame::FrameDescriptionEntry fde = f.fde();
  fde.CIE = copy;
  EXPECT_EQ(fde.ReturnAddressOffset(B), 24);
  EXPECT_EQ(fde.EstablishFrame(B).cie, copy);
  frame::CommonInformationEntry assigned;
  assigned = *copy;
  EXPECT_EQ(assigned.InitialInstructions.data(), other.data());
}

// Threads that query fresh entries together, racing to work out the CIE's
// initial row, all get the answers of a single-threaded run.
TEST(FrameQuery, ConcurrentFirstQueries) {
  const Bytes instructions = {0x5e, 0x13, 0x7e, 0x02, 0xc3, 0x13, 0x74, 0x41, 0x13, 0x7e,
                              0x02, 0x62, 0x13, 0x74, 0x4c, 0x13, 0x7e, 0x00, 0x00, 0x00};
  const Bytes data = Concat({kCIE, FDE(B, 0x150, instructions)});
  std::vector<int64_t> want;
  {
    const auto entries = frame::Parse(data);
    for (uint64_t pc = B; pc < B + 0x150; ++pc) want.push_back(entries[0]->ReturnAddressOffset(pc));
  }
  for (int round = 0; round < 20; ++round) {
    const auto entries = frame::Parse(data);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t pc = B; pc < B + 0x150; ++pc) {
          auto fde = entries.LookupFDE(pc).value;
          if (!fde || fde->ReturnAddressOffset(pc) != want[pc - B]) ++wrong[t];
        }
      });
    }
    for (auto& t : threads) t.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "round " << round << " thread " << t;
  }
}

// A context moved in the middle of a program goes on reading where the
// original stopped.
TEST(FrameQuery, MovedContextKeepsItsPlace) {
  OneFDE f(kCIE, {});
  auto ctx = frame::executeCIEInstructions(f.fde().CIE);
  const Bytes program = {0x13, 0x7e, 0x13, 0x74};  // CFA offset 8, then 48
  ctx.ResetCursor(program);
  frame::executeDwarfInstruction(ctx);
  EXPECT_EQ(ctx.cfa.offset, 8);
  frame::FrameContext moved = std::move(ctx);
  EXPECT_EQ(moved.buf->Len(), 2u);
  moved.ExecuteDwarfProgram();
  EXPECT_EQ(moved.cfa.offset, 48);
  EXPECT_EQ(moved.regs.Get(16).offset, -8);

  frame::FrameContext assigned;
  moved.ResetCursor(program);
  frame::executeDwarfInstruction(moved);
  assigned = std::move(moved);
  assigned.ExecuteDwarfProgram();
  EXPECT_EQ(assigned.cfa.offset, 48);
  EXPECT_EQ(assigned.buf->Len(), 0u);
}

}  // namespace
