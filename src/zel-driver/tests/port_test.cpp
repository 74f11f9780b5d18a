/*
 * Tests how driver ports are opened: the kernel port on a missing node and on /dev/null, and the
 * registry that maps path prefixes to port factories and falls back to the kernel port when no
 * prefix matches.
 */
#include "zel_driver/port.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zel_driver {
namespace {

// Port whose every operation succeeds and does nothing, so registry tests get a port without a
// device.
class NullPort final : public DriverPort {
 public:
  explicit NullPort(std::string path) : path_(std::move(path)) {}
  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t, std::uint64_t) override {
    return {};
  }
  std::expected<void, zel_platform::OsError> map_window() override { return {}; }
  void unmap_window() override {}
  std::uint32_t read32(std::uint32_t) override { return 0; }
  void write32(std::uint32_t, std::uint32_t) override {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KernelPort, MissingNodeReportsNotFound) {
  auto port = open_kernel_port("/nonexistent/zel-device-node");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().code, ENOENT);
}

TEST(KernelPort, NodeWithoutMappableWindowFailsToMap) {
  auto port = open_kernel_port("/dev/null");
  ASSERT_TRUE(port.has_value());
  auto mapped = (*port)->map_window();
  ASSERT_FALSE(mapped.has_value());
  EXPECT_NE(mapped.error().code, 0);
}

// Both factories write into the local opened by reference and are unregistered before it goes out
// of scope. fake:long1 matches both prefixes and the longer one wins, and the full path, query
// included, reaches the factory.
TEST(PortRegistry, RegisteredPrefixSelectsFactoryAndLongestPrefixWins) {
  std::string opened;
  register_port_factory("fake:", [&](const std::string& path) {
    opened = "short:" + path;
    return std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError>(
        std::make_unique<NullPort>(path));
  });
  register_port_factory("fake:long", [&](const std::string& path) {
    opened = "long:" + path;
    return std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError>(
        std::make_unique<NullPort>(path));
  });
  ASSERT_TRUE(open_port("fake:x?fault=1").has_value());
  EXPECT_EQ(opened, "short:fake:x?fault=1");
  ASSERT_TRUE(open_port("fake:long1").has_value());
  EXPECT_EQ(opened, "long:fake:long1");
  unregister_port_factory("fake:");
  unregister_port_factory("fake:long");

  // Without a registration the path goes to the kernel driver.
  auto port = open_port("fake:x");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().code, ENOENT);
}

}  // namespace
}  // namespace zel_driver
