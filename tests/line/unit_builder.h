// Line-table units written byte by byte for the tests: a header in the
// version 2-4 layout with the fields a test sets, its tables and a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Suite names of the tests built against both forms of the queries, so
// that the two programs' tests have names of their own.
#ifdef VANTOR_LINE_RISING_ONLY
#define LINE_SUITE(name) name##RisingOnly
#else
#define LINE_SUITE(name) name
#endif

namespace linetest {

using Bytes = std::vector<uint8_t>;

struct FileSpec {
  std::string name;
  uint64_t dir = 0, time = 0, length = 0;
};

struct UnitSpec {
  uint16_t version = 2;
  uint8_t minInst = 1;
  uint8_t defaultIsStmt = 1;
  int8_t lineBase = -1;
  uint8_t lineRange = 4;
  uint8_t opcodeBase = 10;
  Bytes stdOpLengths = {0, 1, 1, 1, 1, 0, 0, 0, 1};
  std::vector<std::string> dirs;
  std::vector<FileSpec> files = {{"/src/a.go"}};
  Bytes padding;  // between the file table and the program
  Bytes program;
  std::optional<uint32_t> headerLength;  // as stored, instead of the true one
  std::optional<uint32_t> unitLength;
};

inline void put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void uleb(Bytes& b, uint64_t v) {
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    b.push_back(v ? c | 0x80 : c);
  } while (v);
}

inline void sleb(Bytes& b, int64_t v) {
  for (;;) {
    uint8_t c = v & 0x7f;
    v >>= 7;
    bool done = (v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40));
    b.push_back(done ? c : c | 0x80);
    if (done) return;
  }
}

inline void str(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

inline Bytes BuildUnit(const UnitSpec& s) {
  Bytes header;  // after header_length
  header.push_back(s.minInst);
  if (s.version >= 4) header.push_back(1);  // maximum_operations_per_instruction
  header.push_back(s.defaultIsStmt);
  header.push_back(static_cast<uint8_t>(s.lineBase));
  header.push_back(s.lineRange);
  header.push_back(s.opcodeBase);
  header.insert(header.end(), s.stdOpLengths.begin(), s.stdOpLengths.end());
  for (const auto& d : s.dirs) str(header, d);
  header.push_back(0);
  for (const auto& f : s.files) {
    str(header, f.name);
    uleb(header, f.dir);
    uleb(header, f.time);
    uleb(header, f.length);
  }
  header.push_back(0);
  Bytes afterLength;
  put(afterLength, s.version, 2);
  put(afterLength, s.headerLength.value_or(static_cast<uint32_t>(header.size() + s.padding.size())), 4);
  afterLength.insert(afterLength.end(), header.begin(), header.end());
  afterLength.insert(afterLength.end(), s.padding.begin(), s.padding.end());
  afterLength.insert(afterLength.end(), s.program.begin(), s.program.end());
  Bytes unit;
  put(unit, s.unitLength.value_or(static_cast<uint32_t>(afterLength.size())), 4);
  unit.insert(unit.end(), afterLength.begin(), afterLength.end());
  return unit;
}

// Opcodes of a program.
inline Bytes SetAddress(uint64_t a) {
  Bytes b = {0, 9, 2};
  put(b, a, 8);
  return b;
}
inline Bytes EndSequence() { return {0, 1, 1}; }
inline Bytes AdvancePC(uint64_t n) {
  Bytes b = {2};
  uleb(b, n);
  return b;
}
inline Bytes AdvanceLine(int64_t n) {
  Bytes b = {3};
  sleb(b, n);
  return b;
}
inline Bytes SetFile(uint64_t n) {
  Bytes b = {4};
  uleb(b, n);
  return b;
}

inline Bytes Str(const std::string& s) {
  Bytes b;
  str(b, s);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The program of the location-query examples: rows at 0x40 (line 10),
// 0x44 (11), 0x47 (12), 0x4c (10), 0x52 (12) and the end at 0x54.
inline Bytes ExampleProgram() {
  return {0x00, 0x09, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x09, 0x01,
          0x1c, 0x18, 0x02, 0x05, 0x03, 0x7e, 0x01, 0x25, 0x02, 0x02, 0x00, 0x01, 0x01};
}

}  // namespace linetest
