// Host transfer layout: bindings become page-bounded transfers, inputs beyond
// the exchange window get one shared staging range, and the host page protocol
// with its single "graph" call is assembled.

#include "zel_runtime/host_layout.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zel_exchange/host_packet.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_runtime {

using zel_platform::checked_add;
using zel_platform::checked_mul;

// Every value other than ToTile prints as ToHost.
std::string_view debug_text(HostDirection direction) {
  return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

namespace {

// Rounds up to a power-of-two alignment, reporting a 32-bit overflow.
std::optional<std::uint32_t> checked_align(std::uint32_t value, std::uint32_t alignment) {
  // The mask only works when alignment is a power of two. For example, 0x1005 with alignment 8
  // becomes 0x100C, which masks to 0x1008. A sum past 32 bits yields nullopt.
  const auto sum = checked_add(value, alignment - 1);
  if (!sum) {
    return std::nullopt;
  }
  return *sum & ~(alignment - 1);
}

// Whether an input's tile range lies beyond the exchange window.
bool lands_outside_window(const StaticHostTransfer& input) {
  // An end that overflows 32 bits counts as outside the window. An end exactly at
  // host_to_tile_limit still counts as inside.
  const auto end = checked_add(input.tile_address, input.bytes);
  return !end || *end > host_to_tile_limit;
}

}  // namespace

// Inputs are placed before outputs, from one shared host cursor, so outputs follow the inputs in
// host space. Each direction's file offsets start again at zero. The calls collected per transfer
// are later merged into the single graph call.
std::expected<StaticHostLayout, Error> build_static_host_layout(const ExecutableGraph& graph) {
  StaticHostLayout layout;
  // With no host bindings the layout is returned empty: no transfers, no pages and no calls.
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    return layout;
  }

  std::uint32_t host_cursor = first_host_offset;
  std::uint64_t input_file_cursor = 0;
  std::uint64_t output_file_cursor = 0;
  std::vector<zel_package::HostCall> calls;
  // This must run before the outputs call, which continues from the host_cursor it leaves.
  ZEL_TRY(append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor,
                               input_file_cursor, layout.inputs, calls));
  ZEL_TRY(append_host_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor,
                               output_file_cursor, layout.outputs, calls));

  // One staging range, at the same address on every tile, serves every input
  // that lands beyond the exchange window.
  std::uint32_t staging_bytes = 0;
  // staging_bytes ends as the size of the largest outside-window input, so the single range fits
  // each of them. The set collects every tile that needs that same address free.
  std::set<std::uint16_t> staging_tiles;
  for (const auto& input : layout.inputs) {
    if (lands_outside_window(input)) {
      staging_bytes = std::max(staging_bytes, input.bytes);
      staging_tiles.insert(input.physical_tile);
    }
  }
  std::optional<std::uint32_t> staging_address;
  // Every transfer carries at least one byte, so staging_bytes is nonzero whenever some input
  // lands outside the window. In that case the missing-allocation failure below cannot be reached.
  if (staging_bytes != 0) {
    staging_address =
        ZEL_TRY(allocate_low_runtime_range(graph.schedule, staging_bytes, staging_tiles, {}));
  }

  // Inputs are planned here, after any staging redirect, so the planner checks the address the
  // transfer will really use. Outputs were already planned when they were created.
  for (auto& input : layout.inputs) {
    if (lands_outside_window(input)) {
      if (!staging_address) {
        return fail("missing host staging allocation");
      }
      // The transfer now lands in staging. copy_destination keeps the original tile address, and
      // the target tile's descriptor row later copies the data there.
      input.copy_destination = input.tile_address;
      input.tile_address = *staging_address;
    }
    // The planner checks the piece can be encoded; its chunks are not kept.
    ZEL_TRY(zel_exchange::plan_host_to_tile(input.physical_tile, input.tile_address,
                                            input.host_offset, input.bytes));
  }

  // The per-transfer calls are folded into one call named graph, which keeps inputs and outputs in
  // transfer order. The per-transfer names and phase counts go away with the cleared vector.
  zel_package::HostCall graph_call;
  graph_call.name = "graph";
  graph_call.command = host_call_command;
  for (auto& call : calls) {
    std::move(call.inputs.begin(), call.inputs.end(), std::back_inserter(graph_call.inputs));
    std::move(call.outputs.begin(), call.outputs.end(), std::back_inserter(graph_call.outputs));
  }
  calls.clear();

  // The phase count follows the transfer count: 3 inputs and 2 outputs give 5 transfers and 9
  // phases.
  const auto transfer_count =
      ZEL_TRY(narrow<std::uint32_t>(layout.inputs.size() + layout.outputs.size()));
  graph_call.phases = ZEL_TRY(host_transfer_phase_count(transfer_count));

  // Computed in 64 bits: the page count of any 32-bit host cursor fits.
  const std::uint64_t used = std::max<std::uint64_t>(host_cursor, host_page_size);
  const auto data_page_count =
      ZEL_TRY(narrow<std::uint32_t>((used + host_page_size - 1) / host_page_size));
  const std::uint32_t command_page = data_page_count;

  // Every page, the command page included, has host_page_size bytes. The command page is attached
  // first, then the data pages in ascending order.
  auto& protocol = layout.protocol;
  protocol.startup_mark = host_startup_mark;
  protocol.command_page = command_page;
  protocol.command_offset = host_command_offset;
  protocol.pages.reserve(std::size_t{command_page} + 1);
  for (std::uint32_t index = 0; index <= command_page; ++index) {
    protocol.pages.push_back(zel_package::HostPage{index, host_page_size});
  }
  protocol.attach_order.reserve(std::size_t{command_page} + 1);
  protocol.attach_order.push_back(command_page);
  for (std::uint32_t index = 0; index < command_page; ++index) {
    protocol.attach_order.push_back(index);
  }
  protocol.calls.push_back(std::move(graph_call));
  return layout;
}

