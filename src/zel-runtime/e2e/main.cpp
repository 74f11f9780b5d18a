// zel-host-e2e: one end-to-end run of the host stack.
//
// Compiles the device-side static runtime with the SDK, builds the scenario
// chosen by the ZEL_HOST_TEST_* knobs, packages it for every tile of the card,
// optionally writes the package file, runs it on the device and checks every
// byte that comes back, then prints one result line. Any failure is a fatal
// stop: a report on standard error and exit status 101, with the scratch
// directory left in place for inspection.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/files.hpp"
#include "zel_host_e2e/knobs.hpp"
#include "zel_host_e2e/scenario.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_host_e2e/stop.hpp"
#include "zel_host_e2e/transfer_check.hpp"
#include "zel_package/output.hpp"
#include "zel_platform/env.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/run.hpp"
#include "zel_runtime/run_options.hpp"

#if ZEL_HOST_E2E_SIM_CARD
#include "zel_sim_card/port.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace zel_host_e2e;

/// The runtime component's source directory, recorded when the program is built.
const fs::path runtime_source_dir = ZEL_RUNTIME_SOURCE_DIR;

std::vector<std::uint8_t> read_or_stop(const fs::path& path, std::string_view what) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    zel_platform::fatal("{}", read_failure_report(what, path, bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace

int main() {
  zel_runtime::init_tracing();
#if ZEL_HOST_E2E_SIM_CARD
  // Device paths beginning with "sim:" open the simulated card in this process.
  zel_sim_card::register_sim_port();
#endif

  const fs::path sdk = required_env("VOMBEL_SDK_ENABLED");
  const std::vector<std::uint8_t> configuration =
      read_or_stop(required_env("ZEL_CONFIG"), "configuration image");
  const auto bootloader_override = zel_platform::env_raw("ZEL_BOOTLOADER");
  const fs::path bootloader_path = bootloader_override ? fs::path(*bootloader_override)
                                                       : sdk / "bin/zel/tile_bootloader_zel2.elf";
  const std::vector<std::uint8_t> bootloader = read_or_stop(bootloader_path, "bootloader");
  const std::string device = zel_platform::env_text("ZEL_DEVICE").value_or("/dev/zel0");
  const fs::path output = scratch_directory();
  const fs::path source = runtime_source_dir / "../../device/static_runtime.S";
  const std::vector<std::string> compile_flags = static_runtime_flags();

  if (const auto prepared = prepare_scratch_directory(output); !prepared) {
    zel_platform::fatal("{}", prepared.error());
  }
  const zel_elf::Toolchain toolchain = zel_elf::Toolchain::from_sdk(sdk);
  const zel_elf::KernelArtifact artifact = value_or_stop(
      toolchain.compile(source, output, "host-e2e", compile_flags), "compile the static runtime");
  std::vector<std::uint8_t> runtime_object = read_or_stop(artifact.object, "static runtime object");

  auto knobs = read_knobs();
  if (!knobs) {
    zel_platform::fatal("{}", knobs.error());
  }
  const std::uint32_t payload_bytes = payload_length(*knobs);
  Scenario scenario =
      value_or_stop(build_scenario(*knobs, [&] { return test_payload(payload_bytes); }),
                    "build the scenario graph");
  if (const auto address = host_test_address()) {
    relocate_direct_host_graph(scenario.graph, *address);
  }
  if (diagnostic_bindings_requested(*knobs)) {
    add_diagnostic_bindings(scenario.graph, knobs->transfer_bytes);
  }

  std::vector<std::vector<std::uint8_t>> objects;
  objects.push_back(std::move(runtime_object));
  if (knobs->compute_relay) {
    const fs::path kernel_source = runtime_source_dir / "../../device/add_u32.S";
    const zel_elf::KernelArtifact kernel =
        value_or_stop(toolchain.compile(kernel_source, output, "host-compute-relay", {}),
                      "compile the add_u32 kernel");
    objects.push_back(read_or_stop(kernel.object, "add_u32 kernel object"));
  }

  const zel_package::Application app =
      value_or_stop(zel_runtime::package_graph(scenario.graph, objects), "package the graph");

  if (const auto package_path = zel_platform::env_raw("ZEL_HOST_TEST_PACKAGE")) {
    auto file =
        value_or_stop(zel_package::FileOutput::create(*package_path), "create the package file");
    value_or_stop(app.write(std::move(file)), "write the package file");
  }

  if (scenario.device_to_host_only) {
    // The payload must already sit in the package before the device is touched.
    if (const auto report = packaged_payload_mismatch(app, scenario.graph, scenario.expected)) {
      zel_platform::fatal("{}", *report);
    }
  }

  zel_runtime::HostRunOptions options =
      value_or_stop(zel_runtime::HostRunOptions::from_environment(), "read the run options");
  const std::vector<std::uint8_t> result =
      value_or_stop(zel_runtime::run_host_with_options(app, bootloader, configuration, device,
                                                       scenario.input, std::move(options)),
                    "run the application");
  assert_transfer_eq(result, scenario.expected);

  fmt::print("{}\n", result_line(result.size(), knobs->exchange_checked()));
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(output, ignored);
  return 0;
}
