#pragma once
// The kernel toolchain: where the SDK's compiler and object dumper live, and the
// compile of one device source into a relocatable tile object.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zel_elf/error.hpp"
#include "zel_elf/object.hpp"

namespace zel_elf {

/// The three files of one compile, all in the output directory.
struct KernelArtifact {
  /// The compiler's output ("{name}.gp").
  std::filesystem::path gp;
  /// The relocatable ELF32 object extracted from it ("{name}.o").
  std::filesystem::path object;
  /// The dumper's metadata ("{name}.json"); written, never read.
  std::filesystem::path metadata;

  /// Reads the object file and checks it with `inspect_object`.
  [[nodiscard]] std::expected<ObjectSummary, ElfError> inspect() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

struct Toolchain {
  /// `{sdk}/bin/kovc`.
  std::filesystem::path kovc;
  /// `{sdk}/bin/kov-objdump`.
  std::filesystem::path kov_objdump;
  /// Always "zel21".
  std::string target;

  /// The toolchain of an SDK root. Touches no file; a missing tool shows only
  /// when it is run.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  /// Compiles `source` into `{output_dir}/{name}.gp`, extracts the object and
  /// metadata from it and checks the object. `flags` go to the compiler one
  /// argument each, between "-O2" and the source path.
  [[nodiscard]] std::expected<KernelArtifact, ElfError> compile(
      const std::filesystem::path& source, const std::filesystem::path& output_dir,
      const std::string& name, const std::vector<std::string>& flags) const;
};

}  // namespace zel_elf
