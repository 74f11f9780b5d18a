#pragma once
// The driver port of the simulated card: `zel_driver::open_port` hands every
// device path that begins with "sim:" to a simulated card made in this process.

#include <expected>
#include <memory>
#include <string>

#include "zel_driver/port.hpp"
#include "zel_platform/os_error.hpp"
#include "zel_sim_card/card.hpp"

namespace zel_sim_card {

/// Registers the "sim:" prefix with the driver port registry (idempotent).
void register_sim_port();

/// Opens a simulated card for a full "sim:..." path. An unknown model, option or
/// fault fails with ENOENT (the path names no device).
[[nodiscard]] std::expected<std::unique_ptr<zel_driver::DriverPort>, zel_platform::OsError>
open_sim_port(const std::string& path);

/// The card behind a port opened by open_sim_port, or nullptr for any other
/// port (tests use it to read statistics).
Card* card_of(zel_driver::DriverPort& port);

/// Whether a port opened by open_sim_port has its register window mapped now
/// (false for any other port), for tests that check the host released it.
bool window_mapped(const zel_driver::DriverPort& port);

}  // namespace zel_sim_card
