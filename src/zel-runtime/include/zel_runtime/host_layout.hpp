#pragma once
// Host transfer layout and the host page protocol.
//
// The graph's host input and output bindings become two lists of page-bounded
// host transfers (every transfer moves one piece of a binding slice between one
// tile range and one host range inside one 4096-byte host page) and the
// application's host page protocol with its single "graph" call. Inputs whose
// tile range lies beyond the exchange window are staged: they land in one
// staging range inside the window and the device runtime copies them on.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/error.hpp"
#include "zel_runtime/graph.hpp"

namespace zel_runtime {

/// Host offset handed to the first binding (the host cursor at start).
inline constexpr std::uint32_t first_host_offset = 64;
/// Alignment of each binding's base in host space.
inline constexpr std::uint32_t host_binding_alignment = 64;
inline constexpr std::uint32_t host_page_size = 4096;
/// End of the exchange window: host-to-tile packets land below it.
inline constexpr std::uint32_t host_to_tile_limit = 0x54000;
inline constexpr std::uint32_t first_staging_candidate = 0x50180;
inline constexpr std::uint32_t staging_candidate_step = 32;
inline constexpr std::uint32_t host_startup_mark = 23;
/// The command word every host call writes, and its offset in the command page.
inline constexpr std::uint32_t host_call_command = 0;
inline constexpr std::uint64_t host_command_offset = 0;

enum class HostDirection : std::uint8_t {
  ToTile = 0,  ///< host input: host to tile
  ToHost = 1,  ///< host output: tile to host
};

/// "ToTile" or "ToHost".
[[nodiscard]] std::string_view debug_text(HostDirection direction);

/// One page-bounded piece of a host binding slice.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;
  /// Tile byte address of the piece; for a staged input, the staging range.
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  /// 1 to 4096, never crossing a host page boundary.
  std::uint32_t bytes = 0;
  /// Staged inputs only: where the bytes belong on the tile.
  std::optional<std::uint32_t> copy_destination;

  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> inputs;   ///< all ToTile
  std::vector<StaticHostTransfer> outputs;  ///< all ToHost
  zel_package::HostExchange protocol;
};

/// Lays out the graph's host bindings: transfers, staging and the protocol.
[[nodiscard]] std::expected<StaticHostLayout, Error> build_static_host_layout(
    const ExecutableGraph& graph);

/// Splits the bindings of one direction into page-bounded transfers, advancing
/// both cursors, and appends one per-piece call for each transfer.
[[nodiscard]] std::expected<void, Error> append_host_bindings(
    std::span<const zel_package::Binding> bindings, HostDirection direction,
    std::uint32_t& host_cursor, std::uint64_t& file_cursor,
    std::vector<StaticHostTransfer>& transfers, std::vector<zel_package::HostCall>& calls);

/// Appends the page-bounded host slices of a host range.
[[nodiscard]] std::expected<void, Error> append_host_slices(
    std::vector<zel_package::HostSlice>& slices, std::uint32_t host_offset,
    std::uint64_t file_offset, std::uint64_t size);

/// The extent of a binding in its byte image: the largest file_offset + size.
[[nodiscard]] std::expected<std::uint64_t, Error> binding_size(const zel_package::Binding& binding);

/// Host phases of a call with this many transfers: 0, or 2 × transfers − 1.
[[nodiscard]] std::expected<std::uint32_t, Error> host_transfer_phase_count(
    std::uint32_t transfers);

/// A free range of `size` bytes in the exchange window, clear of the Home
/// allocations on the given physical tiles and of the reserved ranges.
[[nodiscard]] std::expected<std::uint32_t, Error> allocate_low_runtime_range(
    const zel_compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> reserved);

/// The prefix of the caller's input bytes that the call reads.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> call_input(
    const zel_package::HostCall& call, std::span<const std::uint8_t> input);

}  // namespace zel_runtime
