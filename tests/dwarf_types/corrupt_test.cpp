// Malformed debugging information: the walk ends with the reader's error at
// the entry it cannot read, having examined the variables before it, and
// never reads out of bounds (the sanitizer build runs these too).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/dwarf_types/dwarf_types.h"
#include "tests/dwarf_types/oracle.h"

namespace {

using testing_support::OracleEntry;
using testing_support::TypesFixture;

const std::string kSource = "ctypes_dwarf4";  // sections stored uncompressed

struct Outcome {
  platform::Result<platform::NamedVariable> result;
  size_t lines = 0;
};

Outcome LookUpIn(const std::string& path, const std::string& name) {
  auto [exe, err] = platform::ElfFile::Open(path);
  EXPECT_FALSE(err) << err.Message();
  if (err) return {};
  std::FILE* out = std::tmpfile();
  Outcome o{platform::LookupVariable(*exe, name, out), 0};
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) o.lines += c == '\n';
  std::fclose(out);
  return o;
}

// A copy of the fixture whose .debug_info bytes mutate has changed.
std::string CorruptedCopy(const std::string& tag,
                          const std::function<void(std::vector<uint8_t>& info)>& mutate) {
  auto [exe, err] = platform::ElfFile::Open(TypesFixture(kSource));
  EXPECT_FALSE(err);
  const platform::ElfSection* info = exe->Section(".debug_info");
  EXPECT_TRUE(info && !info->compressed);
  std::string bytes = testing_support::ReadFile(TypesFixture(kSource));
  std::vector<uint8_t> section(bytes.begin() + info->offset,
                               bytes.begin() + info->offset + info->size);
  mutate(section);
  std::copy(section.begin(), section.end(), bytes.begin() + info->offset);
  std::string path = ::testing::TempDir() + "/dwarf_types_" + tag + "_" + std::to_string(getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(Corrupted, ReservedUnitLength) {
  std::string path = CorruptedCopy("length", [](auto& b) { PutLE32(b, 0, 0xfffffff0u); });
  Outcome o = LookUpIn(path, "counter");
  EXPECT_TRUE(o.result.err);
  EXPECT_NE(o.result.err.Message(), "Could not find symbol value");
  EXPECT_EQ(o.lines, 0u);
  std::remove(path.c_str());
}

// libdw reads a unit that claims more bytes than the section holds up to the
// section's end; whatever it finds there, nothing past the end is read.
TEST(Corrupted, UnitLengthPastTheSection) {
  std::string path = CorruptedCopy("overlong", [](auto& b) { PutLE32(b, 0, 0x7fffffffu); });
  Outcome o = LookUpIn(path, "noSuchVariable");
  EXPECT_TRUE(o.result.err);
  std::remove(path.c_str());
}

TEST(Corrupted, UndefinedAbbreviationEndsTheWalkThere) {
  auto entries = testing_support::DwarfdumpEntries(TypesFixture(kSource));
  auto vars = testing_support::NamedTypedVariables(entries);
  const size_t at = testing_support::FirstIndex(vars, "head");
  ASSERT_LT(at, vars.size());
  std::string path = CorruptedCopy("abbrev", [&](auto& b) { b.at(vars[at].offset) = 0x7f; });
  Outcome o = LookUpIn(path, "result");
  EXPECT_TRUE(o.result.err);
  EXPECT_NE(o.result.err.Message(), "Could not find symbol value");
  EXPECT_EQ(o.lines, 2 * at);  // the variables before head, each with its two lines
  std::remove(path.c_str());
}

// Bytes flipped all over the section: any outcome but a crash or an
// out-of-bounds read.
TEST(Corrupted, ScrambledBytes) {
  for (size_t stride : {3, 7, 11, 31, 97}) {
    SCOPED_TRACE(stride);
    std::string path = CorruptedCopy("scrambled", [&](auto& b) {
      for (size_t i = stride; i < b.size(); i += stride) b[i] ^= 0x5a;
    });
    Outcome o = LookUpIn(path, "noSuchVariable");
    EXPECT_TRUE(o.result.err);
    std::remove(path.c_str());
  }
}

}  // namespace
