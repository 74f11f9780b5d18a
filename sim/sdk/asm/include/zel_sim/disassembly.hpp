// The object dumper's listing: every executable section of an ELF object as
// assembler text, one instruction word a line.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zel_sim::as {

// "section NAME:" and then "  ADDRESS: WORD  INSTRUCTION" for each whole word
// of each SHT_PROGBITS section with SHF_EXECINSTR. An input libelf cannot read
// is an error naming what failed.
[[nodiscard]] std::expected<std::string, std::string> disassemble_object(
    std::span<const std::uint8_t> object);

}  // namespace zel_sim::as
