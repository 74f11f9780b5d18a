#pragma once
// An operating-system error, carried as its errno value.

#include <string>
#include <string_view>

namespace zel_platform {

struct OsError {
  int code = 0;

  /// The error of the last failed system call (errno).
  static OsError last();

  /// The kind name of the error ("NotFound", "PermissionDenied", ...).
  std::string_view kind() const;
  /// The system's message for the code ("No such file or directory").
  std::string message() const;
  /// "No such file or directory (os error 2)".
  std::string display() const;
  /// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
  std::string debug() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace zel_platform
