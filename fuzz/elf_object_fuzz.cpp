// Fuzz target for the ELF object reader, the object check and the tile-image
// linker: any input must end in a summary, an image or an error value, never a
// crash, a sanitizer report or an unbounded allocation. When the input parses,
// its global definitions become the link's roots so that placement, the symbol
// table and relocation encoding run on it too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "zel_elf/linker.hpp"
#include "zel_elf/object.hpp"
#include "zel_elf/object_file.hpp"

namespace {

using zel_fuzz::check;

constexpr std::uint32_t fuzz_image_base = 0x4C010;
constexpr std::size_t max_roots = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)zel_elf::inspect_object(bytes);

  auto parsed = zel_elf::ObjectFile::parse(bytes);
  if (!parsed.has_value()) {
    return 0;
  }
  std::vector<std::string> roots;
  for (const zel_elf::Symbol& symbol : parsed->symbols()) {
    if (symbol.is_definition() && symbol.is_global() && symbol.name.has_value() &&
        roots.size() < max_roots) {
      roots.push_back(*symbol.name);
    }
  }
  for (const zel_elf::Section& section : parsed->sections()) {
    (void)parsed->section_data(section.index);
    (void)parsed->relocations(section.index);
  }
  if (roots.empty()) {
    return 0;
  }

  zel_elf::LinkOptions options;
  options.image_base = fuzz_image_base;
  options.entry_symbol = roots.front();
  options.retained_symbols.assign(roots.begin() + 1, roots.end());
  const std::span<const std::uint8_t> objects[] = {bytes};
  const auto linked = zel_elf::link(objects, options);
  if (linked.has_value()) {
    check(linked->base == fuzz_image_base);
    check(linked->bytes.size() <= zel_elf::max_image_size);
    check(linked->symbols.contains(options.entry_symbol));
  }
  return 0;
}
