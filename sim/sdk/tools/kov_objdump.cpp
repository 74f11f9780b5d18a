// kov-objdump: the SDK stand-in's object dumper.
//   kov-objdump extract zel21 FILE.gp      the ELF object, to standard output
//   kov-objdump metadata zel21 FILE.gp     the metadata JSON, to standard output
//   kov-objdump disassemble zel21 FILE.gp  the code sections as assembler text
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_sim/assembler.hpp"
#include "zel_sim/disassembly.hpp"

namespace {

// Prefixes every message with the tool name and returns 1, which main returns as the exit code.
int fail(const std::string& message) {
  fmt::print(stderr, "kov-objdump: {}\n", message);
  return 1;
}

// Both the write and the flush must succeed, so an output error ends in exit 1 instead of a short,
// silent result.
bool write_all(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly three arguments; a call with no file name fails here with the usage line.
  if (argc != 4) {
    return fail("usage: kov-objdump extract|metadata|disassemble zel21 FILE.gp");
  }
  const std::string command = argv[1];
  const std::string target = argv[2];
  const std::string path = argv[3];
  // The command is checked before the target, so an unknown command is reported even when the
  // target is valid.
  if (command != "extract" && command != "metadata" && command != "disassemble") {
    return fail(fmt::format("unknown command {}", command));
  }
  if (target != "zel21") {
    return fail(fmt::format("unsupported target {}", target));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(fmt::format("cannot open {}", path));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // bad() reports a read error; reaching end of file alone does not set it.
  if (in.bad()) {
    return fail(fmt::format("cannot read {}", path));
  }
  // Splits the container into the ELF object and the metadata JSON; a container error is reported
  // after the file path.
  auto contents = zel_sim::as::unpack_gp(bytes);
  if (!contents) {
    return fail(fmt::format("{}: {}", path, contents.error()));
  }
  if (command == "extract") {
    return write_all(contents->object.data(), contents->object.size()) ? 0 : fail("write failed");
  }
  if (command == "metadata") {
    return write_all(contents->metadata.data(), contents->metadata.size()) ? 0
                                                                           : fail("write failed");
  }
  // Only disassemble reaches here, as the other two commands return above.
  const auto listing = zel_sim::as::disassemble_object(contents->object);
  if (!listing) {
    return fail(listing.error());
  }
  return write_all(listing->data(), listing->size()) ? 0 : fail("write failed");
}
