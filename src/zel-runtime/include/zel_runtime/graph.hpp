#pragma once
// The executable graph: everything packaging needs to know about one
// computation. A plain value record; the producer fills it field by field and
// packaging only reads it.

#include <cstdint>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_package/application.hpp"

namespace zel_runtime {

/// Initial contents of one tile memory range. Each word is stored
/// little-endian, so the buffer covers `address` up to `address` + 4 × words.
struct InitialBuffer {
  std::uint16_t tile = 0;  ///< logical tile
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
};

/// Binding slices name physical tiles; allocations, transfers and initial
/// buffers name logical tiles.
struct ExecutableGraph {
  zel_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  /// Device output bindings that are not host transfers.
  std::vector<zel_package::Binding> outputs;
  /// Moved from host memory to tiles by the generated host call.
  std::vector<zel_package::Binding> host_inputs;
  /// Moved from tiles to host memory by the generated host call.
  std::vector<zel_package::Binding> host_outputs;
};

}  // namespace zel_runtime
