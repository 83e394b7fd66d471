/*
 * Checks loadDispatchSecret against real files in a temporary directory: which file is chosen, how
 * its line end is cut and which files are refused. Each test has its own IdentityFixtureEnv whose
 * variables start with HOME alone, so the environment of the test run does not affect the result.
 * Secrets are written through writeSecretFile, because the loader looks at the mode before it
 * reads the content.
 */
#include "identity/dispatch_secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::IdentityFixtureEnv;

// A secret file as it should be: readable by its owner only.
void writeSecretFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test loads it.
  std::ofstream(path, std::ios::binary) << content;
  // A new file gets its mode from the umask, often 0644, which the loader would refuse; this
  // narrows it to 0600.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DispatchSecret, IsTheFilesContentWithoutOneLineEnd) {
  struct Case {
    const char* content;
    const char* secret;
  };
  // The loader drops one \n and then one \r, so \r\n goes as a whole, while spaces stay part of
  // the secret.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},  // only one line end is removed
      {" spaced out \n", " spaced out "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    IdentityFixtureEnv f;
    const std::string path = (f.root() / "secret").string();
    writeSecretFile(path, c.content);
    EXPECT_EQ(loadDispatchSecret(path, f.env()), c.secret);
  }
}

TEST(DispatchSecret, TheFlagWinsOverTheVariableAndNeitherMeansNoSecret) {
  IdentityFixtureEnv f;
  const std::string fromFlag = (f.root() / "flag").string();
  const std::string fromVariable = (f.root() / "variable").string();
  writeSecretFile(fromFlag, "flag-secret\n");
  writeSecretFile(fromVariable, "variable-secret\n");
  EXPECT_EQ(loadDispatchSecret("", f.env()), "");
  f.set("VORNA_DISPATCH_SECRET_FILE", fromVariable);
  EXPECT_EQ(loadDispatchSecret("", f.env()), "variable-secret");
  EXPECT_EQ(loadDispatchSecret(fromFlag, f.env()), "flag-secret");
}

TEST(DispatchSecret, AnEmptyOrUnreadableFileIsAnErrorThatNamesOnlyThePath) {
  IdentityFixtureEnv f;
  const std::string empty = (f.root() / "empty").string();
  const std::string newline = (f.root() / "newline").string();
  const std::string missing = (f.root() / "missing").string();
  writeSecretFile(empty, "");
  // The file holds one byte, but nothing is left after the line end is cut, so it counts as empty
  // too.
  writeSecretFile(newline, "\n");
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(empty, f.env()); }),
            "dispatch secret file " + empty + " is empty");
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(newline, f.env()); }),
            "dispatch secret file " + newline + " is empty");
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(missing, f.env()); }),
            "reading dispatch secret file " + missing + ": open " + missing +
                ": no such file or directory");
  // A directory opens for reading, and the mode check passes over what is not a regular file, so
  // the error comes from the read.
  const std::string dir = f.root().string();
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(dir, f.env()); }),
            "reading dispatch secret file " + dir + ": read " + dir + ": is a directory");
}

TEST(DispatchSecret, AFileThatGroupOrOthersMayUseIsRefusedWithoutReadingIt) {
  IdentityFixtureEnv f;
  const std::string path = (f.root() / "secret").string();
  writeSecretFile(path, "s3cret\n");
  // One bit within 077 is enough: 0610 gives the group no more than execute and is still refused.
  for (const auto mode : {0644, 0640, 0604, 0620, 0602, 0610}) {
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    const std::string error = testing::errorOf([&] { loadDispatchSecret(path, f.env()); });
    EXPECT_EQ(error, fmt::format("dispatch secret file {} is open to group or others (mode "
                                 "{:04o}); only its owner may read it: chmod 600 {}",
                                 path, mode, path));
  }
  // Both modes have no bit in 077; the owner's own write bit makes no difference.
  for (const auto mode : {0600, 0400}) {
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    EXPECT_EQ(loadDispatchSecret(path, f.env()), "s3cret") << mode;
  }
}

}  // namespace
}  // namespace vorna
