// Byte images of .debug_frame entries for the frame tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace frame_test {

using Bytes = std::vector<uint8_t>;

// Version 3, no augmentation, code alignment 1, data alignment -4, return
// address column 16; def_cfa r7 ofs 8; offset r16 at cfa-8; two nops.
inline const Bytes kCIE = {0x10, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x03, 0x00,
                           0x01, 0x7c, 0x10, 0x0c, 0x07, 0x08, 0x90, 0x02, 0x00, 0x00};

inline void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An FDE with CIE pointer 0 over [begin, begin+range).
inline Bytes FDE(uint64_t begin, uint64_t range, const Bytes& instructions) {
  Bytes out;
  PutLE(out, 20 + instructions.size(), 4);
  PutLE(out, 0, 4);
  PutLE(out, begin, 8);
  PutLE(out, range, 8);
  out.insert(out.end(), instructions.begin(), instructions.end());
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace frame_test
