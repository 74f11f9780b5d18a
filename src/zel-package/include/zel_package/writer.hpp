#pragma once
// Filling the package file message from the model. Each function fills an
// already-created list or struct element by element at the same position;
// none can fail. Application::write drives them.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_package/application.capnp.h"
#include "zel_package/application.hpp"

namespace zel_package {

/// Sets every tile's fields and creates and fills its segments.
void write_tiles(::capnp::List<schema::TileImage>::Builder output,
                 const std::vector<TileImage>& tiles);

/// Sets every binding's name and type and creates and fills its shape and slices.
void write_bindings(::capnp::List<schema::Binding>::Builder output,
                    const std::vector<Binding>& bindings);

/// Sets the host exchange's fields and creates and fills its pages, attach
/// order and calls (with their input and output slices).
void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host);

/// Sets every host slice's fields.
void write_host_slices(::capnp::List<schema::HostSlice>::Builder output,
                       const std::vector<HostSlice>& slices);

/// Compresses `bytes` as one zstd frame at level 3 with a context of its own;
/// the error is the compressor's error name.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> compress_blob(
    std::span<const std::uint8_t> bytes);

}  // namespace zel_package
