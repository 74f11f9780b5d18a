/*
 * An Error holds a plain message or a carried error. Copies clone the carried error, so each Error
 * owns its own. display and debug forward to the carried error when there is one, and otherwise
 * use the message, quoted for debug.
 */
#include "zel_runtime/error.hpp"

#include "zel_platform/quote.hpp"

namespace zel_runtime {

Error Error::message(std::string text) {
  Error error;
  error.message_ = std::move(text);
  return error;
}

Error::Error(const Error& other)
    : message_(other.message_), carried_(other.carried_ ? other.carried_->clone() : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    message_ = other.message_;
    carried_ = other.carried_ ? other.carried_->clone() : nullptr;
  }
  return *this;
}

std::string Error::display() const { return carried_ ? carried_->display() : message_; }

std::string Error::debug() const {
  return carried_ ? carried_->debug() : zel_platform::debug_quote(message_);
}

}  // namespace zel_runtime
