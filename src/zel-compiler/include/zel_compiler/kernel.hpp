#pragma once
// Kernel calls as a schedule names them: which kernel variant runs on which
// tile, with which tensors and scalar arguments. The back end only resolves
// tensor addresses; the variant's fields are carried for the host runtime.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel_compiler/ids.hpp"

namespace zel_compiler {

/// Which variant of a kernel a command runs. Only `operation` is interpreted
/// (by the host runtime, which derives the kernel's entry symbol from it).
struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

/// One kernel call on one tile in a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

}  // namespace zel_compiler
