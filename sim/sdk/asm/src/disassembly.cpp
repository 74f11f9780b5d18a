/*
 * Turns an ELF object image into a text listing of its executable code. libelf walks the section
 * headers, and each PROGBITS section with the execute flag gets a heading with its name. Each
 * whole 4-byte little-endian word in such a section is then printed with its address, its hex
 * value and the text that isa::disassemble gives for it. A failure to open the image, to read its
 * section-name index or to read a section header returns an error string.
 */
#include "zel_sim/disassembly.hpp"

#include <gelf.h>
#include <libelf.h>

#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "zel_sim/isa.hpp"

namespace zel_sim::as {

std::expected<std::string, std::string> disassemble_object(std::span<const std::uint8_t> object) {
  // libelf requires elf_version before any other call.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return std::unexpected("libelf is unusable");
  }
  // libelf takes a mutable image; it works on a copy so the caller's bytes stay const.
  std::vector<char> image(object.begin(), object.end());
  // The deleter runs elf_end on every return path; elf is declared after image, so it is destroyed
  // first.
  const std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(image.data(), image.size()),
                                                     &elf_end);
  if (elf == nullptr) {
    return std::unexpected(fmt::format("not an ELF object: {}", elf_errmsg(-1)));
  }
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) {
    return std::unexpected(fmt::format("bad section names: {}", elf_errmsg(-1)));
  }
  std::string listing;
  auto out = std::back_inserter(listing);
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      return std::unexpected(fmt::format("bad section header: {}", elf_errmsg(-1)));
    }
    // NOBITS sections and non-executable sections are skipped.
    if (shdr.sh_type != SHT_PROGBITS || (shdr.sh_flags & SHF_EXECINSTR) == 0) {
      continue;
    }
    const char* name = elf_strptr(elf.get(), shstrndx, shdr.sh_name);
    fmt::format_to(out, "section {}:\n", name == nullptr ? "?" : name);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) {
      continue;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    // Trailing bytes short of a whole word are not printed.
    for (std::size_t at = 0; at + 4 <= data->d_size; at += 4) {
      const std::uint32_t word = static_cast<std::uint32_t>(bytes[at]) |
                                 (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
      // For objects from write_elf, sh_addr is never set, so the address is the offset; for its
      // executables it is base plus the offset.
      const auto address = static_cast<std::uint32_t>(shdr.sh_addr + at);
      fmt::format_to(out, "  {:6x}: {:08x}  {}\n", address, word,
                     zel_sim::isa::disassemble(word, address));
    }
  }
  return listing;
}

}  // namespace zel_sim::as
