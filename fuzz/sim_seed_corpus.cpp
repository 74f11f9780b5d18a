// Writes the seed corpora of the SDK stand-in's fuzz targets from real device
// sources: each source preprocessed without and with each switch it tests, as
// assembler text (for the assembler target) and assembled into a .gp container
// the way kovc packs it (for the object dumper target). A source that fails to
// preprocess or assemble fails the build: the seeds must stay meaningful.
//
//   sim_seed_corpus ASSEMBLER_DIR OBJDUMP_DIR SOURCE...

#include <cstdio>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "seed_file.hpp"
#include "zel_sim/assembler.hpp"

namespace {

namespace fs = std::filesystem;

bool write_seeds(const std::string& source, const std::string& text,
                 const std::vector<std::string>& flags, const std::string& name,
                 const fs::path& asm_dir, const fs::path& gp_dir) {
  const auto object = zel_sim::as::assemble(text, source);
  if (!object) {
    std::fprintf(stderr, "sim_seed_corpus: %s\n", object.error().display().c_str());
    return false;
  }
  const auto elf = zel_sim::as::write_elf(*object);
  const auto gp =
      elf ? zel_sim::as::pack_gp(*elf, zel_sim::as::metadata_json(*object, "zel21", flags))
          : std::unexpected(elf.error());
  if (!gp) {
    std::fprintf(stderr, "sim_seed_corpus: %s: %s\n", source.c_str(), gp.error().c_str());
    return false;
  }
  return zel_fuzz::write_seed(asm_dir / (name + ".s"), text) &&
         zel_fuzz::write_seed(gp_dir / (name + ".gp"), *gp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sim_seed_corpus ASSEMBLER_DIR OBJDUMP_DIR SOURCE...\n");
    return 2;
  }
  const fs::path asm_dir = argv[1];
  const fs::path gp_dir = argv[2];
  fs::create_directories(asm_dir);
  fs::create_directories(gp_dir);
  const std::vector<std::vector<std::string>> variants = {
      {}, {"-DZEL_STACK_TRACE_MILESTONES"}, {"-DZEL_STACK_TRAP_AFTER_RECEIVE"}};
  for (int i = 3; i < argc; ++i) {
    const std::string source = argv[i];
    const std::string stem = fs::path(source).stem().string();
    std::set<std::string> texts;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const auto text = zel_sim::as::preprocess(source, variants[v]);
      if (!text) {
        std::fprintf(stderr, "sim_seed_corpus: %s: %s\n", source.c_str(), text.error().c_str());
        return 1;
      }
      // A switch the source does not test gives the same text: keep one copy.
      if (!texts.insert(*text).second) {
        continue;
      }
      if (!write_seeds(source, *text, variants[v], stem + "_" + std::to_string(v), asm_dir,
                       gp_dir)) {
        return 1;
      }
    }
  }
  return 0;
}
