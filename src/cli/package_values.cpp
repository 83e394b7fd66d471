#include "cli/package_values.h"

#include "base/error.h"

namespace vorna::cli {

PackageValues::PackageValues()
    : slotNumberPattern(R"(-(\d+)$)"),
      compatibilityTokenPattern("mct_[A-Za-z0-9_]+"),
      webAppNamePattern("^[a-z][a-z0-9-]*$") {
  for (const re2::RE2* pattern :
       {&slotNumberPattern, &compatibilityTokenPattern, &webAppNamePattern}) {
    // The patterns are fixed texts: failing to compile one is a programming error.
    if (!pattern->ok()) throw Error("compiling " + pattern->pattern() + ": " + pattern->error());
  }
}

const PackageValues& packageValues() {
  static const PackageValues values;
  return values;
}

}  // namespace vorna::cli
