// The run side of the host runtime: one packaged application, once, on the
// device. The order of the device calls, the completion protocol and the
// failure texts live here; everything device-specific is zel_driver's.
//
// Lifetimes: the device is opened first and released last; the loader lives
// only while loading; the host session borrows the device and is always
// released before it.

#include "zel_runtime/run.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zel_driver/host_session.hpp"
#include "zel_driver/loader.hpp"
#include "zel_driver/registers.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"
#include "zel_runtime/diagnostics.hpp"
#include "zel_runtime/host_layout.hpp"
#include "zel_runtime/packaging.hpp"

namespace zel_runtime {
namespace {

using zel_driver::Device;
using zel_driver::DriverError;
namespace registers = zel_driver::registers;

// Runs one packaged application on a device and returns its assembled output bytes. run_host_impl
// prepares the device, loads the application through a scoped loader and applies the package's
// config writes, then hands off to run_session. run_session starts the host session, issues the
// single deferred host call, drives completion with finish_host_graph and
// verify_runtime_completion, and only then collects and assembles the output image. Completion is
// judged on one tile: its context 0 state must read as stopped at the trap, and the word at the
// completion binding's address must hold the stored value.
constexpr std::uint32_t stopped_at_trap = 3;
// The first constant is the context state that completion_reached counts as reached. This one is
// the only word verify_runtime_completion accepts at the completion slot once the trap is reached;
// any other word fails the run.
constexpr std::uint32_t completion_stored = 1;

// Renders a register read for the timeout message without failing itself, so a failed read still
// ends up in the text as Err(...) beside a successful Ok(value).
std::string outcome_debug(const std::expected<std::uint32_t, DriverError>& outcome) {
  if (outcome) {
    return fmt::format("Ok({})", *outcome);
  }
  return fmt::format("Err({})", outcome.error().debug());
}

/// The error of a failed start-up or host call, with both summaries taken now,
/// after the failure (the supervisor summary first).
Error failure_with_summaries(std::string_view what, const DriverError& error, const Device& device,
                             const zel_package::Application& app) {
  const std::string supervisors = supervisor_state_summary(device, app);
  const std::string sources = host_source_summary(device, app);
  return Error::message(fmt::format("{}: {}; supervisor states: {}; device outputs: {}", what,
                                    error.display(), supervisors, sources));
}

/// Steps 6 to 19: the host session's part of the run. The session lives in
/// this function only, so it is released before the caller releases the device.
std::expected<std::vector<std::uint8_t>, Error> run_session(const Device& device,
                                                            const zel_package::Application& app,
                                                            std::span<const std::uint8_t> input,
                                                            const HostRunOptions& options) {
  // The session is a local of this function, so every early return below releases it before
  // run_host_impl releases the device. Jitter is configured on it before start is called.
  auto session = ZEL_TRY(zel_driver::HostSession::create(device, app.host_exchange));
  if (options.write_jitter) {
    const HostWriteJitter& jitter = *options.write_jitter;
    ZEL_INFO("zel_runtime", "enabling host acknowledgement jitter", {"seed", jitter.seed},
             {"max_delay_us", jitter.max_delay.count()});
    session.set_write_jitter(jitter.seed, session_jitter_delay(jitter.max_delay));
  }
  const std::vector<zel_package::HostCall> calls = app.host_exchange.calls;

  if (auto started = session.start(); !started) {
    return std::unexpected(
        failure_with_summaries("generated host startup rendezvous", started.error(), device, app));
  }

  const std::uint64_t size = ZEL_TRY(output_size(app.host_exchange));
  // run_host_impl already refuses an empty call list, so this check only catches more than one
  // call, and only after the startup rendezvous has succeeded.
  if (calls.size() != 1) {
    return fail("the static host runtime requires exactly one generated call");
  }
  const zel_package::HostCall& call = calls.front();
  const std::span<const std::uint8_t> call_bytes = ZEL_TRY(call_input(call, input));

  // The call is issued deferred: its result is not collected until the graph has been driven to
  // completion and verified, so a failed completion returns before collect is ever called.
  auto deferred = session.invoke_deferred(call.name, call_bytes);
  if (!deferred) {
    return std::unexpected(failure_with_summaries(fmt::format("generated host call {}", call.name),
                                                  deferred.error(), device, app));
  }
  ZEL_TRY(finish_host_graph(device, app));
  ZEL_TRY(verify_runtime_completion(device, app));
  const std::vector<std::uint8_t> image = ZEL_TRY(session.collect(*deferred));
  std::vector<std::uint8_t> output = ZEL_TRY(assemble_output(call, size, image));

  // Summaries are logged only on success; failures carry them in their error text instead.
  ZEL_DEBUG("zel_runtime", "host exchange supervisor states",
            {"states", zel_platform::display_field(supervisor_state_summary(device, app))});
  ZEL_DEBUG("zel_runtime", "host exchange device sources",
            {"sources", zel_platform::display_field(host_source_summary(device, app))});
  return output;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> run_host_with_options(
    const zel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options) {
  // A default-constructed RunInspector is passed, so the inspector check in run_host_impl is
  // expected to skip it.
  return run_host_impl(app, bootloader, configuration, device_path, input, std::move(options),
                       RunInspector{});
}

std::expected<std::vector<std::uint8_t>, Error> run_host_impl(
    const zel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options, const RunInspector& inspector) {
  // Refused before anything touches the process or the device.
  if (app.host_exchange.calls.empty()) {
    return fail("application has no generated host graph call");
  }
  // Interrupt signals are blocked before the device is opened.
  ZEL_TRY(zel_driver::block_device_interrupt_signals());
  const Device device = ZEL_TRY(Device::open(device_path));
  ZEL_TRY(device.initialize());
  ZEL_TRY(device.replay_configuration(configuration));
  {
    // The braces scope the loader so it is released after loading and before the config writes and
    // the session start.
    const auto loader = ZEL_TRY(zel_driver::Loader::create(device, bootloader));
    ZEL_TRY(loader.load(app, app.host_exchange.startup_mark));
  }
  // Package config writes are applied in package order, after the application is loaded and before
  // the host session exists.
  for (const zel_package::DeviceConfigWrite& write : app.device_config_writes) {
    ZEL_TRY(device.write_config(write.offset, write.value));
  }
  std::vector<std::uint8_t> output = ZEL_TRY(run_session(device, app, input, options));
  if (inspector) {
    // The inspector still sees the open device; if it fails, the run fails and the output is
    // dropped.
    ZEL_TRY(inspector(device, output));
  }
  return output;
}

// Converts the jitter bound to nanoseconds without overflow: a microsecond count at or above
// nanoseconds::max, truncated to microseconds, saturates to nanoseconds::max; anything smaller
// converts exactly, e.g. 5 µs becomes 5000 ns.
std::chrono::nanoseconds session_jitter_delay(std::chrono::microseconds max_delay) {
  constexpr auto limit =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds::max());
  if (max_delay >= limit) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(max_delay);
}

std::expected<CompletionSlot, Error> completion_slot(const zel_package::Application& app) {
  // Only the first matching binding and its first slice are used; a tile above 65535 fails the
  // narrowing instead of wrapping.
  const auto binding = std::ranges::find_if(app.outputs, [](const zel_package::Binding& candidate) {
    return candidate.name == completion_binding_name;
  });
  if (binding == app.outputs.end() || binding->slices.empty()) {
    return fail("application has no runtime completion binding");
  }
  const zel_package::RegionSlice& slice = binding->slices.front();
  const std::uint16_t tile = ZEL_TRY(narrow<std::uint16_t>(slice.tile));
  return CompletionSlot{tile, slice.tile_address};
}

std::expected<bool, Error> completion_reached(const Device& device, std::uint16_t physical_tile) {
  // Only hardware context 0 of the tile is queried.
  const auto state = device.tile_context_state(physical_tile, 0);
  if (!state) {
    // A timed-out state read counts as not yet reached, so the callers keep polling until their
    // own deadlines; any other driver error ends the run.
    if (state.error().kind() == DriverError::Kind::Timeout) {
      return false;
    }
    return std::unexpected(state.error());
  }
  return *state == stopped_at_trap;
}

std::expected<void, Error> finish_host_graph(const Device& device,
                                             const zel_package::Application& app) {
  const CompletionSlot slot = ZEL_TRY(completion_slot(app));
  // Each round first checks completion, then writes the acknowledgement mark and waits for the
  // handshake register to read zero. Each round gets its own completion_deadline, and an
  // unconsumed mark fails the run.
  for (int round = 0; round < final_acknowledgement_rounds; ++round) {
    if (ZEL_TRY(completion_reached(device, slot.tile))) {
      return {};
    }
    ZEL_TRY(device.write_sync_mark(registers::hsp_handshake, final_acknowledgement));
    const auto deadline = std::chrono::steady_clock::now() + completion_deadline;
    while (true) {
      if (ZEL_TRY(completion_reached(device, slot.tile))) {
        return {};
      }
      // A zero handshake means the graph consumed the mark, so the loop moves on to the next round
      // rather than waiting for the deadline.
      if (ZEL_TRY(device.read_config(registers::hsp_handshake)) == 0) {
        break;  // consumed: the next round
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("host graph did not consume its final acknowledgement");
      }
      std::this_thread::sleep_for(completion_poll_interval);
    }
  }
  // Both acknowledgements consumed without completion: the verification decides.
  return {};
}

std::expected<void, Error> verify_runtime_completion(const Device& device,
                                                     const zel_package::Application& app) {
  const CompletionSlot slot = ZEL_TRY(completion_slot(app));
  // Unlike finish_host_graph, this is one deadline for the whole wait, measured from this call.
  const auto deadline = std::chrono::steady_clock::now() + completion_deadline;
  while (true) {
    if (ZEL_TRY(completion_reached(device, slot.tile))) {
      // The word is read only after the trap state is seen, so a trap reached with any other word
      // fails immediately instead of polling on.
      const std::uint32_t word = ZEL_TRY(device.read_tile_word(slot.tile, slot.address));
      if (word == completion_stored) {
        return {};
      }
      return fail("host graph reached its completion trap before storing completion");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Both reads are taken even if they fail; outcome_debug keeps their errors in the message
      // rather than aborting it.
      const auto gs1 = device.read_config(registers::hsp_mark);
      const auto gs2 = device.read_config(registers::hsp_handshake);
      const std::string supervisors = supervisor_state_summary(device, app);
      const std::string sources = host_source_summary(device, app);
      return fail(
          "host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device "
          "outputs: {}",
          outcome_debug(gs1), outcome_debug(gs2), supervisors, sources);
    }
    std::this_thread::sleep_for(completion_poll_interval);
  }
}

std::expected<std::uint64_t, Error> output_size(const zel_package::HostExchange& exchange) {
  // The size is the largest slice end over all calls, not a sum. For example, slices at offset 0
  // size 4 and offset 8 size 2 give 10, and bytes 4 to 7 stay zero in the output.
  std::uint64_t size = 0;
  for (const zel_package::HostCall& call : exchange.calls) {
    for (const zel_package::HostSlice& slice : call.outputs) {
      // An offset plus size that overflows 64 bits fails here rather than wrapping into a small
      // size.
      const auto end = zel_platform::checked_add(slice.file_offset, slice.size);
      if (!end) {
        return fail("host call {} output slice at file offset {} with size {} overflows", call.name,
                    slice.file_offset, slice.size);
      }
      size = std::max(size, *end);
    }
  }
  return size;
}

std::expected<std::vector<std::uint8_t>, Error> assemble_output(
    const zel_package::HostCall& call, std::uint64_t size, std::span<const std::uint8_t> image) {
  // Every slice is checked before anything is allocated or copied.
  for (const zel_package::HostSlice& slice : call.outputs) {
    const auto end = zel_platform::checked_add(slice.file_offset, slice.size);
    if (!end) {
      return fail("host call {} output slice at file offset {} with size {} overflows", call.name,
                  slice.file_offset, slice.size);
    }
    // The narrowed offset is discarded; the call only fails the run when the offset does not fit
    // in size_t.
    ZEL_TRY(narrow<std::size_t>(slice.file_offset));
    const auto last = ZEL_TRY(narrow<std::size_t>(*end));
    // The slice must fit both the size computed by output_size and the image returned by collect;
    // either limit alone can be the smaller one.
    if (*end > size) {
      return fail("host call {} output slice ends at {}, beyond the output size {}", call.name,
                  *end, size);
    }
    if (last > image.size()) {
      return fail("host call {} output slice ends at {}, beyond its output image of {} bytes",
                  call.name, *end, image.size());
    }
  }
  // The output is zero-filled, so any range that no slice covers reads as zero.
  std::vector<std::uint8_t> output(ZEL_TRY(narrow<std::size_t>(size)), 0);
  for (const zel_package::HostSlice& slice : call.outputs) {
    const auto start = static_cast<std::size_t>(slice.file_offset);
    // This unchecked addition and the casts cannot overflow, because the validation loop above
    // already proved every slice end fits in size_t and lies within the image.
    const auto end = static_cast<std::size_t>(slice.file_offset + slice.size);
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(start),
              image.begin() + static_cast<std::ptrdiff_t>(end),
              output.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return output;
}

}  // namespace zel_runtime
