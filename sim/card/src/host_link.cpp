// The host link: what a tile sends while its incoming mux names its host
// connection. The link parses the words into request bitmaps and packets,
// checks every header against the sending tile, the attached host pages and the
// tile's special registers, and moves the bytes. A target's packets wait until a
// request bitmap from its request tile covers it in the same host phase.

#include <algorithm>

#include "model.hpp"
#include "zel_platform/events.hpp"

namespace zel_sim_card {
namespace {

namespace isa = zel_sim::isa;

constexpr std::uint32_t bitmap_positions = 2 * 23;  // two lanes in each of the 23 rows

std::uint32_t request_tile(std::uint32_t tile) { return tile & 0x3D; }

// A bitmap position names a target from its request tile (at most 0x3D), so
// every target it can name is a tile of the card.
static_assert((bitmap_positions / 2 - 1) * 64 + 0x3D + 2 < tile_count);

bool route_matches(std::uint16_t tile, std::uint32_t word0, std::uint32_t word1) {
  return ((word0 >> 16) & 0x3FF) == (tile >> 1u) && ((word0 >> 15) & 1) == (tile & 1u) &&
         (word1 >> 31) == (tile & 1u);
}

struct PacketShape {
  bool long_packet;
  std::uint32_t bytes;
  std::uint64_t host_offset;
};

/// Size class, length and host offset of a data header's word 1; nullopt when
/// the length field is empty.
std::optional<PacketShape> packet_shape(std::uint32_t word0, std::uint32_t word1) {
  const bool long_packet = (word0 & 0x20000000) != 0;
  const std::uint32_t units = word1 & 0xF;
  const std::uint64_t field = (word1 >> 4) & 0x7FFFFFF;
  if (!long_packet && units == 0) {
    return std::nullopt;
  }
  const std::uint32_t bytes = long_packet ? (units == 0 ? 16 : units) * 64 : units * 4;
  return PacketShape{long_packet, bytes, field << (long_packet ? 6 : 2)};
}

/// Where a host-to-tile header puts its bytes: a 32-byte slot of the exchange
/// window named by bits 8:0.
std::uint32_t host_to_tile_destination(std::uint32_t word0) {
  return exchange_window_begin + (word0 & 0x1FF) * 32;
}

}  // namespace

void CardState::host_link_violation(std::uint16_t tile, const char* what) {
  ZEL_DEBUG(event_target, "host link refused packet", {"tile", tile}, {"check", what});
  raise_exception(tile, 0, isa::exception_exchange_error);
}

void CardState::host_phase_boundary() {
  for (const std::uint16_t t : covered_list_) {
    covered_[t] = 0;
  }
  covered_list_.clear();
}

void CardState::host_send(std::uint16_t t, std::uint32_t address, std::uint32_t count) {
  Tile& tile = tiles_[t];
  if (tile.incoming_mux != host_mux_begin + request_tile(t)) {
    host_link_violation(t, "host mux of another tile");
    return;
  }
  if (!exchange_buffers_operational()) {
    host_link_violation(t, "exchange buffers not restored");
    return;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    tile.link.buffer.push_back(tile.memory.read(address + 4 * k));
  }
  parse_host_words(t);
}

void CardState::parse_host_words(std::uint16_t t) {
  Tile& tile = tiles_[t];
  HostLinkState& link = tile.link;
  std::size_t used = 0;
  while (tile.contexts[0].state != state::halted && link.buffer.size() - used >= 2) {
    const std::uint32_t word0 = link.buffer[used];
    const std::uint32_t word1 = link.buffer[used + 1];
    if ((word0 & 0x80000000) == 0) {
      // A request bitmap: two positions per row, one per lane.
      used += 2;
      if (request_tile(t) != t || (word0 & 0xFF000000) != 0 ||
          (word1 >> (bitmap_positions - 24)) != 0) {
        host_link_violation(t, "request bitmap");
        break;
      }
      for (std::uint32_t p = 0; p < bitmap_positions; ++p) {
        const bool set = p < 24 ? ((word0 >> p) & 1) != 0 : ((word1 >> (p - 24)) & 1) != 0;
        if (!set) {
          continue;
        }
        const std::uint32_t target = (p / 2) * 64 + t + (p % 2) * 2;
        if (covered_[target] == 0) {
          covered_[target] = 1;
          covered_list_.push_back(static_cast<std::uint16_t>(target));
        }
        // Packets that waited for this bitmap go now.
        Tile& target_tile = tiles_[target];
        if (!target_tile.link.pending.empty()) {
          std::vector<PendingPacket> pending;
          pending.swap(target_tile.link.pending);
          for (const PendingPacket& packet : pending) {
            deliver(static_cast<std::uint16_t>(target), packet);
          }
          if (target_tile.contexts[0].wait == Wait::HostLink) {
            target_tile.contexts[0].wait = Wait::None;
            make_runnable(static_cast<std::uint16_t>(target));
          }
        }
      }
      continue;
    }
    PendingPacket packet{word0, word1, {}};
    if ((word0 & 0x40000000) == 0) {
      // Tile-to-host: the header is followed by its payload.
      const std::optional<PacketShape> shape = packet_shape(word0, word1);
      if (!shape) {
        used += 2;
        host_link_violation(t, "tile-to-host length");
        break;
      }
      const std::size_t needed = 2 + shape->bytes / 4;
      if (link.buffer.size() - used < needed) {
        break;
      }
      packet.payload.assign(link.buffer.begin() + static_cast<std::ptrdiff_t>(used + 2),
                            link.buffer.begin() + static_cast<std::ptrdiff_t>(used + needed));
      used += needed;
    } else {
      used += 2;
    }
    if (!host_packet(t, packet, covered_[t] != 0)) {
      break;
    }
  }
  link.buffer.erase(link.buffer.begin(), link.buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

bool CardState::host_packet(std::uint16_t t, const PendingPacket& packet, bool covered) {
  Tile& tile = tiles_[t];
  HostLinkState& link = tile.link;
  const std::uint32_t word0 = packet.word0;
  const std::uint32_t word1 = packet.word1;
  if (!route_matches(t, word0, word1)) {
    host_link_violation(t, "route");
    return false;
  }
  const bool to_tile = (word0 & 0x40000000) != 0;
  if (to_tile) {
    // Fixed bits: 31, 30, 9 set; 28 and 14:10 clear; 27 and 26 equal.
    const bool last = (word0 & 0x0C000000) == 0x0C000000;
    if ((word0 & 0xD0007C00) != 0xC0000000 || (word0 & 0x200) == 0 ||
        (!last && (word0 & 0x0C000000) != 0)) {
      host_link_violation(t, "host-to-tile header");
      return false;
    }
    if ((word1 & 0x7FFFFFFF) == 0 && (word0 & 0x20000000) == 0) {
      // The zero-byte read packet that closes a tile-to-host program.
      if (!last) {
        host_link_violation(t, "zero-byte read packet");
        return false;
      }
      link.closed = true;
      return true;
    }
    const std::optional<PacketShape> shape = packet_shape(word0, word1);
    const std::uint32_t destination = host_to_tile_destination(word0);
    if (!shape || link.to_tile_last || destination + shape->bytes > host_window_end ||
        !host_range(shape->host_offset, shape->bytes)) {
      host_link_violation(
          t, !shape || link.to_tile_last ? "host-to-tile sequence" : "host-to-tile range");
      return false;
    }
    link.to_tile_last = last;
    link.to_tile_words += shape->bytes / 4;
  } else {
    if ((word0 & ~0x23FF8000u) != 0x80000000) {
      host_link_violation(t, "tile-to-host header");
      return false;
    }
    const std::optional<PacketShape> shape = packet_shape(word0, word1);
    if (!shape || !host_range(shape->host_offset, shape->bytes)) {
      host_link_violation(t, "tile-to-host range");
      return false;
    }
    if (tile.host_words != 1) {
      host_link_violation(t, "tile-to-host word count register");
      return false;
    }
    link.to_host_any = true;
  }
  if (covered) {
    deliver(t, packet);
  } else {
    link.pending.push_back(packet);
  }
  return true;
}

void CardState::deliver(std::uint16_t t, const PendingPacket& packet) {
  Tile& tile = tiles_[t];
  const std::optional<PacketShape> shape = packet_shape(packet.word0, packet.word1);
  if (!shape) {
    return;  // host_packet took only packets that have one
  }
  // The corrupt-host-word fault inverts the first data word the link moves.
  auto take_corruption = [this] {
    const bool corrupt = options_.faults.corrupt_host_word && !corrupted_word_done_;
    corrupted_word_done_ = corrupted_word_done_ || corrupt;
    return corrupt;
  };
  const std::optional<HostBufferView> host = host_range(shape->host_offset, shape->bytes);
  if (!host) {
    host_link_violation(t, "host page detached");
    return;
  }
  const bool to_tile = (packet.word0 & 0x40000000) != 0;
  std::uint64_t latency = 0;
  if (to_tile) {
    // The bytes are taken from the host page now and land later.
    InFlightWrite write{0, host_to_tile_destination(packet.word0),
                        std::vector<std::uint8_t>(host->data, host->data + shape->bytes)};
    if (take_corruption()) {
      for (std::size_t i = 0; i < 4; ++i) {
        write.bytes[i] = static_cast<std::uint8_t>(~write.bytes[i]);
      }
    }
    latency = latency_rng_.between_inclusive(host_latency_min, host_latency_max);
    write.due = tile.cycles + latency;
    if (!tile.in_flight_listed) {
      tile.in_flight_listed = true;
      in_flight_tiles_.push_back(t);
    }
    if (tile.in_flight.empty()) {
      tile.next_landing = write.due;
    } else {
      write.due = std::max(write.due, tile.in_flight.back().due);
    }
    tile.in_flight.push_back(std::move(write));
    stats_.host_to_tile_bytes += shape->bytes;
  } else {
    std::memcpy(host->data, packet.payload.data(), shape->bytes);
    if (take_corruption()) {
      for (std::size_t i = 0; i < 4; ++i) {
        host->data[i] = static_cast<std::uint8_t>(~host->data[i]);
      }
    }
    stats_.tile_to_host_bytes += shape->bytes;
  }
  ZEL_TRACE(event_target, "host link moved bytes", {"tile", t},
            {"direction", to_tile ? "to tile" : "to host"},
            {"host_offset", zel_platform::hex_field(shape->host_offset)}, {"bytes", shape->bytes},
            {"latency", latency});
}

void CardState::land_due(std::uint16_t t) {
  Tile& tile = tiles_[t];
  std::size_t landed = 0;
  while (landed < tile.in_flight.size() && tile.in_flight[landed].due <= tile.cycles) {
    const InFlightWrite& write = tile.in_flight[landed];
    tile.memory.write_bytes(write.address, write.bytes);
    ++landed;
  }
  tile.in_flight.erase(tile.in_flight.begin(),
                       tile.in_flight.begin() + static_cast<std::ptrdiff_t>(landed));
  tile.next_landing = tile.in_flight.empty() ? never : tile.in_flight.front().due;
}

void CardState::land_all() {
  for (const std::uint16_t t : in_flight_tiles_) {
    Tile& tile = tiles_[t];
    for (const InFlightWrite& write : tile.in_flight) {
      tile.memory.write_bytes(write.address, write.bytes);
    }
    tile.in_flight.clear();
    tile.next_landing = never;
    tile.in_flight_listed = false;
  }
  in_flight_tiles_.clear();
}

bool CardState::host_sync(std::uint16_t t, std::uint32_t selector) {
  Tile& tile = tiles_[t];
  HostLinkState& link = tile.link;
  if (!link.pending.empty()) {
    return false;
  }
  if (selector != 0) {
    return true;
  }
  // sync 0 ends a host-transfer program: every packet is complete and the
  // program's headers agree with each other and with register 0xA6.
  // Every data header carries at least one word.
  const bool to_tile_any = link.to_tile_words != 0;
  const char* problem = nullptr;
  if (!link.buffer.empty()) {
    problem = "incomplete packet";
  } else if (to_tile_any && !link.to_tile_last) {
    problem = "last host-to-tile header";
  } else if (to_tile_any && link.to_tile_words != tile.host_words) {
    problem = "host-to-tile word count register";
  } else if (link.to_host_any && !link.closed) {
    problem = "zero-byte read packet";
  }
  link = HostLinkState{};
  if (problem != nullptr) {
    host_link_violation(t, problem);
  }
  return true;
}

bool CardState::fail_uncovered_host_packets() {
  // Only tiles that began to wait since the last call can be waiting; the
  // others were released or failed then. Tile order as in a scan of all.
  std::ranges::sort(host_link_waiters_);
  const auto [duplicates, end] = std::ranges::unique(host_link_waiters_);
  host_link_waiters_.erase(duplicates, end);
  bool any = false;
  for (const std::uint16_t t : host_link_waiters_) {
    Tile& tile = tiles_[t];
    if (tile.contexts[0].wait == Wait::HostLink) {
      tile.link.pending.clear();
      host_link_violation(t, "request bitmap missing");
      any = true;
    }
  }
  host_link_waiters_.clear();
  return any;
}

}  // namespace zel_sim_card