// Each binding starts at host_cursor rounded up to host_binding_alignment. Its slices keep their
// file offsets relative to that base in host space, and relative to file_cursor in the file. Each
// slice is split at host page boundaries into transfers, and each transfer gets its own call.
// Afterwards both cursors advance by the binding's size: the host cursor from the aligned base,
// the file cursor with no alignment.
std::expected<void, Error> append_host_bindings(std::span<const zel_package::Binding> bindings,
                                                HostDirection direction, std::uint32_t& host_cursor,
                                                std::uint64_t& file_cursor,
                                                std::vector<StaticHostTransfer>& transfers,
                                                std::vector<zel_package::HostCall>& calls) {
  for (const auto& binding : bindings) {
    const auto binding_base = checked_align(host_cursor, host_binding_alignment);
    if (!binding_base) {
      return fail("host binding offset overflow");
    }
    const std::uint64_t binding_file_base = file_cursor;

    for (const auto& slice : binding.slices) {
      // A slice file offset that needs more than 32 bits fails here rather than wrapping.
      const auto slice_offset = ZEL_TRY(narrow<std::uint32_t>(slice.file_offset));
      auto host_offset = checked_add(*binding_base, slice_offset);
      if (!host_offset) {
        return fail("host binding offset overflow");
      }
      std::uint32_t tile_address = slice.tile_address;
      auto file_offset = checked_add(binding_file_base, slice.file_offset);
      if (!file_offset) {
        return fail("host transfer file range overflow");
      }
      std::uint32_t remaining = ZEL_TRY(narrow<std::uint32_t>(slice.size));

      while (remaining != 0) {
        // This is the number of bytes left in the current host page. With page size P and
        // host_offset P − 16, a 40-byte slice becomes a 16-byte transfer followed by a 24-byte
        // transfer that starts on the next page.
        const std::uint32_t page_bytes = host_page_size - (*host_offset % host_page_size);
        const std::uint32_t bytes = std::min(remaining, page_bytes);
        const auto physical_tile = ZEL_TRY(narrow<std::uint16_t>(slice.tile));
        const StaticHostTransfer transfer{direction,    physical_tile, tile_address,
                                          *host_offset, bytes,         std::nullopt};
        // Only outputs are planned here, because an input's tile address may still move to
        // staging.
        if (direction == HostDirection::ToHost) {
          ZEL_TRY(
              zel_exchange::plan_tile_to_host(physical_tile, tile_address, *host_offset, bytes));
        }
        // A transfer never crosses a page, so piece always receives exactly one HostSlice.
        std::vector<zel_package::HostSlice> piece;
        ZEL_TRY(append_host_slices(piece, *host_offset, *file_offset, bytes));

        const std::size_t index = transfers.size();
        transfers.push_back(transfer);
        zel_package::HostCall call;
        call.command = host_call_command;
        call.phases = 0;
        if (direction == HostDirection::ToTile) {
          call.name = fmt::format("host-input-{}", index);
          call.inputs = std::move(piece);
        } else {
          call.name = fmt::format("host-output-{}", index);
          call.outputs = std::move(piece);
        }
        calls.push_back(std::move(call));

        host_offset = checked_add(*host_offset, bytes);
        if (!host_offset) {
          return fail("host transfer offset overflow");
        }
        const auto next_tile_address = checked_add(tile_address, bytes);
        if (!next_tile_address) {
          return fail("host transfer tile range overflow");
        }
        tile_address = *next_tile_address;
        file_offset = checked_add(*file_offset, std::uint64_t{bytes});
        if (!file_offset) {
          return fail("host transfer file range overflow");
        }
        remaining -= bytes;
      }
    }

    // A binding's size is its furthest slice end, not the sum of its slice sizes. A binding with
    // no slices still moves host_cursor to its aligned base.
    const std::uint64_t size = ZEL_TRY(binding_size(binding));
    host_cursor = ZEL_TRY(narrow<std::uint32_t>(std::uint64_t{*binding_base} + size));
    const auto next_file_cursor = checked_add(file_cursor, size);
    if (!next_file_cursor) {
      return fail("host binding file range overflow");
    }
    file_cursor = *next_file_cursor;
  }
  return {};
}

