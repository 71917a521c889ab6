// Names of code addresses of the running program, from the symbol tables of
// its executable and of the shared objects it has loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::heap_profile {

class Symbolizer {
 public:
  // One executable segment of a loaded object.
  struct Mapping {
    uint64_t start = 0, limit = 0, offset = 0;
    std::string file;
    size_t object = 0;
  };

  // Reads the program's loaded objects as they are now.
  Symbolizer();
  ~Symbolizer();

  const std::vector<Mapping>& Mappings() const { return mappings_; }
  // The mapping that holds pc, or null.
  const Mapping* MappingFor(uint64_t pc) const;
  // The demangled name of the function that holds pc; "" when unknown.
  std::string FunctionName(uint64_t pc);

 private:
  struct Object;
  std::vector<Mapping> mappings_;
  std::vector<std::unique_ptr<Object>> objects_;
};

}  // namespace platform::heap_profile
