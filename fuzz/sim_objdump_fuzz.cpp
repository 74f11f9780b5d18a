// Fuzz target for kov-objdump's readers: the .gp container and the ELF object
// listing. An input that is not a container is listed as an ELF object itself,
// so both readers see arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zel_sim/assembler.hpp"
#include "zel_sim/disassembly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto contents = zel_sim::as::unpack_gp(bytes);
  if (contents.has_value()) {
    (void)zel_sim::as::disassemble_object(contents->object);
  } else {
    (void)zel_sim::as::disassemble_object(bytes);
  }
  return 0;
}