// Splits a host range at page boundaries into entries of page, in-page offset, file offset and
// count. With page size P, host_offset 3P − 8 and size 20 give page 2 at offset P − 8 with count
// 8, then page 3 at offset 0 with count 12. The file offset advances by the same counts. A zero
// size appends nothing.
std::expected<void, Error> append_host_slices(std::vector<zel_package::HostSlice>& slices,
                                              std::uint32_t host_offset, std::uint64_t file_offset,
                                              std::uint64_t size) {
  while (size != 0) {
    const std::uint32_t page = host_offset / host_page_size;
    const std::uint32_t page_offset = host_offset % host_page_size;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, host_page_size - page_offset));
    slices.push_back(zel_package::HostSlice{page, page_offset, file_offset, count});
    const auto next_host_offset = checked_add(host_offset, count);
    if (!next_host_offset) {
      return fail("host page offset overflow");
    }
    host_offset = *next_host_offset;
    const auto next_file_offset = checked_add(file_offset, std::uint64_t{count});
    if (!next_file_offset) {
      return fail("host file offset overflow");
    }
    file_offset = *next_file_offset;
    size -= count;
  }
  return {};
}

// Slices at file offsets 0 (16 bytes) and 32 (8 bytes) give a size of 40. Gaps count toward the
// size, overlaps do not add to it, and a binding with no slices gives 0.
std::expected<std::uint64_t, Error> binding_size(const zel_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    const auto end = checked_add(slice.file_offset, slice.size);
    if (!end) {
      return fail("host binding size overflow");
    }
    size = std::max(size, *end);
  }
  return size;
}

// The count is two phases per transfer, minus one: 4 transfers give 7. Counts of 2^31 and above
// overflow and fail.
std::expected<std::uint32_t, Error> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) {
    return 0U;
  }
  const auto doubled = checked_mul(transfers, std::uint32_t{2});
  if (!doubled) {
    return fail("host phase count overflow");
  }
  return *doubled - 1;
}

// This is a first-fit search. Candidates start at first_staging_candidate and step by
// staging_candidate_step. The first range [candidate, candidate + size) that ends within
// host_to_tile_limit and meets no blocking range is returned. Once candidates reach the limit, the
// search fails.
std::expected<std::uint32_t, Error> allocate_low_runtime_range(
    const zel_compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> reserved) {
  const auto topology = zel_exchange::Topology::v217();

  // The ranges that can block a candidate: Home regions on the named tiles.
  // An allocation whose tile has no physical tile blocks every candidate.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocking(reserved.begin(), reserved.end());
  // When this flag is set, no candidate is ever clear, so the search runs out at the limit and
  // fails.
  bool never_clear = false;
  for (const auto& allocation : schedule.allocations) {
    const auto physical = topology.physical(allocation.tile);
    if (!physical) {
      never_clear = true;
      continue;
    }
    // Only Home allocations on the given physical tiles block a candidate; other kinds and other
    // tiles are ignored.
    if (!physical_tiles.contains(*physical) || !allocation.kind.is_home()) {
      continue;
    }
    // An end past 32 bits is clamped to the largest value, so the range still blocks everything
    // above its start.
    const auto end = checked_add(allocation.address, allocation.size)
                         .value_or(std::numeric_limits<std::uint32_t>::max());
    blocking.emplace_back(allocation.address, end);
  }

  std::uint32_t candidate = first_staging_candidate;
  while (true) {
    if (candidate >= host_to_tile_limit) {
      return fail("no exchange-window range is available for host runtime data");
    }
    const auto end = checked_add(candidate, size);
    if (!end) {
      return fail("low runtime allocation overflow");
    }
    // The overlap test is half-open, so a blocking range that ends exactly at candidate does not
    // block it.
    const bool clear = !never_clear && *end <= host_to_tile_limit &&
                       std::none_of(blocking.begin(), blocking.end(), [&](const auto& range) {
                         return range.first < *end && candidate < range.second;
                       });
    if (clear) {
      return candidate;
    }
    const auto next = checked_add(candidate, staging_candidate_step);
    if (!next) {
      return fail("low runtime allocation overflow");
    }
    candidate = *next;
  }
}

// Returns the prefix of input up to the furthest file end among the call's input slices. A call
// with no inputs yields an empty span, and an input shorter than that extent fails.
std::expected<std::span<const std::uint8_t>, Error> call_input(
    const zel_package::HostCall& call, std::span<const std::uint8_t> input) {
  std::uint64_t extent = 0;
  for (const auto& slice : call.inputs) {
    const auto end = checked_add(slice.file_offset, slice.size);
    if (!end) {
      return fail("host call input range overflow");
    }
    extent = std::max(extent, *end);
  }
  const auto size = ZEL_TRY(narrow<std::size_t>(extent));
  if (input.size() < size) {
    return fail("host input is shorter than generated call range");
  }
  return input.first(size);
}

}  // namespace zel_runtime
