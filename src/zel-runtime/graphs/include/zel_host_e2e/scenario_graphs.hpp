#pragma once
// Scenario graph builders of the end-to-end host test: hand-made schedules for
// the V217 card with tensor regions placed by the first-fit allocator, optional
// initial tile data, and host bindings whose slices name physical tiles.
//
// Builders return the graph or the allocator's CompileError; conditions the
// test treats as unrecoverable (duplicate tiles, refused relocation, overflow in
// the builders' own arithmetic) stop the program.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/graph.hpp"

namespace zel_host_e2e {

inline constexpr std::uint16_t v217_tile_count = 1472;
/// Fixed address of the device-to-host only scenario's preloaded region.
inline constexpr std::uint32_t d2h_only_address = 0x53000;

/// Home regions that host transfers reach.
inline constexpr zel_compiler::MemoryConstraint host_constraint{
    0x50000, 0x54000, 32, zel_compiler::MemoryPlacement::High};
/// Exchange staging regions.
inline constexpr zel_compiler::MemoryConstraint exchange_constraint{
    0x50000, 0x58000, 32, zel_compiler::MemoryPlacement::High};
/// Compute results.
inline constexpr zel_compiler::MemoryConstraint data_constraint{0x50000 + 2 * 0x8000, 0xE8000, 32,
                                                                zel_compiler::MemoryPlacement::Low};

/// The fixed tile address of the host region from ZEL_HOST_TEST_ADDRESS: none
/// when the variable is absent or not valid UTF-8; every leading "0x" is
/// removed, the rest must be hexadecimal fitting 32 bits, else the program
/// stops with "ZEL_HOST_TEST_ADDRESS must be hexadecimal: " and the reason.
[[nodiscard]] std::optional<std::uint32_t> host_test_address();

/// A region that lives for the whole run.
[[nodiscard]] zel_compiler::Allocation home(zel_compiler::TensorId tensor, std::uint16_t tile,
                                            std::uint32_t address, std::uint32_t size);

/// An add_u32 kernel call reading `input` twice, so it doubles its input.
[[nodiscard]] zel_compiler::KernelCommand add_u32(std::uint16_t tile, zel_compiler::TensorId output,
                                                  zel_compiler::TensorId input, std::string role);

/// A "u8" binding of one slice at file offset 0.
[[nodiscard]] zel_package::Binding binding(std::string name, std::uint32_t physical_tile,
                                           std::uint32_t address, std::uint32_t transfer_bytes);

/// A "u8" binding of `count` consecutive slices of `transfer_bytes` each.
[[nodiscard]] zel_package::Binding repeated_binding(std::string name, std::uint32_t physical_tile,
                                                    std::uint32_t address,
                                                    std::uint32_t transfer_bytes,
                                                    std::uint32_t count);

/// A region placed at a fixed address rather than by the allocator must not be
/// larger than tile memory, so that no payload of a size that can never load is
/// made; the error, like the allocator's, names the size and the tile. Where
/// such a region sits is left to package validation, which refuses a segment
/// outside tile memory.
[[nodiscard]] std::expected<void, zel_compiler::CompileError> fixed_region_fits(
    std::uint16_t tile, std::uint32_t address, std::uint32_t size);

/// The direct host transfer (exchange false) or the exchange relay (true).
[[nodiscard]] std::expected<zel_runtime::ExecutableGraph, zel_compiler::CompileError>
host_exchange_graph(std::uint32_t transfer_bytes, bool exchange, std::uint16_t host_tile,
                    bool remote_d2h, std::uint32_t output_count);

/// The payload preloaded at 0x53000 on the tile and only read by the host.
[[nodiscard]] std::expected<zel_runtime::ExecutableGraph, zel_compiler::CompileError>
d2h_only_graph(std::uint32_t transfer_bytes, std::uint16_t tile,
               std::span<const std::uint8_t> payload);

/// One host region per listed tile, written and read back in one binding.
[[nodiscard]] std::expected<zel_runtime::ExecutableGraph, zel_compiler::CompileError>
multi_tile_host_graph(std::uint32_t transfer_bytes, std::span<const std::uint16_t> tiles);

/// add on logical tile 1471, exchange to logical tile 274, add again.
[[nodiscard]] std::expected<zel_runtime::ExecutableGraph, zel_compiler::CompileError>
host_compute_relay_graph();

/// Moves a phase-free graph's single region, its host binding slices and the
/// initial buffers inside that region to `address`.
void relocate_direct_host_graph(zel_runtime::ExecutableGraph& graph, std::uint32_t address);

}  // namespace zel_host_e2e
