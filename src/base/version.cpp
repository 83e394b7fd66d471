/*
 * Joins the build's own description and type with the version text OpenSSL itself reports.
 */
#include "base/version.h"

#include <openssl/crypto.h>

namespace vorna {

std::string opensslVersion() { return OpenSSL_version(OPENSSL_VERSION); }

std::string versionLine() {
  return std::string("vorna ") + buildDescription() + " (" + buildType() + ", " + opensslVersion() +
         ")";
}

}  // namespace vorna
