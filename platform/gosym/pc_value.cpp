/*
 * Steps through one pc-value table until its PC passes the target, since each range excludes its
 * end.
 */
#include "platform/gosym/pc_value.h"

namespace platform {

int32_t PCValue(const PclnBytes& data, const PclnLayout& layout, uint32_t off, uint64_t entry,
                uint64_t target) {
  PCValueTable t(data, layout, off, entry);
  while (t.Step()) {
    if (target < t.PC()) return t.Value();
  }
  return -1;
}

}  // namespace platform
