#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorna {

// The one error type of the program. Its message is the full text shown to the user;
// an optional cause keeps the wrapped error available to callers that need to test it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::shared_ptr<const Error> cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given message.
  bool wraps(std::string_view message) const;

 private:
  std::shared_ptr<const Error> cause_;
};

// "context: cause" — the wrapped error stays reachable through cause().
Error wrap(std::string_view context, const std::exception& cause);

}  // namespace vorna
