/*
 * Compiles fixed patterns on first use and builds the shared values once.
 */
#include "base/package_values.h"

#include "base/error.h"

namespace vorna {

const re2::RE2& LazyPattern::get() const {
  std::call_once(once_, [this] {
    auto compiled = std::make_unique<re2::RE2>(pattern_);
    // Throwing leaves once_ unset, so the next get() tries again.
    if (!compiled->ok()) throw Error("compiling " + compiled->pattern() + ": " + compiled->error());
    compiled_ = std::move(compiled);
  });
  return *compiled_;
}

const PackageValues& packageValues() {
  static const PackageValues values;
  return values;
}

}  // namespace vorna
