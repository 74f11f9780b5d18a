// The driver port in front of a simulated card.

#include "zel_sim_card/port.hpp"

#include <cerrno>

#include "model.hpp"
#include "zel_platform/events.hpp"
#include "zel_sim_card/options.hpp"

namespace zel_sim_card {
namespace {

// Puts a Card behind the DriverPort interface. ioctls go straight to the card. The register window
// is only a flag here: while it is unmapped, reads return all ones and writes are dropped.
// open_sim_port builds a port from a parsed path, and register_sim_port installs it as the factory
// for device_prefix. card_of and window_mapped reach the card and the mapping flag through a
// generic port and give nullptr or false for ports of any other type.
class SimPort final : public zel_driver::DriverPort {
 public:
  explicit SimPort(CardOptions options) : card_(std::move(options)) {}

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                   std::uint64_t argument) override {
    return card_.ioctl(request, argument);
  }

  // Only one mapping can exist at a time; mapping again before unmap_window fails with EBUSY.
  std::expected<void, zel_platform::OsError> map_window() override {
    if (mapped_) {
      return std::unexpected(zel_platform::OsError{EBUSY});
    }
    mapped_ = true;
    return {};
  }

  void unmap_window() override { mapped_ = false; }

  std::uint32_t read32(std::uint32_t offset) override {
    // An unmapped window reads as a bus error would: all ones.
    return mapped_ ? card_.read_register(offset) : 0xFFFFFFFF;
  }

  void write32(std::uint32_t offset, std::uint32_t value) override {
    if (mapped_) {
      card_.write_register(offset, value);
    }
  }

  Card& card() { return card_; }
  bool mapped() const { return mapped_; }

 private:
  Card card_;
  bool mapped_ = false;
};

}  // namespace

std::expected<std::unique_ptr<zel_driver::DriverPort>, zel_platform::OsError> open_sim_port(
    const std::string& path) {
  std::expected<CardOptions, std::string> options = parse_device_path(path);
  if (!options) {
    ZEL_INFO(event_target, "refused simulated card path", {"path", path},
             {"reason", options.error()});
    // Every parse failure becomes ENOENT. Its reason appears only in the info event.
    return std::unexpected(zel_platform::OsError{ENOENT});
  }
  ZEL_DEBUG(event_target, "opened simulated card", {"path", path});
  return std::make_unique<SimPort>(std::move(*options));
}

void register_sim_port() {
  zel_driver::register_port_factory(std::string(device_prefix), &open_sim_port);
}

Card* card_of(zel_driver::DriverPort& port) {
  auto* sim = dynamic_cast<SimPort*>(&port);
  return sim == nullptr ? nullptr : &sim->card();
}

bool window_mapped(const zel_driver::DriverPort& port) {
  const auto* sim = dynamic_cast<const SimPort*>(&port);
  return sim != nullptr && sim->mapped();
}

}  // namespace zel_sim_card
