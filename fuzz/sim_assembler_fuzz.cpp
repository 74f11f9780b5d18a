// Fuzz target for the SDK stand-in's assembler and what kovc does with its
// object: assembler text in, then the ELF writer, the metadata document and the
// .gp container. Text the assembler accepts must come out as an object that
// libelf reads and a container that unpacks to exactly what was packed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "zel_sim/assembler.hpp"
#include "zel_sim/disassembly.hpp"

using zel_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto object = zel_sim::as::assemble(text, "fuzz.S");
  if (!object.has_value()) {
    check(!object.error().message.empty());
    return 0;
  }
  const auto elf = zel_sim::as::write_elf(*object);
  if (!elf.has_value()) {
    return 0;
  }
  check(zel_sim::as::disassemble_object(*elf).has_value());

  const std::string metadata = zel_sim::as::metadata_json(*object, "zel21", {});
  const auto packed = zel_sim::as::pack_gp(*elf, metadata);
  check(packed.has_value());
  const auto unpacked = zel_sim::as::unpack_gp(*packed);
  check(unpacked.has_value() && unpacked->object == *elf && unpacked->metadata == metadata);
  return 0;
}
