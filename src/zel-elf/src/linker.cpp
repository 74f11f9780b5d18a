// The tile-image linker.
//
// A link parses every object, keeps the sections that the roots reach through
// relocations, lays the placeable ones out from the base address (each aligned
// as an absolute address), copies their contents into one zero-filled image,
// builds the symbol table and finally encodes every relocation record of every
// placed section through apply_relocation. Undefined references resolve against
// the finished table. The relocation encodings themselves live in
// relocation.cpp.

#include "zel_elf/linker.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "zel_elf/relocation.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/quote.hpp"
#include "zel_platform/try.hpp"

namespace zel_elf {
namespace {

using zel_platform::checked_add;

// Target name attached to every log event of this file.
constexpr std::string_view module = "zel_elf";

std::unexpected<ElfError> link_error(std::string message) {
  return std::unexpected(ElfError::link(std::move(message)));
}

// Code, data, read-only data, read-only strings and zero-initialised data get a
// place in the image; thread-local, non-allocated and every other kind of
// section never do.
bool placeable(const Section& section) {
  // A zero-initialised section is placed unless it is thread-local; SHF_ALLOC is not consulted for
  // it.
  const bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_NOBITS) {
    return !tls;
  }
  // Any other section must be allocated PROGBITS to be placed.
  if (section.type != SHT_PROGBITS || (section.flags & SHF_ALLOC) == 0) {
    return false;
  }
  if ((section.flags & SHF_EXECINSTR) != 0) {
    return true;
  }
  return !tls;
}

const PlacedSection* find_placement(std::span<const PlacedSection> placements,
                                    std::uint64_t object_index, std::uint32_t section_index) {
  // Linear scan returning the first match; the pointer is into the caller's placements and is
  // valid only while that vector is unchanged.
  for (const PlacedSection& placed : placements) {
    if (placed.object_index == object_index && placed.section_index == section_index) {
      return &placed;
    }
  }
  return nullptr;
}

// The tile address of a placed section plus a symbol value, as a signed value.
[[nodiscard]] std::expected<std::int64_t, ElfError> placed_value(std::uint32_t address,
                                                                 std::uint64_t value) {
  const auto sum = checked_add(std::uint64_t{address}, value);
  // The sum is capped at INT64_MAX so the signed cast below is exact; address 0x1000 with value
  // 0x24 gives 0x1024.
  if (!sum.has_value() ||
      *sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return link_error("relocation value overflow");
  }
  return static_cast<std::int64_t>(*sum);
}

// S for one relocation record: the address the record's target resolves to.
[[nodiscard]] std::expected<std::int64_t, ElfError> target_value(
    const ObjectFile& object, std::uint64_t object_index, const Relocation& relocation,
    std::span<const PlacedSection> placements,
    const std::map<std::string, std::uint32_t>& symbols) {
  switch (relocation.target.kind) {
    case RelocationTarget::Kind::Symbol: {
      // Undefined symbols resolve by name against the finished table, which already includes the
      // externals; an unreadable name ends the link with its reader error.
      const Symbol* symbol = ZEL_TRY(object.symbol(relocation.target.index));
      if (symbol->is_undefined()) {
        const std::string name = ZEL_TRY(symbol->name);
        const auto found = symbols.find(name);
        if (found == symbols.end()) {
          return link_error(fmt::format("undefined symbol {}", name));
        }
        return std::int64_t{found->second};
      }
      // Absolute symbols contribute their raw value, with no section address added.
      if (symbol->is_absolute()) {
        return placed_value(0, symbol->value);
      }
      if (!symbol->section.has_value()) {
        return link_error("relocation symbol has no section");
      }
      // A defined symbol in a section that was not placed (unreachable, unplaceable or empty)
      // fails with "symbol refers to discarded section".
      const PlacedSection placed = ZEL_TRY(placement(placements, object_index, *symbol->section));
      return placed_value(placed.address, symbol->value);
    }
    case RelocationTarget::Kind::Section: {
      // A section target resolves to the section's start address; the record's addend, added by
      // the caller, selects the byte within it.
      const PlacedSection placed =
          ZEL_TRY(placement(placements, object_index, relocation.target.index));
      return std::int64_t{placed.address};
    }
    case RelocationTarget::Kind::Absolute:
      break;
  }
  // Records whose r_sym is 0 reach here, so an absolute target ends the link.
  return link_error(fmt::format("unsupported relocation target {}", relocation.target.debug()));
}

}  // namespace

