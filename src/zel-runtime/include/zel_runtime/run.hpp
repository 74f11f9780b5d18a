#pragma once
// Running a packaged application on the device once.
//
// The run brings the device up, loads the application, passes the start-up
// rendezvous of the host page protocol, invokes the application's one host call
// with the caller's input bytes, drives the final acknowledgement handshake
// until the device program reaches its completion trap, verifies the completion
// word and returns the host output bytes. Device specifics stay in zel_driver;
// this layer fixes the order of the calls, the completion protocol and the
// failure texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zel_driver/device.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/error.hpp"
#include "zel_runtime/run_options.hpp"

namespace zel_runtime {

/// Acknowledgement rounds of the final handshake.
inline constexpr int final_acknowledgement_rounds = 2;
/// Deadline of one acknowledgement round, and of the completion verification.
inline constexpr std::chrono::seconds completion_deadline{1};
/// Poll interval of both completion loops.
inline constexpr std::chrono::microseconds completion_poll_interval{100};
/// The value written to the handshake register as the acknowledgement.
inline constexpr std::uint32_t final_acknowledgement = 1;

/// Called after a successful run with the open device and the output bytes,
/// before the device is released; its error ends the run.
using RunInspector = std::function<std::expected<void, Error>(
    const zel_driver::Device& device, std::span<const std::uint8_t> output)>;

/// Runs `app` once on the device at `device_path` and returns the host output
/// bytes. `bootloader` and `configuration` are the bytes of the bootloader ELF
/// file and the device configuration image; `input` is the byte image of the
/// host input bindings.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> run_host_with_options(
    const zel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options);

/// run_host_with_options with an optional inspector (an empty function is none).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> run_host_impl(
    const zel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options, const RunInspector& inspector);

/// The final acknowledgement handshake: up to two acknowledgements, each
/// waited for until the device consumes it or completes.
[[nodiscard]] std::expected<void, Error> finish_host_graph(const zel_driver::Device& device,
                                                           const zel_package::Application& app);

/// Whether supervisor context 0 of the tile is stopped at its trap (state 3).
/// A timeout of the tile debug interface counts as not reached.
[[nodiscard]] std::expected<bool, Error> completion_reached(const zel_driver::Device& device,
                                                            std::uint16_t physical_tile);

/// Waits for the completion trap and checks that the completion word is 1.
[[nodiscard]] std::expected<void, Error> verify_runtime_completion(
    const zel_driver::Device& device, const zel_package::Application& app);

/// The jitter maximum as the session takes it; a maximum beyond what
/// nanoseconds hold saturates instead of overflowing.
[[nodiscard]] std::chrono::nanoseconds session_jitter_delay(std::chrono::microseconds max_delay);

/// Where the completion word lies: the physical tile and its address.
struct CompletionSlot {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};

/// The first slice of the first "runtime-completion" output binding, with its
/// tile converted to 16 bits (checked).
[[nodiscard]] std::expected<CompletionSlot, Error> completion_slot(
    const zel_package::Application& app);

/// The largest file_offset + size over the output slices of every host call
/// (0 when there are none); a sum that overflows is an error.
[[nodiscard]] std::expected<std::uint64_t, Error> output_size(
    const zel_package::HostExchange& exchange);

/// `size` bytes holding, for each output slice of `call`, the same range of the
/// call's output image; bytes no slice covers are 0. A slice beyond `size` or
/// beyond the image is an error.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> assemble_output(
    const zel_package::HostCall& call, std::uint64_t size, std::span<const std::uint8_t> image);

}  // namespace zel_runtime
