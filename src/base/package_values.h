#pragma once

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vorna {

// A fixed regular expression compiled the first time it is used, so that a command that never
// matches it does not pay for it. Used where a `const re2::RE2&` is wanted. Thread-safe.
class LazyPattern {
 public:
  explicit LazyPattern(const char* pattern) : pattern_(pattern) {}
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  // The compiled expression. A fixed text that does not compile is a programming error
  // (vorna::Error).
  const re2::RE2& get() const;
  operator const re2::RE2&() const { return get(); }  // NOLINT(google-explicit-constructor)

  bool Match(const re2::StringPiece& text, size_t start, size_t end, re2::RE2::Anchor anchor,
             re2::StringPiece* submatch, int nsubmatch) const {
    return get().Match(text, start, end, anchor, submatch, nsubmatch);
  }

 private:
  const char* pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> compiled_;
};

// Values shared by several command families, built once and never changed.
struct PackageValues {
  PackageValues() = default;
  PackageValues(const PackageValues&) = delete;
  PackageValues& operator=(const PackageValues&) = delete;

  // CI run states after which a run no longer changes.
  const std::set<std::string, std::less<>> terminalCiStatuses{"success", "failure", "cancelled",
                                                              "skipped"};
  // Forge logins whose issue comments the dispatcher never routes (exact match).
  const std::set<std::string, std::less<>> botUsers{"forgejo-actions"};
  // A hyphen and decimal digits at the end of a slot name; group 1 is the digits.
  const LazyPattern slotNumberPattern{R"(-(\d+)$)"};
  // A compatibility token as the Matrix Authentication Service issues it.
  const LazyPattern compatibilityTokenPattern{"mct_[A-Za-z0-9_]+"};
  // The whole name of a new web application.
  const LazyPattern webAppNamePattern{"^[a-z][a-z0-9-]*$"};
};

// The values; the first call builds them.
const PackageValues& packageValues();

}  // namespace vorna
