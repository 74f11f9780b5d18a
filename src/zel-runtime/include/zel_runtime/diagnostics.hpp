#pragma once
// One-line descriptions of the device's state for failed runs.
//
// The host source summary shows the first word of every host-visible binding
// slice as it stands in tile memory; the supervisor state summary counts the
// tiles by the state of their supervisor context and shows program counters,
// milestone words and the worker contexts of tiles that are still running.
// Both only read the device and never fail: a failed read becomes part of the
// text ("error(...)").

#include <cstdint>
#include <string>

#include "zel_driver/device.hpp"
#include "zel_package/application.hpp"

namespace zel_runtime {

/// Sample tiles shown per state, and tiles whose program counter and milestone
/// word are shown.
inline constexpr std::size_t diagnostic_sample_limit = 8;

/// "name@tile:0xaddr=0x0000002a, ..." over the input, then output bindings
/// (without "runtime-completion"); empty when there is no such slice.
[[nodiscard]] std::string host_source_summary(const zel_driver::Device& device,
                                              const zel_package::Application& app);

/// "0={} [..], 1={} [..], 2={} [..], 3={} [..], errors={}, active_contexts=[..],
/// pc=[..], milestones=[..]".
[[nodiscard]] std::string supervisor_state_summary(const zel_driver::Device& device,
                                                   const zel_package::Application& app);

}  // namespace zel_runtime
