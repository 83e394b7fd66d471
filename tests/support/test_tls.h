#pragma once

#include <filesystem>

namespace vorna::testing {

// A certificate authority made for this test process, and a server certificate it signed
// for 127.0.0.1 and localhost. Generated with the openssl tool on first use, into a temporary
// folder removed when the process ends. Tests trust it by setting SSL_CERT_FILE to caFile.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path serverCertificate;
  std::filesystem::path serverKey;
};

const TestCertificates& testCertificates();

}  // namespace vorna::testing
