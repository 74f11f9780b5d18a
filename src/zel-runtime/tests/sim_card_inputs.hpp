#pragma once
// What a load onto the simulated card needs besides the application, built once
// per test program: the SDK stand-in's secondary bootloader, the card's
// configuration image and the device's static runtime and add_u32 kernel
// compiled by the SDK stand-in. Only for the run tests, whose build defines ZEL_SDK_ROOT,
// ZEL_SIM_CONFIG_IMAGE, ZEL_DEVICE_DIR and ZEL_RUN_TEST_SCRATCH.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/files.hpp"

namespace zel_runtime::testing {

struct SimCardInputs {
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  /// The relocatable object of device/static_runtime.S.
  std::vector<std::uint8_t> runtime_object;
  /// The relocatable object of device/add_u32.S.
  std::vector<std::uint8_t> add_u32_object;
};

inline const SimCardInputs& sim_card_inputs() {
  static const SimCardInputs inputs = [] {
    namespace fs = std::filesystem;
    SimCardInputs built;
    const fs::path sdk = ZEL_SDK_ROOT;
    built.bootloader =
        zel_host_e2e::read_whole_file(sdk / "bin/zel/tile_bootloader_zel2.elf").value();
    built.configuration = zel_host_e2e::read_whole_file(ZEL_SIM_CONFIG_IMAGE).value();
    const auto toolchain = zel_elf::Toolchain::from_sdk(sdk);
    const fs::path scratch =
        fs::path(ZEL_RUN_TEST_SCRATCH) / ("inputs-" + std::to_string(::getpid()));
    const auto compile = [&](const char* source, const char* name) {
      const auto artifact = toolchain.compile(fs::path(ZEL_DEVICE_DIR) / source, scratch, name, {});
      if (!artifact) {
        ADD_FAILURE() << artifact.error().debug();
        return std::vector<std::uint8_t>{};
      }
      return zel_host_e2e::read_whole_file(artifact->object).value();
    };
    built.runtime_object = compile("static_runtime.S", "static-runtime");
    built.add_u32_object = compile("add_u32.S", "add-u32");
    fs::remove_all(scratch);
    return built;
  }();
  return inputs;
}

}  // namespace zel_runtime::testing