std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
  // alignment & (alignment - 1) clears the lowest set bit, leaving zero only for a power of two.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return link_error("non-power-of-two section alignment");
  }
  // Adding alignment - 1 and masking rounds up: align(0x1005, 0x10) is 0x1014 & ~0xF = 0x1010, and
  // an already aligned value is unchanged.
  const auto raised = checked_add(value, alignment - 1);
  if (!raised.has_value()) {
    return link_error("alignment overflow");
  }
  return *raised & ~(alignment - 1);
}

std::expected<std::uint64_t, ElfError> align_image_offset(std::uint32_t base, std::uint64_t offset,
                                                          std::uint64_t alignment) {
  // The absolute address is aligned, not the offset, so padding depends on the base: base 0x1004,
  // offset 0 and alignment 16 give address 0x1010 and offset 0xC.
  const auto address = checked_add(std::uint64_t{base}, offset);
  if (!address.has_value()) {
    return link_error("image address overflow");
  }
  const std::uint64_t aligned = ZEL_TRY(align(*address, alignment));
  if (aligned < base) {
    return link_error("aligned image address precedes base");
  }
  return aligned - base;
}

std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::uint64_t object_index,
                                                 std::uint32_t section_index) {
  const PlacedSection* placed = find_placement(placements, object_index, section_index);
  if (placed == nullptr) {
    return link_error("symbol refers to discarded section");
  }
  return *placed;
}

std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const ObjectFile> parsed, std::span<const std::string> root_symbols) {
  // Global and weak definitions by name; a name defined twice is an error even
  // when one of the definitions is weak.
  std::map<std::string, SectionKey> definitions;
  for (std::uint64_t object_index = 0; object_index < parsed.size(); ++object_index) {
    for (const Symbol& symbol : parsed[object_index].symbols()) {
      // Local definitions, absolute symbols and symbols with unreadable names are left out, so
      // only global or weak definitions with a section can satisfy a root or a by-name reference.
      if (!symbol.is_definition() || !symbol.is_global() || !symbol.name.has_value() ||
          !symbol.section.has_value()) {
        continue;
      }
      const auto [it, inserted] =
          definitions.emplace(*symbol.name, SectionKey{object_index, *symbol.section});
      if (!inserted) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }

  std::vector<SectionKey> stack;
  stack.reserve(root_symbols.size());
  // Every root, the entry symbol included, must be such a definition; a root supplied only through
  // externals fails here with "missing retained symbol".
  for (const std::string& root : root_symbols) {
    const auto found = definitions.find(root);
    if (found == definitions.end()) {
      return link_error(fmt::format("missing retained symbol {}", root));
    }
    stack.push_back(found->second);
  }

  std::set<SectionKey> kept;
  // Depth-first walk with an explicit stack; the insert test means each section is expanded once,
  // so reference cycles terminate.
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    if (!kept.insert(key).second) {
      continue;
    }
    const ObjectFile& object = parsed[key.object_index];
    // Checks that the section index names a real header before its relocations are read, so a
    // record pointing at a missing section fails with a reader error.
    ZEL_TRY(object.section(key.section_index));
    for (const Relocation& relocation : ZEL_TRY(object.relocations(key.section_index))) {
      switch (relocation.target.kind) {
        case RelocationTarget::Kind::Symbol: {
          const Symbol* symbol = ZEL_TRY(object.symbol(relocation.target.index));
          // A symbol with a section, whether local or global, keeps that section of the same
          // object reachable.
          if (symbol->section.has_value()) {
            stack.push_back(SectionKey{key.object_index, *symbol->section});
            break;
          }
          // Symbols without a section (undefined or absolute) are looked up by name; a name with
          // no definition adds nothing here and is left to resolve against the symbol table or
          // externals when relocations are applied.
          const std::string name = ZEL_TRY(symbol->name);
          const auto found = definitions.find(name);
          if (found != definitions.end()) {
            stack.push_back(found->second);
          }
          break;
        }
        case RelocationTarget::Kind::Section:
          stack.push_back(SectionKey{key.object_index, relocation.target.index});
          break;
        case RelocationTarget::Kind::Absolute:
          break;
      }
    }
  }
  return kept;
}

