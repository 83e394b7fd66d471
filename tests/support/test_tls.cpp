/*
 * Builds a throwaway certificate chain by running the openssl tool three times in one temporary
 * folder: a self-signed authority, a server key with its signing request, then the server
 * certificate signed by that authority. The order matters because the signing step reads files
 * that the earlier steps wrote. A function-local static holds the result, so callers share one set
 * of paths, usable until static destruction removes the folder.
 */
#include "support/test_tls.h"

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "sys/process.h"

namespace vorna::testing {

namespace {

namespace fs = std::filesystem;

void openssl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  sys::Command command;
  command.argv = std::move(args);
  // Running inside the folder lets the arguments name their files relatively.
  command.dir = dir;
  sys::runChecked(command);
}

// Owns the folder; removing it at exit keeps repeated test runs from filling /tmp.
struct GeneratedCertificates {
  TestCertificates files;
  TempDir folder{"vorna-test-ca"};

  GeneratedCertificates() {
    const fs::path& dir = folder.path();
    // With -nodes the private keys are written unencrypted, so no step needs a passphrase.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509", "-new"};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                         "/CN=vorna test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(dir, ca);
    std::vector<std::string> csr = {"req", "-new"};
    csr.insert(csr.end(), ecKey.begin(), ecKey.end());
    csr.insert(csr.end(),
               {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    openssl(dir, csr);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n";
    openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    files = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }
  GeneratedCertificates(const GeneratedCertificates&) = delete;
  GeneratedCertificates& operator=(const GeneratedCertificates&) = delete;
};

}  // namespace

const TestCertificates& testCertificates() {
  // If construction throws, the static stays uninitialised and the next call tries again.
  static const GeneratedCertificates generated;
  return generated.files;
}

}  // namespace vorna::testing
