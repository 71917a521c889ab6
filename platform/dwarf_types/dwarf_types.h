// The DWARF debugging information of an executable, read with libdw: a walk
// over its entries in stored order, and the decoding of a type entry into a
// type object with a text form.
//
// Type text. A type entry of a Go unit (the unit's DW_AT_language is Go, or
// the entry carries the Go toolchain's DW_AT_go_kind) that has a name prints
// as that name: the toolchain records each Go type's own text there
// (string, []uint8, main.T, *main.T, map[string]int, error, chan bool,
// func(int) string, [3]uint8, struct { X int32; Y int32 }). Every other type
// entry prints C-like:
//   base type            its name, "?" when unnamed
//   struct/union/class   "struct N"; unnamed: "struct {a int@0; b char@4}",
//                        a bit field as "a unsigned int@0 : 3@29" (byte offset
//                        from DW_AT_data_member_location, then the bit size and
//                        DW_AT_bit_offset, or DW_AT_data_bit_offset when the
//                        former is absent); a declaration: "struct /*incomplete*/"
//   enumeration          "enum N"; unnamed: "enum {A=0; B=5}"
//   typedef              its name
//   pointer              "*" and the target's text ("*void" without a target)
//   array                "[n]" per dimension and the element's text ("[]" when
//                        the count is not a constant)
//   function             "func(int, *char) int", "..." for variadic parameters
//   const/volatile/
//   restrict/_Atomic     the qualifier word, a blank, the target's text ("void")
//   unspecified type     its name, "void" when unnamed
//
// Decoding a type fails (an error, so that a caller can pass the entry over)
// when: the offset holds no entry or an entry that is not a type (a variable,
// a subprogram, ...) or a type of a kind not listed above (C++ references,
// pointers to members, ...); a typedef has no name; a reference inside the type
// cannot be followed; a member offset or a constant cannot be read; the type's
// text depends on itself (a cycle through entries none of which has a name
// that ends the text), or on a chain of more than kMaxTypeNesting unnamed
// types. A structure stub that names its definition by DW_AT_signature
// decodes as that definition in its type unit. Only what the text needs is
// decoded: the members of a named structure are listed with references to
// their types, which are decoded when asked for (Type(ref)).
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/elf_file.h"
#include "platform/error.h"

namespace platform {

inline constexpr int kDwarfTagVariable = 0x34;
inline constexpr int kDwarfAttrGoKind = 0x2900;
inline constexpr size_t kMaxTypeNesting = 256;

// A reference from one entry to another (a DW_AT_type value). Offset is the
// referenced entry's offset in its section (.debug_info, or .debug_types for
// a DWARF 4 type unit reached by signature); Entry is libdw's handle on it,
// valid while the DwarfData that produced it lives. A reference that leads
// outside its section is not Resolved: decoding it fails.
struct DwarfRef {
  uint64_t Offset = 0;
  bool Resolved = false;
  Dwarf_Die Entry{};
};

// One debugging entry, as the walk meets it.
struct DwarfEntry {
  uint64_t Offset = 0;  // in .debug_info
  int Tag = 0;
  bool Children = false;
  std::optional<std::string> Name;  // DW_AT_name, when it has a text value
  std::optional<DwarfRef> Type;     // DW_AT_type, when it is a reference
};

struct DwarfField {
  std::string Name;
  std::optional<DwarfRef> Type;
  int64_t ByteOffset = 0;
  int64_t BitSize = 0;    // 0 unless a bit field
  int64_t BitOffset = 0;  // DW_AT_bit_offset, else DW_AT_data_bit_offset
};

struct DwarfEnumerator {
  std::string Name;
  int64_t Value = 0;
};

// A decoded type entry. References to other types stay references; follow
// them with DwarfData::Type.
struct DwarfType {
  uint64_t Offset = 0;
  int Tag = 0;
  std::optional<std::string> Name;
  int64_t ByteSize = -1;  // -1 when the entry gives none
  bool Go = false;        // an entry of a Go unit, or one carrying DW_AT_go_kind
  std::string Text;
  // Pointer, typedef and qualifier target, array element, function result.
  std::optional<DwarfRef> Target;
  std::vector<DwarfField> Fields;         // structure, union, class members
  bool Incomplete = false;                // declared without a definition
  std::vector<int64_t> Counts;            // array dimensions, -1 when unknown
  std::vector<std::optional<DwarfRef>> Params;  // function parameters
  bool Variadic = false;
  std::vector<DwarfEnumerator> Enumerators;

  const std::string& String() const { return Text; }
};

class DwarfData;

// Walks every entry of .debug_info, unit by unit, each entry before its
// children.
class DwarfReader {
 public:
  // The next entry; no value after the last one. An entry that cannot be
  // read is an error, and the walk ends there.
  [[nodiscard]] Result<std::optional<DwarfEntry>> Next();

 private:
  friend class DwarfData;
  explicit DwarfReader(Dwarf* dbg) : dbg_(dbg) {}
  Error advance();
  Error nextUnit();

  Dwarf* dbg_;
  bool started_ = false;
  bool done_ = false;
  uint64_t nextUnitOffset_ = 0;  // the next unit's header
  Dwarf_Die current_{};              // the entry Next returned last
  std::vector<Dwarf_Die> parents_;   // the entries whose children are being walked
};

// The DWARF data of one executable, opened afresh from its file. Decoded
// types are kept for the life of this object.
class DwarfData {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DwarfData>> Open(const ElfFile& exe);
  ~DwarfData();
  DwarfData(const DwarfData&) = delete;
  DwarfData& operator=(const DwarfData&) = delete;

  // A walk from the first entry; it must not outlive this DwarfData.
  DwarfReader NewReader() const { return DwarfReader(dbg_); }

  // The type entry at an offset in .debug_info, decoded. The object lives as
  // long as this DwarfData.
  [[nodiscard]] Result<const DwarfType*> Type(uint64_t offset);
  // The type a reference leads to.
  [[nodiscard]] Result<const DwarfType*> Type(const DwarfRef& ref);

 private:
  explicit DwarfData(Dwarf* dbg) : dbg_(dbg) {}
  struct Slot {
    bool busy = false;
    std::unique_ptr<DwarfType> type;
    Error err;
  };
  Result<const DwarfType*> decode(Dwarf_Die die, size_t depth);
  Error build(Dwarf_Die& die, DwarfType& t, size_t depth);
  Result<std::string> textOf(const std::optional<DwarfRef>& ref, std::string_view none,
                             size_t depth);

  Dwarf* dbg_;
  std::unordered_map<uint64_t, Slot> types_;
};

// A variable found by name: its name and its type's text.
struct NamedVariable {
  std::string Name;
  std::string Type;
};

// Looks a variable up by name over every variable entry of the executable,
// walking from the first entry on a freshly opened DwarfData. For each entry
// with a name and a type reference it writes the reference's offset ("0x..."
// and a newline) to out, then, when the type decodes, its text and a newline;
// an entry whose type does not decode is passed over. The first entry whose
// name equals name exactly is the result; after the last entry the error is
// "Could not find symbol value". Throws ParseFailure("t is nil") if decoding
// succeeds without a type.
[[nodiscard]] Result<NamedVariable> LookupVariable(const ElfFile& exe, const std::string& name,
                                                   std::FILE* out);

}  // namespace platform
