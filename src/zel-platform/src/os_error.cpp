/*
 * Wraps an errno value and renders it several ways: a coarse category name from kind(), the system
 * message text, and display and debug strings built from the two. last() copies errno at the
 * moment it is called, so it must run before any other call can overwrite errno.
 */
#include "zel_platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zel_platform/quote.hpp"

namespace zel_platform {

OsError OsError::last() { return OsError{errno}; }

// EPERM and EACCES share PermissionDenied, and any code not listed, such as ENOTTY, yields
// Uncategorized.
std::string_view OsError::kind() const {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    default:
      return "Uncategorized";
  }
}

std::string OsError::message() const {
  // Zero-filled, so the array already holds an empty terminated string before strerror_r writes to
  // it.
  char buffer[256] = {};
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string OsError::display() const { return fmt::format("{} (os error {})", message(), code); }

// Doubled braces print literal braces, and debug_quote wraps the message in escaped quotes, so
// ENOENT reads message: "No such file or directory" with the quotes kept.
std::string OsError::debug() const {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind(),
                     debug_quote(message()));
}

}  // namespace zel_platform
