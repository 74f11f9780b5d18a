// The object check: class, byte order and machine are tested on the raw header
// bytes before the reader sees the object, then the reader's view is summarised.

#include "zel_elf/object.hpp"

#include <algorithm>

#include "zel_elf/object_file.hpp"
#include "zel_platform/try.hpp"

namespace zel_elf {

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[4] != 1 || bytes[5] != 1) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  const auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != elf_machine_quorvane) {
    return std::unexpected(ElfError::link("ELF machine 0x{:x} is not Quorvane", machine));
  }
  const ObjectFile object = ZEL_TRY(ObjectFile::parse(bytes));

  ObjectSummary summary;
  summary.architecture = "Quorvane";
  for (const Symbol& symbol : object.symbols()) {
    if (!symbol.name.has_value() || symbol.name->empty() || symbol.is_file()) {
      continue;
    }
    if (symbol.is_undefined()) {
      summary.undefined_symbols.push_back(*symbol.name);
    } else if (symbol.is_definition()) {
      summary.defined_symbols.push_back(*symbol.name);
    }
  }
  // std::string compares as unsigned bytes, which is the order wanted here.
  std::ranges::sort(summary.defined_symbols);
  std::ranges::sort(summary.undefined_symbols);

  for (const Section& section : object.sections()) {
    if (section.name.has_value()) {
      summary.sections.push_back(*section.name);
    }
    for (const Relocation& relocation : ZEL_TRY(object.relocations(section.index))) {
      summary.relocation_types.push_back(relocation.type);
    }
  }
  std::ranges::sort(summary.relocation_types);
  const auto repeats = std::ranges::unique(summary.relocation_types);
  summary.relocation_types.erase(repeats.begin(), repeats.end());
  return summary;
}

}  // namespace zel_elf
