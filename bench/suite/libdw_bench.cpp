// elfutils' libdw as the peer of the call-frame lookups: dwarf_cfi_addrframe
// finds the FDE that covers a PC and runs its instructions to that PC, what
// LookupFDE followed by ReturnAddressOffset does here.
#include <benchmark/benchmark.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/suite/inputs.h"

namespace bench {
namespace {

struct Cfi {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  Dwarf_CFI* cfi = nullptr;
  Cfi() {
    fd = open(GetInputs().exe.c_str(), O_RDONLY);
    if (fd < 0) Die("cannot open " + GetInputs().exe);
    dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (!dwarf) Die(std::string("libdw: ") + dwarf_errmsg(-1));
    cfi = dwarf_getcfi(dwarf);
    if (!cfi) Die(std::string("libdw has no .debug_frame: ") + dwarf_errmsg(-1));
  }
  ~Cfi() {
    dwarf_end(dwarf);
    close(fd);
  }
};

// Where the return address is saved, relative to the CFA rule's register:
// the CFA rule's offset plus that of the return-address column's rule.
bool returnAddressOffset(Dwarf_CFI* cfi, uint64_t pc, int64_t& out) {
  Dwarf_Frame* frame = nullptr;
  if (dwarf_cfi_addrframe(cfi, pc, &frame) != 0) return false;
  int64_t offset = 0;
  Dwarf_Op* ops = nullptr;
  size_t nops = 0;
  bool ok = dwarf_frame_cfa(frame, &ops, &nops) == 0 && nops == 1;
  if (ok) offset = static_cast<int64_t>(ops[0].number2);  // DW_OP_bregN off
  Dwarf_Op mem[3];
  if (ok && dwarf_frame_register(frame, 16, mem, &ops, &nops) == 0) {
    // offset(N): call_frame_cfa, then N as plus_uconst or as lit/consts + plus.
    for (size_t i = 1; i < nops; i++) {
      if (ops[i].atom == DW_OP_plus_uconst || ops[i].atom == DW_OP_consts || ops[i].atom == DW_OP_constu) {
        offset += static_cast<int64_t>(ops[i].number);
      }
    }
  }
  std::free(frame);
  out = offset;
  return ok;
}

void BM_Frame_FDEAndReturnAddress(benchmark::State& state) {
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  size_t i = 0;
  for (auto _ : state) {
    uint64_t pc = pcs[i++ % pcs.size()];
    // The lookup that Next makes at every stop, without a reference count.
    auto [fde, err] = l.frames.LookupFDE(pc);
    if (err) Die(err.Message());
    benchmark::DoNotOptimize(fde->ReturnAddressOffset(pc));
  }
}
BENCHMARK(BM_Frame_FDEAndReturnAddress);

void BM_Peer_LibdwCFI(benchmark::State& state) {
  Cfi c;
  const Loaded& l = Shared();
  const auto& pcs = GetInputs().pcs;
  // Both sides must find the same answers for the comparison to hold.
  int64_t differ = 0;
  for (uint64_t pc : pcs) {
    int64_t theirs = 0;
    auto [fde, err] = l.frames.FDEForPC(pc);
    if (err || !returnAddressOffset(c.cfi, pc, theirs) || theirs != fde->ReturnAddressOffset(pc)) differ++;
  }
  state.counters["differ"] = static_cast<double>(differ);
  size_t i = 0;
  for (auto _ : state) {
    int64_t off = 0;
    if (!returnAddressOffset(c.cfi, pcs[i++ % pcs.size()], off)) Die("libdw found no frame");
    benchmark::DoNotOptimize(off);
  }
}
BENCHMARK(BM_Peer_LibdwCFI);

}  // namespace
}  // namespace bench
