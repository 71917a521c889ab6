// The DWARF reader against llvm-dwarfdump and readelf: the walk meets every
// entry in stored order with its name and type reference, and Go type
// entries decode to the names the toolchain gave them.
#include "platform/dwarf_types/dwarf_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/dwarf_types/oracle.h"

namespace {

using platform::DwarfData;
using platform::ElfFile;
using testing_support::Fixture;
using testing_support::OracleEntry;
using testing_support::TypesFixture;

// Passes the opened file back through exe so that it outlives this call. Callers declare exe
// before the returned data, so the data is destroyed first. When the file does not open the result
// is null, which is why each caller asserts on it before going on.
std::unique_ptr<DwarfData> OpenData(const std::string& path, std::unique_ptr<ElfFile>& exe) {
  auto [elf, err] = ElfFile::Open(path);
  EXPECT_FALSE(err) << err.Message();
  exe = std::move(elf);
  if (!exe) return nullptr;
  auto [data, derr] = DwarfData::Open(*exe);
  EXPECT_FALSE(derr) << derr.Message();
  // data is a structured binding, which a return statement does not move from implicitly, and a
  // unique_ptr cannot be copied, so the move has to be written out.
  return std::move(data);
}

struct WalkCase {
  std::string path;
  bool readelf;  // llvm-dwarfdump cannot print this one
};

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

// Steps the reader and the oracle's list in lockstep, so a skipped, repeated or reordered entry
// shows up as an offset mismatch at the first place they differ.
TEST_P(WalkTest, MeetsEveryEntryInStoredOrder) {
  const WalkCase& c = GetParam();
  std::vector<OracleEntry> oracle = c.readelf ? testing_support::ReadelfEntries(c.path)
                                              : testing_support::DwarfdumpEntries(c.path);
  ASSERT_FALSE(oracle.empty());
  std::unique_ptr<ElfFile> exe;
  auto data = OpenData(c.path, exe);
  ASSERT_TRUE(data);
  platform::DwarfReader reader = data->NewReader();
  size_t i = 0;
  for (;; i++) {
    auto [entry, err] = reader.Next();
    ASSERT_FALSE(err) << err.Message();
    if (!entry) break;
    // Must stop the test before oracle[i] is read, since a reader that yields too many entries
    // would otherwise index past the list.
    ASSERT_LT(i, oracle.size()) << "an entry the oracle does not list at " << entry->Offset;
    const OracleEntry& want = oracle[i];
    ASSERT_EQ(entry->Offset, want.offset) << "entry " << i;
    // Only whether the entry is a variable is compared; a mix-up between two other tags would pass
    // here.
    EXPECT_EQ(entry->Tag == platform::kDwarfTagVariable, want.tag == "DW_TAG_variable")
        << "entry at " << want.offset;
    EXPECT_EQ(entry->Name, want.name) << "entry at " << want.offset;
    // Reduced to an optional offset so that one comparison covers both cases: an entry without a
    // type must have none in the oracle either.
    std::optional<uint64_t> type;
    if (entry->Type) type = entry->Type->Offset;
    EXPECT_EQ(type, want.type) << "entry at " << want.offset;
  }
  // The check inside the loop catches surplus entries; this one catches a walk that ends early.
  EXPECT_EQ(i, oracle.size());
  // Past the end the walk stays ended.
  auto [after, err] = reader.Next();
  EXPECT_FALSE(err);
  EXPECT_FALSE(after);
}

INSTANTIATE_TEST_SUITE_P(Executables, WalkTest,
                         ::testing::Values(WalkCase{Fixture("testvariables"), false},
                                           WalkCase{TypesFixture("ctypes_dwarf2"), false},
                                           WalkCase{TypesFixture("ctypes_dwarf4"), false},
                                           WalkCase{TypesFixture("ctypes_dwarf5"), false},
                                           WalkCase{TypesFixture("crafted"), true}));

// Every Go type entry of the fixture that has a name decodes to that name.
TEST(GoTypes, TextIsTheToolchainsName) {
  const std::string path = Fixture("testvariables");
  std::unique_ptr<ElfFile> exe;
  auto data = OpenData(path, exe);
  ASSERT_TRUE(data);
  const std::set<std::string> typeTags = {
      "DW_TAG_base_type",    "DW_TAG_structure_type",   "DW_TAG_typedef",
      "DW_TAG_pointer_type", "DW_TAG_subroutine_type", "DW_TAG_array_type"};
  size_t checked = 0;
  for (const OracleEntry& e : testing_support::DwarfdumpEntries(path)) {
    if (!e.name || !typeTags.count(e.tag)) continue;
    auto [type, err] = data->Type(e.offset);
    ASSERT_FALSE(err) << err.Message() << " at " << e.offset;
    ASSERT_TRUE(type);
    EXPECT_EQ(type->Text, *e.name) << "at " << e.offset;
    EXPECT_TRUE(type->Go);
    checked++;
  }
  // Entries without a name or with another tag are skipped above, so without this floor the test
  // could pass having compared almost nothing.
  EXPECT_GT(checked, 100u);
}

TEST(GoTypes, KeepTheirStructure) {
  const std::string path = Fixture("testvariables");
  auto oracle = testing_support::DwarfdumpEntries(path);
  auto byOffset = testing_support::ByOffset(oracle);
  std::unique_ptr<ElfFile> exe;
  auto data = OpenData(path, exe);
  ASSERT_TRUE(data);
  // The string structure: members str (*uint8) at 0 and len (int) at 8.
  const OracleEntry* str = nullptr;
  // Takes the first structure named string. Comparing the optional name with a literal is false
  // when the entry has no name, so unnamed structures need no separate check.
  for (const OracleEntry& e : oracle) {
    if (e.tag == "DW_TAG_structure_type" && e.name == "string") {
      str = &e;
      break;
    }
  }
  ASSERT_TRUE(str);
  auto [type, err] = data->Type(str->offset);
  ASSERT_FALSE(err);
  // Two 8-byte members: the pointer at 0 and the length at 8 make 16.
  EXPECT_EQ(type->ByteSize, 16);
  ASSERT_EQ(type->Fields.size(), 2u);
  EXPECT_EQ(type->Fields[0].Name, "str");
  EXPECT_EQ(type->Fields[0].ByteOffset, 0);
  EXPECT_EQ(type->Fields[1].Name, "len");
  EXPECT_EQ(type->Fields[1].ByteOffset, 8);
  ASSERT_TRUE(type->Fields[0].Type);
  auto [member, merr] = data->Type(*type->Fields[0].Type);
  ASSERT_FALSE(merr);
  EXPECT_EQ(member->Text, "*uint8");
  // The entries in byOffset point into oracle, so oracle must stay alive and unchanged up to here.
  EXPECT_EQ(member->Text, *byOffset.at(type->Fields[0].Type->Offset)->name);
}

TEST(Types, OffsetsThatHoldNoTypeFail) {
  const std::string path = TypesFixture("ctypes_dwarf5");
  auto oracle = testing_support::DwarfdumpEntries(path);
  std::unique_ptr<ElfFile> exe;
  auto data = OpenData(path, exe);
  ASSERT_TRUE(data);
  // Seeds the list with an offset of 1 GiB, which does not come from the oracle; the loop below
  // adds the offsets of real entries that are not types.
  std::vector<uint64_t> offsets = {1u << 30};
  for (const OracleEntry& e : oracle) {
    if (e.tag == "DW_TAG_subprogram" || e.tag == "DW_TAG_variable" ||
        e.tag == "DW_TAG_compile_unit" || e.tag == "DW_TAG_member") {
      offsets.push_back(e.offset);
    }
  }
  for (uint64_t off : offsets) {
    auto [type, err] = data->Type(off);
    EXPECT_TRUE(err) << "at " << off;
    EXPECT_FALSE(type) << "at " << off;
  }
}

TEST(Types, NoDebuggingInformationIsTheReadersError) {
  // Opening the ELF file has to succeed, so that the error expected below can only come from
  // opening its debugging information.
  auto [exe, err] = ElfFile::Open(TypesFixture("ctypes_nodebug"));
  ASSERT_FALSE(err);
  auto [data, derr] = DwarfData::Open(*exe);
  EXPECT_TRUE(derr);
  EXPECT_FALSE(data);
}

}  // namespace
