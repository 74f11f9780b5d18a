// kov-objdump: the SDK stand-in's object dumper.
//   kov-objdump extract zel21 FILE.gp      the ELF object, to standard output
//   kov-objdump metadata zel21 FILE.gp     the metadata JSON, to standard output
//   kov-objdump disassemble zel21 FILE.gp  the code sections as assembler text
#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_sim/assembler.hpp"
#include "zel_sim/isa.hpp"

namespace {

int fail(const std::string& message) {
  fmt::print(stderr, "kov-objdump: {}\n", message);
  return 1;
}

bool write_all(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

int disassemble(std::vector<std::uint8_t>& object) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return fail("libelf is unusable");
  }
  const std::unique_ptr<Elf, decltype(&elf_end)> elf(
      elf_memory(reinterpret_cast<char*>(object.data()), object.size()), &elf_end);
  if (elf == nullptr) {
    return fail(fmt::format("not an ELF object: {}", elf_errmsg(-1)));
  }
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) {
    return fail(fmt::format("bad section names: {}", elf_errmsg(-1)));
  }
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      return fail(fmt::format("bad section header: {}", elf_errmsg(-1)));
    }
    if (shdr.sh_type != SHT_PROGBITS || (shdr.sh_flags & SHF_EXECINSTR) == 0) {
      continue;
    }
    const char* name = elf_strptr(elf.get(), shstrndx, shdr.sh_name);
    fmt::print("section {}:\n", name == nullptr ? "?" : name);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) {
      continue;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    for (std::size_t at = 0; at + 4 <= data->d_size; at += 4) {
      const std::uint32_t word = static_cast<std::uint32_t>(bytes[at]) |
                                 (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
      const auto address = static_cast<std::uint32_t>(shdr.sh_addr + at);
      fmt::print("  {:6x}: {:08x}  {}\n", address, word, zel_sim::isa::disassemble(word, address));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return fail("usage: kov-objdump extract|metadata|disassemble zel21 FILE.gp");
  }
  const std::string command = argv[1];
  const std::string target = argv[2];
  const std::string path = argv[3];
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
  if (in.bad()) {
    return fail(fmt::format("cannot read {}", path));
  }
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
  return disassemble(contents->object);
}
