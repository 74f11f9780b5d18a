#pragma once
// The package model: everything the device needs to run one executable graph.
// Each tile's memory image is built from segments that point into shared byte
// blobs; named bindings show the host where tensors live in tile memory; the
// host exchange describes the host page protocol. The records are plain values
// (copies are deep); blobs are added only through Application::add_blob, which
// keeps them free of duplicates so that a blob's index never changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zel_package/digest.hpp"
#include "zel_package/error.hpp"
#include "zel_package/output.hpp"

namespace zel_package {

/// A byte blob that segments point into.
struct Blob {
  /// SHA-256 of `bytes`.
  Digest digest{};
  /// The uncompressed contents.
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const Blob&, const Blob&) = default;
};

/// One contiguous range of tile memory; bytes beyond `file_size` are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  /// Index into the application's blobs of the blob holding the initial bytes.
  std::uint64_t blob = 0;
  /// Offset of the first byte within that blob.
  std::uint64_t blob_offset = 0;
  /// Bytes taken from the blob; at most `memory_size`.
  std::uint32_t file_size = 0;
  /// Carried unchanged; this component gives it no meaning.
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

/// The memory image of one tile.
struct TileImage {
  /// Hardware tile number; unique within an application's tiles.
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  /// Tile address of the tile's completion word.
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

/// Where part of a binding's bytes live in tile memory.
struct RegionSlice {
  /// Physical tile.
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  /// Offset of the slice within the binding's host byte image.
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

/// A named tensor seen by the host.
struct Binding {
  /// Non-empty, unique across inputs, outputs and weights together.
  std::string name;
  /// Element type text ("u8", "u32").
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  /// Page number, the attach index used by the host session.
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

/// Where part of a host call's input or output bytes sit in the host pages.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  /// Offset within the call's input or output byte image.
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

/// A host call that the application offers.
struct HostCall {
  std::string name;
  /// Value written into the command word to invoke the call.
  std::uint32_t command = 0;
  /// Number of handshake phases the host session drives for the call.
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

/// The host page protocol. The default value is all zero with empty lists.
struct HostExchange {
  /// Mark written last before the initial synchronisation; 0 lets the loader
  /// choose its own.
  std::uint32_t startup_mark = 0;
  /// Host page holding the 4-byte command word, and its offset in that page.
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  /// Page indices in the order the host session attaches them.
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

/// A configuration register write applied after loading.
struct DeviceConfigWrite {
  /// Byte offset in the configuration register window; 4-aligned and unique.
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

/// Hash of a digest for the blob index: its leading bytes are already uniform.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept;
};

/// A whole application package. `Application{}` is the default: compiler
/// version "0.1.0", every list empty, the default host exchange.
struct Application {
  std::string compiler_version = "0.1.0";
  /// Appended only through add_blob.
  std::vector<Blob> blobs;
  /// One image per tile.
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  /// Index into `blobs` of the blob with each digest; maintained by add_blob.
  std::unordered_map<Digest, std::uint64_t, DigestHash> blob_indices;

  /// The index of the blob holding exactly `bytes`, adding one when no blob
  /// holds them yet. Two different byte strings with one SHA-256 digest stop
  /// the program.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  /// Checks the structural rules that loading and the package file rely on;
  /// the first broken rule is reported as PackageError::Invalid.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  /// The memory image of `physical_tile`, rebuilt from its segments. Byte 0
  /// is the lowest segment address of the tile.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;

  /// SHA-256 over the package format's fixed values and every field except
  /// `blob_indices`, each blob represented by its digest.
  [[nodiscard]] Digest build_digest() const;

  /// Validates, builds the whole package file message in memory, then writes
  /// it to `output`. `output` is closed on every path.
  [[nodiscard]] std::expected<void, PackageError> write(std::unique_ptr<OutputStream> output) const;

  friend bool operator==(const Application&, const Application&) = default;
};

}  // namespace zel_package
