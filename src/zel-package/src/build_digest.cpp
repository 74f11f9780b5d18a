// The build digest: one SHA-256 over the package format's fixed values and
// every field of the model in declaration order (each blob by its own digest),
// with every list prefixed by its length. It identifies a build independently
// of how the file compresses its blobs.

#include "zel_package/application.hpp"
#include "zel_package/format.hpp"

namespace zel_package {

namespace {

// The marker in front of a non-zero external sync count of an entry point.
constexpr std::string_view external_syncs_marker = "external-syncs";

// Feeds the list length, then for each binding the name and dtype as length-prefixed strings, the
// shape and the slices, each list behind its count. Moving a value from one list to the next
// therefore changes the bytes fed.
void hash_bindings(Sha256& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_len(hash, binding.shape.size());
    for (const std::uint32_t dimension : binding.shape) {
      hash.update_u32(dimension);
    }
    hash_len(hash, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash.update_u32(slice.tile);
      hash.update_u32(slice.tile_address);
      hash.update_u64(slice.file_offset);
      hash.update_u64(slice.size);
    }
  }
}

// Used for both a call's inputs and its outputs. The page goes in as a u32 and the offsets and
// size as u64s, so each field's width is part of what is hashed.
void hash_host_slices(Sha256& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const HostSlice& slice : slices) {
    hash.update_u32(slice.page);
    hash.update_u64(slice.page_offset);
    hash.update_u64(slice.file_offset);
    hash.update_u64(slice.size);
  }
}

// The command fields come first, then pages, attach order and calls, each list behind its count,
// with a call's inputs hashed before its outputs.
void hash_host_exchange(Sha256& hash, const HostExchange& host) {
  hash.update_u32(host.startup_mark);
  hash.update_u32(host.command_page);
  hash.update_u64(host.command_offset);
  hash_len(hash, host.pages.size());
  for (const HostPage& page : host.pages) {
    hash.update_u32(page.index);
    hash.update_u64(page.size);
  }
  hash_len(hash, host.attach_order.size());
  for (const std::uint32_t index : host.attach_order) {
    hash.update_u32(index);
  }
  hash_len(hash, host.calls.size());
  for (const HostCall& call : host.calls) {
    hash_string(hash, call.name);
    hash.update_u32(call.command);
    hash.update_u32(call.phases);
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
  }
}

}  // namespace

Digest Application::build_digest() const {
  Sha256 hash;
  // The format constants lead, so an identical model under another schema version, target or
  // memory window feeds different bytes.
  hash.update_u32(package_schema_version);
  hash_string(hash, package_target);
  hash.update_u32(tile_memory_base);
  hash.update_u32(tile_memory_size);
  hash_string(hash, compiler_version);

  // Each blob enters by its stored SHA-256 rather than its bytes, so the cost does not grow with
  // blob size and compression has no effect.
  hash_len(hash, blobs.size());
  for (const Blob& blob : blobs) {
    hash.update(blob.digest);
  }

  hash_len(hash, tiles.size());
  for (const TileImage& tile : tiles) {
    hash.update_u32(tile.physical_tile);
    hash.update_u32(tile.entry_point);
    hash.update_u32(tile.command_address);
    hash.update_u32(tile.diagnostic_address);
    hash_len(hash, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hash.update_u32(segment.address);
      hash.update_u32(segment.memory_size);
      // Segments name blobs by index, and blob digests are fed in list order, so reordering the
      // blob list changes the digest even when the contents stay the same.
      hash.update_u64(segment.blob);
      hash.update_u64(segment.blob_offset);
      hash.update_u32(segment.file_size);
      hash.update_u32(segment.flags);
    }
  }

  hash_bindings(hash, inputs);
  hash_bindings(hash, outputs);
  hash_bindings(hash, weights);
  hash_host_exchange(hash, host_exchange);

  hash_len(hash, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hash, entry.name);
    hash.update_u32(entry.command);
    // A zero count feeds nothing, so such an entry hashes as name and command alone. A non-zero
    // count is preceded by the marker text, which sets the optional u32 apart from the next
    // entry's length prefix.
    if (entry.external_syncs != 0) {
      hash.update(external_syncs_marker);
      hash.update_u32(entry.external_syncs);
    }
  }

  // Configuration writes come last, as offset and value pairs in list order.
  hash_len(hash, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash.update_u32(write.offset);
    hash.update_u32(write.value);
  }
  return hash.finish();
}

}  // namespace zel_package