std::expected<LinkedImage, ElfError> link(const std::vector<std::vector<std::uint8_t>>& objects,
                                          const LinkOptions& options) {
  // The spans view the caller's vectors, which outlive this call.
  std::vector<std::span<const std::uint8_t>> views(objects.begin(), objects.end());
  return link(views, options);
}

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::uint8_t>> objects,
                                          const LinkOptions& options) {
  const std::uint32_t base = options.image_base;
  ZEL_INFO(module, "linking tile image", {"objects", objects.size()},
           {"base", zel_platform::hex_field(base)}, {"entry", options.entry_symbol});

  std::vector<ObjectFile> parsed;
  parsed.reserve(objects.size());
  // Each object is parsed once up front; the first malformed one ends the link.
  for (const auto bytes : objects) {
    parsed.push_back(ZEL_TRY(ObjectFile::parse(bytes)));
  }

  std::vector<std::string> roots;
  roots.reserve(options.retained_symbols.size() + 1);
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  const std::set<SectionKey> kept = ZEL_TRY(reachable_sections(parsed, roots));
  ZEL_DEBUG(module, "retained reachable sections", {"sections", kept.size()});

  // Placement: every kept, placeable, non-empty section in input and header
  // order, each aligned as an absolute tile address.
  std::vector<PlacedSection> placements;
  // cursor is the image offset of the next free byte and, after the loop, the image size including
  // alignment padding.
  std::uint64_t cursor = 0;
  for (std::uint64_t object_index = 0; object_index < parsed.size(); ++object_index) {
    for (const Section& section : parsed[object_index].sections()) {
      // Empty sections get no placement, so symbols defined in them count as discarded.
      if (!kept.contains(SectionKey{object_index, section.index}) || !placeable(section) ||
          section.size == 0) {
        continue;
      }
      const std::uint64_t alignment = section.addralign == 0 ? 1 : section.addralign;
      // Example with base 0x1000: a 6-byte section aligned to 4 is placed at offset 0, and a
      // following section aligned to 8 goes to offset 8, leaving two padding bytes.
      cursor = ZEL_TRY(align_image_offset(base, cursor, alignment));
      const auto address = checked_add(std::uint64_t{base}, cursor);
      // Every placed address must fit the 32-bit tile address space.
      if (!address.has_value() || *address > std::numeric_limits<std::uint32_t>::max()) {
        return link_error("image address overflow");
      }
      placements.push_back(PlacedSection{
          .object_index = object_index,
          .section_index = section.index,
          .address = static_cast<std::uint32_t>(*address),
          .offset = cursor,
          .size = section.size,
      });
      const auto end = checked_add(cursor, section.size);
      if (!end.has_value()) {
        return link_error("image size overflow");
      }
      cursor = *end;
    }
  }

  // The image is allocated whole; a crafted object must not be able to ask for
  // an unbounded allocation, so sizes beyond any tile's memory are refused here.
  if (cursor > max_image_size) {
    return link_error(
        fmt::format("image size 0x{:x} exceeds the limit of 0x{:x} bytes", cursor, max_image_size));
  }
  // Zero-filled, so alignment padding and zero-initialised sections need no writes.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor), 0);
  for (const PlacedSection& placed : placements) {
    const ObjectFile& object = parsed[placed.object_index];
    const Section* section = ZEL_TRY(object.section(placed.section_index));
    if (section->type == SHT_NOBITS) {
      continue;
    }
    const std::vector<std::uint8_t> contents = ZEL_TRY(object.section_data(placed.section_index));
    // Each placement spans offset to offset + size within cursor, so a matching length keeps the
    // copy inside the image; contents whose length differs from the header size, decompressed or
    // not, are refused.
    if (contents.size() != placed.size) {
      return link_error("section data size mismatch");
    }
    std::memcpy(image.data() + placed.offset, contents.data(), contents.size());
  }

  // Symbol table: definitions of placed sections and global absolute symbols,
  // then the externals, which override.
  std::map<std::string, std::uint32_t> symbols;
  for (std::uint64_t object_index = 0; object_index < parsed.size(); ++object_index) {
    for (const Symbol& symbol : parsed[object_index].symbols()) {
      // Absolute symbols are not definitions (SHN_ABS is a reserved index), so this test keeps
      // both kinds; symbols with empty or unreadable names are skipped next.
      if (!symbol.is_definition() && !symbol.is_absolute()) {
        continue;
      }
      std::string name = symbol.name_or_empty();
      if (name.empty()) {
        continue;
      }
      std::uint32_t value = 0;
      // Only global absolute symbols are listed, and their value must fit 32 bits.
      if (symbol.is_absolute()) {
        if (!symbol.is_global()) {
          continue;
        }
        if (symbol.value > std::numeric_limits<std::uint32_t>::max()) {
          return link_error("absolute symbol value overflow");
        }
        value = static_cast<std::uint32_t>(symbol.value);
      } else {
        if (!symbol.section.has_value()) {
          continue;
        }
        // Definitions in sections that were not placed are dropped from the table silently, unlike
        // relocations against them.
        const PlacedSection* placed = find_placement(placements, object_index, *symbol.section);
        if (placed == nullptr) {
          continue;
        }
        const auto address = checked_add(std::uint64_t{placed->address}, symbol.value);
        if (!address.has_value() || *address > std::numeric_limits<std::uint32_t>::max()) {
          return link_error("symbol address overflow");
        }
        value = static_cast<std::uint32_t>(*address);
      }
      // Local definitions enter the table as well, so any two named definitions sharing a name, in
      // the same or different objects, end the link.
      const auto [it, inserted] = symbols.emplace(std::move(name), value);
      if (!inserted) {
        return link_error(fmt::format("duplicate symbol {}", it->first));
      }
    }
  }
  for (const auto& [name, address] : options.externals) {
    // Externals go in after the duplicate check, so an external never causes "duplicate symbol".
    symbols.insert_or_assign(name, address);
  }
  ZEL_DEBUG(module, "resolved linked symbols",
            {"symbols", zel_platform::display_field(zel_platform::decimal_map(symbols))});

  // Relocations of placed sections only; sections that were kept but not
  // placed are never patched.
  for (std::uint64_t object_index = 0; object_index < parsed.size(); ++object_index) {
    const ObjectFile& object = parsed[object_index];
    for (const Section& section : object.sections()) {
      // Sections without a placement, including the relocation sections themselves, are skipped.
      const PlacedSection* placed = find_placement(placements, object_index, section.index);
      if (placed == nullptr) {
        continue;
      }
      for (const Relocation& relocation : ZEL_TRY(object.relocations(section.index))) {
        // Example: a record at r_offset 4 in a section placed at offset 0x10, whose symbol has
        // value 8 in a section at address 0x1040, with addend 2, gives value 0x104A written at
        // image offset 0x14.
        const std::int64_t target =
            ZEL_TRY(target_value(object, object_index, relocation, placements, symbols));
        const auto value = checked_add(target, relocation.addend);
        if (!value.has_value()) {
          return link_error("relocation value overflow");
        }
        // The value is S + A in signed form; a negative result is refused before the cast to the
        // unsigned value that apply_relocation encodes.
        if (*value < 0) {
          return link_error("negative relocation value");
        }
        const auto location = checked_add(placed->offset, relocation.offset);
        if (!location.has_value()) {
          return link_error("relocation offset overflow");
        }
        // apply_relocation checks bounds, range and alignment before writing; the first failure
        // ends the link and the partly patched image goes with it.
        ZEL_TRY(apply_relocation(image, *location, relocation.type,
                                 static_cast<std::uint64_t>(*value), base));
      }
    }
  }

  // The entry is looked up in the final table, so an external of the same name decides its
  // address.
  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end()) {
    return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  }
  LinkedImage linked{
      .base = base,
      .entry = entry->second,
      .bytes = std::move(image),
      .symbols = std::move(symbols),
  };
  ZEL_INFO(module, "tile image linked", {"bytes", linked.bytes.size()},
           {"symbols", linked.symbols.size()}, {"entry", zel_platform::hex_field(linked.entry)});
  return linked;
}

}  // namespace zel_elf
