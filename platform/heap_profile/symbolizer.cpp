/*
 * Maps code addresses of the running process to function names. The constructor walks the loaded
 * objects once and records their executable segments, each with the index of its object.
 * FunctionName finds the segment that holds an address and asks that object, which reads its ELF
 * symbol table from disk on the first request and keeps it. Objects loaded after construction stay
 * unknown.
 */
#include "platform/heap_profile/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/elf_file.h"

namespace platform::heap_profile {

struct Symbolizer::Object {
  std::string path;
  uint64_t bias = 0;  // load address minus link address
  bool loaded = false;
  struct Sym {
    uint64_t value, size;
    uint32_t name;
  };
  std::vector<Sym> syms;  // functions, by value
  std::vector<uint8_t> strtab;

  void load() {
    // Set before the file is opened, so an unreadable file is tried only once and its names stay
    // empty.
    loaded = true;
    auto elf = ElfFile::Open(path);
    if (elf.err) return;
    // The full table when the file has one, else the dynamic one.
    for (auto [symName, strName] : {std::pair{".symtab", ".strtab"}, std::pair{".dynsym", ".dynstr"}}) {
      if (!elf.value->Section(symName) || !elf.value->Section(strName)) continue;
      auto symData = elf.value->SectionData(symName);
      auto strData = elf.value->SectionData(strName);
      if (symData.err || strData.err) continue;
      const size_t n = symData.value.size() / sizeof(Elf64_Sym);
      for (size_t i = 0; i < n; ++i) {
        Elf64_Sym s;
        std::memcpy(&s, symData.value.data() + i * sizeof s, sizeof s);
        const int type = ELF64_ST_TYPE(s.st_info);
        // Undefined (imported) functions have value 0, and name() reads the string table at this
        // offset, so it must lie inside.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_value == 0 || s.st_name >= strData.value.size())
          continue;
        syms.push_back(Sym{s.st_value, s.st_size, s.st_name});
      }
      // Sym::name is an offset into this table, so symbols and strings must come from the same
      // pair of sections.
      strtab = std::move(strData.value);
      if (!syms.empty()) break;
    }
    std::sort(syms.begin(), syms.end(), [](const Sym& a, const Sym& b) { return a.value < b.value; });
  }

  // Subtracting the bias gives the link-time address: pc 0x5139 with bias 0x4000 becomes 0x1139.
  // The last symbol starting at or below it is the candidate; one at 0x1130 of size 0x20 ends at
  // 0x1150 and so covers it.
  std::string name(uint64_t pc) {
    if (!loaded) load();
    const uint64_t addr = pc - bias;
    auto it = std::upper_bound(syms.begin(), syms.end(), addr, [](uint64_t v, const Sym& s) { return v < s.value; });
    if (it == syms.begin()) return "";
    --it;
    // A symbol of size 0 counts as one byte long and matches only its exact start.
    if (addr >= it->value + std::max<uint64_t>(it->size, 1)) return "";
    const char* mangled = reinterpret_cast<const char*>(strtab.data()) + it->name;
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return out;
  }
};

namespace {

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Symbolizer::Symbolizer() {
  struct Ctx {
    Symbolizer* self;
    bool first = true;
  } ctx{this};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Ctx*>(data);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (c->first) path = selfExe();  // the program itself comes first, unnamed
        c->first = false;
        if (path.empty()) return 0;  // the vDSO
        auto obj = std::make_unique<Object>();
        obj->path = path;
        obj->bias = info->dlpi_addr;
        // The index this object gets when it is pushed below; its mappings refer to it by that
        // number.
        const size_t index = c->self->objects_.size();
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          Mapping m;
          m.start = info->dlpi_addr + ph.p_vaddr;
          m.limit = m.start + ph.p_memsz;
          m.offset = ph.p_offset;
          m.file = path;
          m.object = index;
          c->self->mappings_.push_back(std::move(m));
        }
        c->self->objects_.push_back(std::move(obj));
        return 0;
      },
      &ctx);
}

// Defined here because unique_ptr needs the complete Object to delete it.
Symbolizer::~Symbolizer() = default;

const Symbolizer::Mapping* Symbolizer::MappingFor(uint64_t pc) const {
  for (const auto& m : mappings_)
    if (m.start <= pc && pc < m.limit) return &m;
  return nullptr;
}

std::string Symbolizer::FunctionName(uint64_t pc) {
  const Mapping* m = MappingFor(pc);
  return m ? objects_[m->object]->name(pc) : "";
}

}  // namespace platform::heap_profile
