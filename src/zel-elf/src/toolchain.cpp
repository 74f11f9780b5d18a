// The kernel toolchain: one compile runs the SDK's compiler, then its object
// dumper twice (object, metadata), and checks the extracted object.

#include "zel_elf/toolchain.hpp"

#include <string>
#include <system_error>

#include "zel_elf/command.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/read_file.hpp"
#include "zel_platform/try.hpp"

namespace zel_elf {
namespace {

constexpr std::string_view module = "zel_elf";

// Reads the whole object the dumper extracted, within the bound on every input
// file; a file past it is refused as a link error naming the bound.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> read_object(
    const std::filesystem::path& path) {
  auto bytes = zel_platform::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().os) {
      return std::unexpected(ElfError(*bytes.error().os));
    }
    return std::unexpected(ElfError::link("kernel object {} is larger than {} bytes", path.string(),
                                          bytes.error().limit));
  }
  return std::move(*bytes);
}

// Runs `kov-objdump SUBCOMMAND TARGET GP` with its standard output going to
// `output`; a failure is named after the tool and the subcommand.
[[nodiscard]] std::expected<void, ElfError> dump_container(const std::filesystem::path& kov_objdump,
                                                           const std::string& subcommand,
                                                           const std::string& target,
                                                           const std::filesystem::path& gp,
                                                           const std::filesystem::path& output) {
  OutputFile file = ZEL_TRY(OutputFile::create(output));
  Command dump(kov_objdump);
  dump.arg(subcommand).arg(target).arg(gp.string()).standard_output(std::move(file));
  return run(dump, "kov-objdump " + subcommand);
}

}  // namespace

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  const std::vector<std::uint8_t> bytes = ZEL_TRY(read_object(object));
  return inspect_object(bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{
      .kovc = sdk / "bin" / "kovc",
      .kov_objdump = sdk / "bin" / "kov-objdump",
      .target = "zel21",
  };
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, const std::filesystem::path& output_dir,
    const std::string& name, const std::vector<std::string>& flags) const {
  ZEL_INFO(module, "compiling kernel", {"source", zel_platform::display_field(source.string())},
           {"name", name}, {"target", zel_platform::display_field(target)});

  std::error_code error;
  std::filesystem::create_directories(output_dir, error);
  if (error) {
    return std::unexpected(ElfError(zel_platform::OsError{error.value()}));
  }

  KernelArtifact artifact{
      .gp = output_dir / (name + ".gp"),
      .object = output_dir / (name + ".o"),
      .metadata = output_dir / (name + ".json"),
  };

  Command compiler(kovc);
  compiler.arg("--target").arg(target).arg("-O2");
  for (const std::string& flag : flags) {
    compiler.arg(flag);
  }
  compiler.arg(source.string()).arg("-o").arg(artifact.gp.string());
  ZEL_TRY(run(compiler, "kovc"));

  ZEL_TRY(dump_container(kov_objdump, "extract", target, artifact.gp, artifact.object));
  ZEL_TRY(dump_container(kov_objdump, "metadata", target, artifact.gp, artifact.metadata));

  ZEL_TRY(artifact.inspect());
  ZEL_INFO(module, "kernel artifact created",
           {"object", zel_platform::display_field(artifact.object.string())},
           {"metadata", zel_platform::display_field(artifact.metadata.string())});
  return artifact;
}

}  // namespace zel_elf
