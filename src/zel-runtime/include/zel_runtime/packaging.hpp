#pragma once
// The packaging pipeline: an executable graph and the objects of the static
// tile runtime (and of any kernels) become one complete application for the
// V217 card, with one tile image for every tile.
//
// Runtime symbol contract of the linked objects (linked flat at 0x4C010):
//   routines  zel_stack_static_start (entry), zel_stack_static_worker_barrier,
//             zel_stack_static_complete, zel_stack_static_host_run,
//             zel_stack_static_repeat_call, and with profile code
//             zel_stack_static_sample_cycle, zel_stack_static_sample_cycle_next;
//             "zel_stack_" + operation for every kernel a compute step names
//   labels    setzi words patched per tile: zel_stack_static_program_address,
//             zel_stack_static_worker_sync_context_base,
//             zel_stack_static_worker_base, zel_stack_static_prng_seed_base,
//             zel_stack_static_completion_address, and with profile code
//             zel_stack_static_sample_worker_base,
//             zel_stack_static_sample_next_worker_base

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/error.hpp"
#include "zel_runtime/graph.hpp"
#include "zel_runtime/static_codegen.hpp"

namespace zel_runtime {

inline constexpr std::uint32_t plan_alignment = 8;
inline constexpr std::string_view entry_symbol = "zel_stack_static_start";
inline constexpr std::string_view entry_point_name = "graph";
inline constexpr std::string_view completion_binding_name = "runtime-completion";

/// Packages the graph with the given object files (the static runtime first).
[[nodiscard]] std::expected<zel_package::Application, Error> package_graph(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects);

/// package_graph with optional profile code (one entry per program, or none)
/// and optional pre-lowered programs (lowered from the schedule when absent).
[[nodiscard]] std::expected<zel_package::Application, Error> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const zel_compiler::LoweredTileProgram>> lowered_programs);

struct PackedAddresses {
  std::vector<std::uint32_t> addresses;
  /// The last address plus the last size (not rounded), or the base.
  std::uint32_t end = 0;
};

/// Places blocks of the given sizes one after another from `base`.
[[nodiscard]] std::expected<PackedAddresses, Error> packed_addresses(
    std::uint32_t base, std::span<const std::uint64_t> sizes, std::uint32_t alignment);

}  // namespace zel_runtime
