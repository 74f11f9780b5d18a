// The SDK stand-in's assembler: preprocessed assembler text in, an in-memory
// relocatable object out. docs/sim-isa.md describes the language.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_sim::as {

// A failure tied to a source position; shown as "file:line: message".
struct Diagnostic {
  std::string file;
  std::uint32_t line = 0;
  std::string message;

  [[nodiscard]] std::string display() const;
};

enum class SectionKind : std::uint8_t { code, data, rodata, bss };

enum class Binding : std::uint8_t { local, global, weak };

enum class SymbolType : std::uint8_t { notype, object, function };

// One relocation record of a section: a RELA entry against either a symbol of the
// object (by name) or the section symbol of one of its sections.
struct Relocation {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::optional<std::string> symbol;          // named target
  std::optional<std::size_t> target_section;  // section-symbol target
  std::int64_t addend = 0;
};

struct Section {
  std::string name;
  SectionKind kind = SectionKind::code;
  std::vector<std::uint8_t> bytes;  // empty for bss
  std::uint32_t size = 0;
  std::uint32_t alignment = 4;
  std::vector<Relocation> relocations;
};

struct Symbol {
  std::string name;
  Binding binding = Binding::local;
  SymbolType type = SymbolType::notype;
  std::optional<std::size_t> section;  // none: undefined or absolute
  bool absolute = false;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
};

struct Object {
  std::string source;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // locals, then globals/weaks, then undefined
};

// Assembles preprocessed text. `file` names the source for diagnostics until the
// text's own line markers (`# N "file"`) say otherwise.
[[nodiscard]] std::expected<Object, Diagnostic> assemble(std::string_view text,
                                                         std::string_view file);

// Runs the C preprocessor (`cpp`, found on PATH) on a source file with the given
// `-D`/`-I` arguments and returns its output. The preprocessor prints its own
// diagnostics; the error text then says that it failed.
[[nodiscard]] std::expected<std::string, std::string> preprocess(
    const std::string& source, const std::vector<std::string>& arguments);

// Writes the object as an ELF32 relocatable file (little-endian, machine 0xF8).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> write_elf(const Object& object);

// The metadata document stored in a .gp container.
[[nodiscard]] std::string metadata_json(const Object& object, std::string_view target,
                                        const std::vector<std::string>& defines);

// The .gp container: object and metadata behind a small header. Either part
// beyond 4 GiB cannot be described by the header and is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> pack_gp(
    const std::vector<std::uint8_t>& object, std::string_view metadata);

struct GpContents {
  std::vector<std::uint8_t> object;
  std::string metadata;
};

[[nodiscard]] std::expected<GpContents, std::string> unpack_gp(
    const std::vector<std::uint8_t>& bytes);

// Lays an object out from `base` as one executable image (every section in order,
// aligned) and resolves its relocations; used for the bootloader, which must not
// reference anything undefined.
struct LinkedProgram {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> symbols;  // named symbols with their addresses
};

[[nodiscard]] std::expected<LinkedProgram, std::string> link_executable(
    const Object& object, std::uint32_t base, std::string_view entry_symbol);

// Writes an ELF32 executable with one PT_LOAD segment holding the program.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> write_executable(
    const LinkedProgram& program);

}  // namespace zel_sim::as
