// zel-sim-mkboot: assembles the secondary bootloader and links it into an ELF
// executable with one loadable segment.
//   zel-sim-mkboot SOURCE OUT.elf
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "zel_sim/assembler.hpp"

namespace {

// The address the executable is linked to run at.
constexpr std::uint32_t load_address = 0x4C000;
// The loadable segment must hold between 1 and this many bytes.
constexpr std::size_t segment_limit = 4096;

int fail(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return fail("usage: zel-sim-mkboot SOURCE OUT.elf");
  }
  const std::string source = argv[1];
  const std::string output = argv[2];
  auto text = zel_sim::as::preprocess(source, {});
  if (!text) {
    return fail(fmt::format("{}:1: {}", source, text.error()));
  }
  auto object = zel_sim::as::assemble(*text, source);
  if (!object) {
    return fail(object.error().display());
  }
  // Links the object at load_address with zel_boot_entry as the entry symbol.
  auto program = zel_sim::as::link_executable(*object, load_address, "zel_boot_entry");
  if (!program) {
    return fail(fmt::format("{}:1: {}", source, program.error()));
  }
  if (program->bytes.empty() || program->bytes.size() > segment_limit) {
    return fail(fmt::format("{}:1: bootloader segment of {} bytes is outside 1..{}", source,
                            program->bytes.size(), segment_limit));
  }
  auto elf = zel_sim::as::write_executable(*program);
  if (!elf) {
    return fail(fmt::format("{}:1: {}", source, elf.error()));
  }
  // If opening fails, the write does nothing and the stream stays failed, so the single check
  // after close covers both.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(elf->data()), static_cast<std::streamsize>(elf->size()));
  out.close();
  if (!out) {
    return fail(fmt::format("zel-sim-mkboot: cannot write {}", output));
  }
  return 0;
}
