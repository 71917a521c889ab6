// The ELF image of an executable, read with libelf: its sections by name,
// each with its start address, and their contents read from the open file
// when asked for (SHF_COMPRESSED sections come back decompressed). The file
// stays open for as long as the ElfFile lives, for the DWARF reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

typedef struct Elf Elf;

namespace platform {

struct ElfSection {
  std::string name;
  size_t index = 0;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;    // start address in the image (sh_addr)
  uint64_t offset = 0;  // file offset of the stored bytes
  uint64_t size = 0;    // stored size (compressed size for SHF_COMPRESSED)
  bool compressed = false;
};

class ElfFile {
 public:
  // Opens and reads the header and section table of the file at path.
  [[nodiscard]] static Result<std::unique_ptr<ElfFile>> Open(const std::string& path);
  // Takes ownership of an open descriptor.
  [[nodiscard]] static Result<std::unique_ptr<ElfFile>> FromFd(int fd, std::string path);

  ~ElfFile();
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  const std::string& Path() const { return path_; }
  const std::vector<ElfSection>& Sections() const { return sections_; }

  // The section of that name, or null.
  const ElfSection* Section(std::string_view name) const;

  // The contents of the named section, decompressed. A missing section is an
  // error naming it; NOBITS sections read as empty.
  [[nodiscard]] Result<std::vector<uint8_t>> SectionData(std::string_view name) const;
  [[nodiscard]] Result<std::vector<uint8_t>> SectionData(const ElfSection& section) const;

  // The start address of the named section.
  [[nodiscard]] Result<uint64_t> SectionAddr(std::string_view name) const;

  // For readers that work on the libelf handle (libdw).
  Elf* Handle() const { return elf_; }
  int Fd() const { return fd_; }

 private:
  ElfFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error load();

  int fd_ = -1;
  std::string path_;
  Elf* elf_ = nullptr;
  uint64_t fileSize_ = 0;
  std::vector<ElfSection> sections_;
};

// The error for a section an executable lacks.
Error MissingSection(std::string_view name, std::string_view path);

}  // namespace platform
