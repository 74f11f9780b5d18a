// The port registry and the kernel-driver port. The kernel port is a thin shell
// over the operating-system calls: it keeps the node's descriptor and the mapped
// window and turns every failed call into the errno it left behind.

#include "zel_driver/port.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace zel_driver {
namespace {

// Holds the port factories keyed by path prefix. The mutex guards every read and write of the map,
// so threads can register, unregister and open ports at the same time.
struct Registry {
  std::mutex mutex;
  std::map<std::string, PortFactory> factories;
};

// A function-local static is built on first use. A registration made from another translation
// unit's static initializer therefore still finds the registry constructed.
Registry& registry() {
  static Registry instance;
  return instance;
}

class KernelPort final : public DriverPort {
 public:
  explicit KernelPort(int fd) : fd_(fd) {}

  // The window is unmapped before the descriptor it was mapped from is closed.
  ~KernelPort() override {
    unmap_window();
    ::close(fd_);
  }

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                   std::uint64_t argument) override {
    // errno is reset so that the value read on failure was left by this call.
    errno = 0;
    const int rc =
        ::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
    if (rc != 0) {
      return std::unexpected(zel_platform::OsError::last());
    }
    return {};
  }

  std::expected<void, zel_platform::OsError> map_window() override {
    // Maps window_size bytes from offset 0 of the node as shared read-write memory, so stores
    // reach the device rather than a private copy.
    void* base = ::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) {
      return std::unexpected(zel_platform::OsError::last());
    }
    // window_ is set only on success; after a failed map it stays as it was.
    window_ = static_cast<volatile std::uint8_t*>(base);
    return {};
  }

  // Nothing happens when window_ is null. A call before mapping, or a second call, does no munmap.
  void unmap_window() override {
    if (window_ != nullptr) {
      ::munmap(const_cast<std::uint8_t*>(window_), window_size);
      window_ = nullptr;
    }
  }

  // The offset is in bytes from the window start. The volatile pointer makes each call a real
  // 32-bit access.
  std::uint32_t read32(std::uint32_t offset) override {
    return *reinterpret_cast<volatile std::uint32_t*>(window_ + offset);
  }

  void write32(std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(window_ + offset) = value;
  }

 private:
  int fd_;
  volatile std::uint8_t* window_ = nullptr;
};

}  // namespace

// insert_or_assign replaces any factory already registered under the same prefix.
void register_port_factory(std::string prefix, PortFactory factory) {
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  reg.factories.insert_or_assign(std::move(prefix), std::move(factory));
}

void unregister_port_factory(const std::string& prefix) {
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  reg.factories.erase(prefix);
}

std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError> open_port(
    const std::string& path) {
  // The factory is copied out under the lock and called after the lock is released, so a factory
  // may itself use the registry.
  PortFactory chosen;
  {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    std::size_t best = 0;
    for (const auto& [prefix, factory] : reg.factories) {
      // The longest matching prefix wins. For example, with "fake:" and "fake:card" registered,
      // the path "fake:card0" picks "fake:card". The `chosen == nullptr` test lets an empty
      // prefix, of size 0, still match.
      if (path.starts_with(prefix) && (chosen == nullptr || prefix.size() > best)) {
        chosen = factory;
        best = prefix.size();
      }
    }
  }
  if (chosen) {
    return chosen(path);
  }
  // When no prefix matches, the path is opened as an operating-system node.
  return open_kernel_port(path);
}

std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError> open_kernel_port(
    const std::string& path) {
  const int fd = ::open(path.c_str(), device_open_flags);
  if (fd < 0) {
    return std::unexpected(zel_platform::OsError::last());
  }
  // From here the KernelPort owns the descriptor, and its destructor closes it.
  return std::make_unique<KernelPort>(fd);
}

}  // namespace zel_driver
