// kovc: the SDK stand-in's kernel compiler.
//   kovc --target zel21 -O2 [-DNAME ...] SOURCE -o OUT.gp
// Preprocesses SOURCE, assembles it and writes a .gp container holding the ELF32
// object and its metadata. Errors: "file:line: message" on standard error, exit 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_sim/assembler.hpp"

namespace {

// Prints the message as given: file:line errors have no prefix, and messages about the command
// line carry "kovc: " themselves.
int fail(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string target;
  std::string source;
  std::string output;
  std::vector<std::string> cpp_arguments;
  std::vector<std::string> defines;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns the text after the flag when it is attached, as in -DNAME; otherwise it consumes the
    // next argument by advancing i, and gives none at the end of the list.
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (arg.size() > flag.size()) {
        return arg.substr(flag.size());
      }
      if (i + 1 < args.size()) {
        return args[++i];
      }
      return std::nullopt;
    };
    if (arg == "--target" || arg.starts_with("--target=")) {
      // The attached form skips the nine characters of "--target="; an empty value is caught below
      // as a missing target.
      auto v = arg == "--target" ? value("--target") : std::optional(arg.substr(9));
      if (!v) {
        return fail("kovc: --target needs a value");
      }
      target = *v;
    } else if (arg.starts_with("-O")) {
      // Optimisation levels do not change what the assembler writes.
    } else if (arg.starts_with("-D") || arg.starts_with("-U") || arg.starts_with("-I")) {
      // The first two characters name the flag: "-DZEL_TEST_FLAG" gives "-D" and the value
      // "ZEL_TEST_FLAG".
      const std::string flag = arg.substr(0, 2);
      auto v = value(flag);
      if (!v || v->empty()) {
        return fail(fmt::format("kovc: {} needs a value", flag));
      }
      // Passed to the preprocessor in attached form however it was given; only -D values are also
      // kept for the metadata, in command-line order.
      cpp_arguments.push_back(flag + *v);
      if (flag == "-D") {
        defines.push_back(*v);
      }
    } else if (arg == "-o") {
      auto v = value("-o");
      if (!v) {
        return fail("kovc: -o needs a file name");
      }
      output = *v;
    } else if (arg.starts_with("-")) {
      return fail(fmt::format("kovc: unknown option {}", arg));
    } else if (source.empty()) {
      source = arg;
    } else {
      return fail(fmt::format("kovc: more than one source: {} and {}", source, arg));
    }
  }
  // The target is checked after all arguments are parsed, so a wrong target is reported before a
  // missing source or output.
  if (target != "zel21") {
    return fail(target.empty() ? std::string("kovc: missing --target zel21")
                               : fmt::format("kovc: unsupported target {}", target));
  }
  if (source.empty() || output.empty()) {
    return fail("usage: kovc --target zel21 -O2 [-DNAME ...] SOURCE -o OUT.gp");
  }
  {
    std::ifstream probe(source);
    if (!probe) {
      return fail(fmt::format("{}:1: cannot read source: {}", source, std::strerror(errno)));
    }
  }
  auto text = zel_sim::as::preprocess(source, cpp_arguments);
  if (!text) {
    return fail(fmt::format("{}:1: {}", source, text.error()));
  }
  auto object = zel_sim::as::assemble(*text, source);
  if (!object) {
    // Assembler errors carry their own file and line, which may be an included file, so they print
    // unchanged.
    return fail(object.error().display());
  }
  // Only the file name, without its directory, is recorded in the object.
  object->source = std::filesystem::path(source).filename().string();
  auto elf = zel_sim::as::write_elf(*object);
  if (!elf) {
    return fail(fmt::format("{}:1: {}", source, elf.error()));
  }
  const std::string metadata = zel_sim::as::metadata_json(*object, target, defines);
  const auto gp = zel_sim::as::pack_gp(*elf, metadata);
  if (!gp) {
    return fail(fmt::format("{}:1: {}", source, gp.error()));
  }
  // The output is opened only after every step succeeds, so a failed compile leaves no file.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail(fmt::format("kovc: cannot write {}: {}", output, std::strerror(errno)));
  }
  out.write(reinterpret_cast<const char*>(gp->data()), static_cast<std::streamsize>(gp->size()));
  out.close();
  // Checked after close, so an error raised while flushing the data is also caught.
  if (!out) {
    return fail(fmt::format("kovc: cannot write {}", output));
  }
  return 0;
}
