/*
 * Checks platform::ElfFile against the GNU binutils run on the same fixture. Section headers are
 * compared with what readelf prints, and section contents with a copy whose debug sections objcopy
 * has decompressed. The error tests cover a missing path, a file that is not ELF, an unknown
 * section and a damaged compressed stream. Results come back as a value and error pair, so each
 * test looks at the error before it uses the value.
 */
#include "platform/elf_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "tests/common/command.h"

using testing_support::Fixture;
using testing_support::Lines;
using testing_support::RunCommand;

namespace {

struct OracleSection {
  uint64_t addr = 0;
  uint64_t size = 0;
};

// Section names, addresses and sizes as readelf prints them.
std::map<std::string, OracleSection> readelfSections(const std::string& path) {
  std::map<std::string, OracleSection> out;
  auto r = RunCommand("readelf -S -W '" + path + "'");
  // Captures name, address and size; the uncaptured hex field between address and size is the file
  // offset.
  std::regex row(R"(\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))");
  for (const auto& line : Lines(r.out)) {
    std::smatch m;
    // Section 0 has no name, so the pattern takes its type, NULL, as the name; that row is dropped
    // here.
    if (std::regex_search(line, m, row) && m[1] != "NULL") {
      out[m[1]] = {std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)};
    }
  }
  return out;
}

}  // namespace

TEST(ElfFile, MatchesReadelfIncludingDecompressedSizes) {
  const std::string path = Fixture("testnextprog");
  const std::string plain = ::testing::TempDir() + "/testnextprog.decompressed";
  ASSERT_EQ(RunCommand("objcopy --decompress-debug-sections '" + path + "' '" + plain + "'").status, 0);
  auto stored = readelfSections(path);
  // For a compressed section readelf -S gives the stored size, so the expected inflated size has
  // to come from the decompressed copy.
  auto inflated = readelfSections(plain);
  ASSERT_GT(stored.size(), 10u);

  auto [elf, err] = platform::ElfFile::Open(path);
  ASSERT_FALSE(err) << err.Message();
  size_t named = 0, compressed = 0;
  for (const auto& s : elf->Sections()) {
    if (s.name.empty()) continue;
    ++named;
    ASSERT_TRUE(stored.count(s.name)) << s.name;
    EXPECT_EQ(s.addr, stored[s.name].addr) << s.name;
    EXPECT_EQ(s.size, stored[s.name].size) << s.name;
    auto [data, derr] = elf->SectionData(s.name);
    ASSERT_FALSE(derr) << derr.Message();
    if (s.type != 8 /* SHT_NOBITS */) {
      // The header size stays the compressed one while SectionData returns inflated bytes, hence
      // the two expectations.
      EXPECT_EQ(data.size(), s.compressed ? inflated[s.name].size : s.size) << s.name;
    }
    compressed += s.compressed;
  }
  // The loop only proves that each section found is known to readelf; equal counts catch sections
  // that ElfFile left out.
  EXPECT_EQ(named, stored.size());
  EXPECT_GE(compressed, 4u) << "the fixtures keep their DWARF compressed";

  // The decompressed bytes equal what objcopy writes out.
  const std::string dumped = ::testing::TempDir() + "/debug_line.bin";
  ASSERT_EQ(RunCommand("objcopy --dump-section .debug_line='" + dumped + "' '" + plain + "' /dev/null").status, 0);
  auto [line, lerr] = elf->SectionData(".debug_line");
  ASSERT_FALSE(lerr);
  const std::string expected = testing_support::ReadFile(dumped);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(std::string(line.begin(), line.end()) == expected);
}

TEST(ElfFile, Errors) {
  auto [none, err] = platform::ElfFile::Open("/nonexistent/file");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Message(), "open /nonexistent/file: No such file or directory");

  auto [notElf, err2] = platform::ElfFile::Open(VANTOR_SOURCE_DIR "/CMakeLists.txt");
  EXPECT_EQ(notElf, nullptr);
  EXPECT_TRUE(err2);

  auto [elf, err3] = platform::ElfFile::Open(Fixture("testprog"));
  ASSERT_FALSE(err3);
  auto [data, missing] = elf->SectionData(".debug_nothing");
  EXPECT_TRUE(missing);
  EXPECT_NE(missing.Message().find(".debug_nothing"), std::string::npos);
  auto [addr, aerr] = elf->SectionAddr(".text");
  EXPECT_FALSE(aerr);
  EXPECT_NE(addr, 0u);
}

TEST(ElfFile, CorruptCompressedSectionIsAnError) {
  // Flip bytes inside the zlib stream of .debug_line of a copy.
  const std::string path = ::testing::TempDir() + "/corrupt";
  std::string bytes = testing_support::ReadFile(Fixture("testprog"));
  auto [elf, err] = platform::ElfFile::Open(Fixture("testprog"));
  ASSERT_FALSE(err);
  const auto* s = elf->Section(".debug_line");
  ASSERT_TRUE(s && s->compressed);
  // Starting at byte 40 leaves the 24-byte ELF compression header and the start of the stream
  // intact, so Open still succeeds and the failure shows up in SectionData. XOR with a nonzero
  // value changes each byte it touches.
  for (size_t i = 40; i < 80 && i < s->size; ++i) bytes[s->offset + i] ^= 0x5a;
  {
    // The inner scope closes the stream, so the bytes are on disk before Open reads them.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  auto [bad, berr] = platform::ElfFile::Open(path);
  ASSERT_FALSE(berr);
  auto [data, derr] = bad->SectionData(".debug_line");
  EXPECT_TRUE(derr);
  EXPECT_TRUE(data.empty());
}
