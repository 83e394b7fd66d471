/*
 * Builds and searches chains of errors, each holding a shared copy of its cause.
 */
#include "base/error.h"

namespace vorna {

bool Error::wraps(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares whole messages, so text that is only part of a longer message does not match.
    if (message == e->what()) return true;
  }
  return false;
}

Error wrap(std::string_view context, const std::exception& cause) {
  std::string message(context);
  message += ": ";
  message += cause.what();
  std::shared_ptr<const Error> inner;
  if (const auto* e = dynamic_cast<const Error*>(&cause)) {
    // The copy keeps its own cause pointer, so deeper levels stay reachable.
    inner = std::make_shared<Error>(*e);
  } else {
    inner = std::make_shared<Error>(cause.what());
  }
  return Error(message, std::move(inner));
}

}  // namespace vorna
