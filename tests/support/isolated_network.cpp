/*
 * Runs the calling test a second time, in a child started through unshare, and turns the child's
 * output and exit status into a result for the parent test. An environment variable tells the two
 * processes apart. A ready line printed at the end of the setup script separates a network that
 * could not be set up from a test that failed in it. The files bound over the system's live in a
 * temporary folder, which goes once the child has ended.
 */
#include "support/isolated_network.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/test_util.h"
#include "sys/process.h"

namespace vorna::testing {

namespace {

constexpr const char* kInsideVariable = "VORNA_TEST_ISOLATED_NETWORK";
constexpr const char* kReady = "isolated network ready";

// Marks the running test skipped (GTEST_SKIP returns from a function returning void).
void skip(const std::string& reason) {
  // The macro's return leaves only the lambda, so a caller of skip must still return by itself.
  [&] { GTEST_SKIP() << reason; }();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

bool insideIsolatedNetwork(const IsolatedNetwork& network) {
  if (const char* inside = ::getenv(kInsideVariable); inside != nullptr && *inside != '\0') {
    return true;
  }
  // This is null outside a running test, so the function may be called only from a test.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();

  char pattern[] = "/tmp/vorna-netns-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  // With set -e the first failing step ends the script, so the ready line appears only after every
  // mount and command worked.
  std::string script = "set -e\nip link set lo up\n";
  writeFile(dir / "hosts", network.hosts);
  script += "mount --bind " + shellQuote(dir / "hosts") + " /etc/hosts\n";
  if (!network.resolvConf.empty()) {
    writeFile(dir / "resolv.conf", network.resolvConf);
    script += "mount --bind " + shellQuote(dir / "resolv.conf") + " /etc/resolv.conf\n";
  }
  if (network.ownCertsFolder) {
    std::filesystem::create_directory(dir / "certs");
    script += "mount --bind " + shellQuote(dir / "certs") + " /etc/ssl/certs\n";
  }
  for (const std::string& command : network.commands) script += command + "\n";
  script += std::string("echo ") + kReady + " >&2\n";
  // "$0" is the argument after the script, here this test executable. exec lets its exit status
  // replace the shell's.
  script += "exec \"$0\" --gtest_filter=" + shellQuote(name) + "\n";

  sys::Command command;
  // Private propagation keeps the bind mounts below from spreading back to the machine's own mount
  // namespace.
  command.argv = {"unshare", "--net",
                  "--mount", "--propagation",
                  "private", "--",
                  "/bin/sh", "-c",
                  script,    std::filesystem::read_symlink("/proc/self/exe").string()};
  command.env = {{kInsideVariable, "1"}};
  command.err = sys::OutputTarget::stdoutToo();
  sys::ProcessResult result;
  try {
    result = sys::runProcess(command);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(dir);
    skip(std::string("network namespaces are not available here: ") + e.what());
    return false;
  }
  std::filesystem::remove_all(dir);
  if (result.out.find(kReady) == std::string::npos) {
    skip("network namespaces are not available here (they need root and unshare): " + result.out);
    return false;
  }
  // A skipped test exits with success, so only the text shows that the child did no work.
  if (result.out.find("[  SKIPPED ]") != std::string::npos && result.status.success()) {
    skip("skipped inside the isolated network:\n" + result.out);
    return false;
  }
  EXPECT_TRUE(result.status.success())
      << "inside the isolated network (" << result.status.describe() << "):\n"
      << result.out;
  // False after a success too, so the parent does not run the test's body outside the namespaces.
  return false;
}

}  // namespace vorna::testing
