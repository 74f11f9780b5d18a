// Writes the seed corpus of the ELF object fuzz target: small relocatable
// objects that together use every relocation type, REL and RELA records,
// local, weak, absolute, common and undefined symbols, zero-initialised and
// thread-local sections, extended section indices and a compressed section.
//
//   elf_seed_corpus OUTPUT_DIR

#include <elf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "object_builder.hpp"
#include "seed_file.hpp"

namespace {

using zel_elf::testing::ObjectBuilder;

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;

  {
    // A runtime-like object: an entry routine calling through several
    // relocation types into data, bss and a second routine.
    ObjectBuilder b;
    const auto text = b.code(".text", 64, 4);
    const auto data = b.data(".data", std::vector<std::uint8_t>(16, 0), 8);
    const auto bss = b.bss(".bss", 0x40, 32);
    const auto helper = b.code(".text.helper", 16, 4);
    const auto start = b.symbol("zel_stack_static_start", text, 0);
    const auto routine = b.symbol("zel_stack_complete", helper, 0);
    const auto buffer = b.symbol("buffer", bss, 0, STB_GLOBAL, STT_OBJECT);
    const auto table = b.symbol("table", data, 0, STB_LOCAL, STT_OBJECT);
    b.symbol("loop", text, 8, STB_LOCAL, STT_NOTYPE);
    b.rela(text, 0, 3, buffer);
    b.rela(text, 4, 7, routine);
    b.rela(text, 8, 8, routine);
    b.rela(text, 12, 9, routine);
    b.rela(text, 16, 6, start, 4);
    b.rela(text, 20, 17, table);
    b.rela(text, 24, 14, data);
    b.rela(text, 28, 16, buffer);
    b.rela(data, 0, 4, routine);
    b.rela(data, 8, 5, buffer);
    out.emplace_back("runtime.o", b.build());
  }
  {
    // Every type number from 0 to 18 once, including the unknown ones.
    ObjectBuilder b;
    const auto text = b.code(".text", 96, 4);
    const auto target = b.symbol("entry", text, 0);
    for (std::uint32_t type = 0; type <= 18; ++type) {
      b.rela(text, type * 4, type, target, static_cast<std::int32_t>(type * 4));
    }
    out.emplace_back("all_types.o", b.build());
  }
  {
    // Two objects' worth of symbol kinds in one: weak, absolute, common,
    // undefined, TLS and non-allocated sections, REL records.
    ObjectBuilder b;
    const auto text = b.code(".text", 16, 32);
    const auto tdata =
        b.section(".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 4, {1, 2, 3, 4});
    const auto comment = b.section(".comment", SHT_PROGBITS, 0, 1, {'z', 'e', 'l', 0});
    const auto rodata =
        b.section(".rodata.str", SHT_PROGBITS, SHF_ALLOC | SHF_STRINGS, 1, {'h', 'i', 0});
    b.symbol("weak_entry", text, 0, STB_WEAK, STT_FUNC);
    const auto abs = b.symbol("LIMIT", SHN_ABS, 0x100, STB_GLOBAL, STT_NOTYPE);
    const auto common = b.symbol("shared", SHN_COMMON, 4, STB_GLOBAL, STT_OBJECT);
    const auto undefined = b.symbol("elsewhere", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
    b.symbol("tls", tdata, 0, STB_GLOBAL, STT_TLS);
    b.symbol("note", comment, 0, STB_GLOBAL, STT_OBJECT);
    const auto str = b.symbol("$s", rodata, 0, STB_LOCAL, STT_NOTYPE);
    b.rel(text, 0, 4, abs);
    b.rel(text, 4, 4, str);
    b.rela(text, 8, 4, common);
    b.rela(text, 12, 4, undefined);
    b.rela(tdata, 0, 4, abs);
    out.emplace_back("symbol_kinds.o", b.build());
  }
  {
    ObjectBuilder b;
    b.code(".text", 8, 4);
    const auto data = b.data(".data", {1, 2, 3, 4, 5, 6, 7, 8}, 4);
    const auto far = b.extended_symbol("far_entry", data, 4, STB_GLOBAL, STT_OBJECT);
    b.compressed(".debug_info", SHT_PROGBITS, 0, std::vector<std::uint8_t>(200, 0x5A));
    b.rela(data, 0, 4, far);
    out.emplace_back("extended_compressed.o", b.build());
  }
  {
    ObjectBuilder b;
    const auto text = b.code(".text", 4, 4);
    b.symbol("start", text, 0);
    b.machine(0x28);
    out.emplace_back("foreign_machine.o", b.build());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: elf_seed_corpus OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds()) {
    if (!zel_fuzz::write_seed(dir / name, bytes)) {
      return 1;
    }
  }
  return 0;
}
