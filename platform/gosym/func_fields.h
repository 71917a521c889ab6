// The _func record fields the symbol table reads, numbered as the runtime's
// reader numbers them (the entry is field 0). Internal to the table.
#pragma once

#include <cstdint>

namespace platform::funcfield {

constexpr uint32_t kNameOff = 1;
constexpr uint32_t kPCFile = 5;
constexpr uint32_t kPCLine = 6;
constexpr uint32_t kCUOffset = 8;  // Go 1.16 on
// The compilation-unit offset of linker-made functions, and the file entry
// of a unit's file that no table names.
constexpr uint32_t kNone = ~uint32_t(0);

// Byte offset of a unit's file list in the unit table, in the 32-bit
// arithmetic the runtime's reader uses.
inline uint32_t UnitByteOffset(uint32_t cuoff) { return cuoff * 4; }

}  // namespace platform::funcfield
