/*
 * Turns an open ELF file into a list of section headers and reads section bytes on request.
 * Loading runs once, while the object is being made, and fills the list through libelf; lookups
 * then scan that list and never change it. Contents bypass libelf: they are read from the
 * descriptor at the stored offset, checked against the file size, and inflated with zlib when the
 * section is flagged as compressed.
 */
#include "platform/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// A decompressed section larger than this is taken as a corrupt header
// rather than allocated.
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;

Error elfError(std::string_view what, std::string_view path) {
  std::string text = std::string(what) + " " + std::string(path) + ": " + elf_errmsg(-1);
  return Error(text);
}

// Reads exactly n bytes or fails, resuming after short reads: if 6 of 10 bytes arrive, the next
// call asks for 4 at offset + 6. End of file before n bytes counts as failure. pread leaves the
// descriptor's own position alone, so other users of it are not disturbed.
bool readAt(int fd, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Error MissingSection(std::string_view name, std::string_view path) {
  return Error("could not find section " + std::string(name) + " in " + std::string(path));
}

Result<std::unique_ptr<ElfFile>> ElfFile::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Error::FromErrno("open " + path, errno)};
  return FromFd(fd, path);
}

// The object owns fd before anything can fail, so when load reports an error the destructor closes
// the descriptor and the caller must not.
Result<std::unique_ptr<ElfFile>> ElfFile::FromFd(int fd, std::string path) {
  std::unique_ptr<ElfFile> file(new ElfFile(fd, std::move(path)));
  if (Error err = file->load()) return {nullptr, err};
  return {std::move(file), Error()};
}

ElfFile::~ElfFile() {
  // The libelf handle was opened on fd_, so it is released before the descriptor is closed.
  if (elf_) elf_end(elf_);
  if (fd_ >= 0) close(fd_);
}

Error ElfFile::load() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Error::FromErrno("stat " + path_, errno);
  fileSize_ = static_cast<uint64_t>(st.st_size);
  // libelf requires this version handshake before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) return elfError("libelf init for", path_);
  elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
  if (!elf_) return elfError("read ELF", path_);
  // elf_begin also succeeds on archives and on files it does not recognise, so the kind needs its
  // own test.
  if (elf_kind(elf_) != ELF_K_ELF) return Error(path_ + ": not an ELF file");
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf_, &ehdr)) return elfError("read ELF header of", path_);
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf_, &shstrndx) != 0) return elfError("read section names of", path_);
  // The walk starts after the reserved section 0, so a position in sections_ is not the ELF
  // section number; index keeps that.
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) return elfError("read section header of", path_);
    const char* name = elf_strptr(elf_, shstrndx, shdr.sh_name);
    ElfSection s;
    s.name = name ? name : "";
    s.index = elf_ndxscn(scn);
    s.type = shdr.sh_type;
    s.flags = shdr.sh_flags;
    s.addr = shdr.sh_addr;
    s.offset = shdr.sh_offset;
    s.size = shdr.sh_size;
    s.compressed = (shdr.sh_flags & SHF_COMPRESSED) != 0;
    sections_.push_back(std::move(s));
  }
  return Error();
}

// The first section wins when names repeat. The pointer refers into sections_, which does not
// change after load, so it lasts as long as the ElfFile.
const ElfSection* ElfFile::Section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Zero can be a real address, for instance of a section that is not loaded, so callers must test
// the error and not the value.
Result<uint64_t> ElfFile::SectionAddr(std::string_view name) const {
  const ElfSection* s = Section(name);
  if (!s) return {0, MissingSection(name, path_)};
  return {s->addr, Error()};
}

Result<std::vector<uint8_t>> ElfFile::SectionData(std::string_view name) const {
  const ElfSection* s = Section(name);
  if (!s) return {{}, MissingSection(name, path_)};
  return SectionData(*s);
}

Result<std::vector<uint8_t>> ElfFile::SectionData(const ElfSection& s) const {
  // NOBITS sections have a size but no bytes in the file, so they must leave before the range
  // check.
  if (s.type == SHT_NOBITS || s.size == 0) return {{}, Error()};
  // Comparing by subtraction avoids the overflow that offset + size could have. With a 1000-byte
  // file, offset 900 and size 200, 200 > 100 is rejected. This also bounds the allocation below by
  // the file size.
  if (s.offset > fileSize_ || s.size > fileSize_ - s.offset) {
    return {{}, Error("section " + s.name + " of " + path_ + " lies beyond the end of the file")};
  }
  std::vector<uint8_t> raw(s.size);
  if (!readAt(fd_, s.offset, raw.data(), raw.size())) {
    return {{}, Error("read section " + s.name + " of " + path_ + ": short read")};
  }
  if (!s.compressed) return {std::move(raw), Error()};

  if (raw.size() < sizeof(Elf64_Chdr)) {
    return {{}, Error("section " + s.name + " of " + path_ + ": truncated compression header")};
  }
  Elf64_Chdr chdr;
  std::memcpy(&chdr, raw.data(), sizeof chdr);
  if (chdr.ch_type != ELFCOMPRESS_ZLIB) {
    return {{}, Error("section " + s.name + " of " + path_ + ": unsupported compression type " +
                      std::to_string(chdr.ch_type))};
  }
  // Both sizes are capped because zlib's avail_in and avail_out are narrower than these 64-bit
  // values; the cap of 2^30 fits them without truncation.
  if (chdr.ch_size > kMaxInflated || raw.size() > kMaxInflated) {
    return {{}, Error("section " + s.name + " of " + path_ + ": implausible decompressed size " +
                      std::to_string(chdr.ch_size))};
  }
  std::vector<uint8_t> out(chdr.ch_size);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {{}, Error("zlib: inflateInit failed")};
  zs.next_in = raw.data() + sizeof chdr;
  zs.avail_in = static_cast<uInt>(raw.size() - sizeof chdr);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // All input and the full output buffer are present, so one Z_FINISH call must complete the
  // stream.
  int rc = inflate(&zs, Z_FINISH);
  uint64_t produced = zs.total_out;
  inflateEnd(&zs);
  // A stream that ends early is refused too: a header promising 100 bytes with only 80 produced
  // fails the second test.
  if (rc != Z_STREAM_END || produced != chdr.ch_size) {
    return {{}, Error("section " + s.name + " of " + path_ + ": corrupt compressed data")};
  }
  return {std::move(out), Error()};
}

}  // namespace platform
