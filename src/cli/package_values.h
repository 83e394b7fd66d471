#pragma once

#include <re2/re2.h>

#include <set>
#include <string>

namespace vorna::cli {

// Values shared by several command families, built once at start-up and never changed.
struct PackageValues {
  PackageValues();
  PackageValues(const PackageValues&) = delete;
  PackageValues& operator=(const PackageValues&) = delete;

  // CI run states after which a run no longer changes.
  const std::set<std::string, std::less<>> terminalCiStatuses{"success", "failure", "cancelled",
                                                              "skipped"};
  // Forge logins whose issue comments the dispatcher never routes (exact match).
  const std::set<std::string, std::less<>> botUsers{"forgejo-actions"};
  // A hyphen and decimal digits at the end of a slot name; group 1 is the digits.
  const re2::RE2 slotNumberPattern;
  // A compatibility token as the Matrix Authentication Service issues it.
  const re2::RE2 compatibilityTokenPattern;
  // The whole name of a new web application.
  const re2::RE2 webAppNamePattern;
};

// The values; the first call builds them (main makes that call before registering commands).
const PackageValues& packageValues();

}  // namespace vorna::cli
