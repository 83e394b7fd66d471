#include "identity/dispatch_secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::IdentityFixtureEnv;

TEST(DispatchSecret, IsTheFilesContentWithoutOneLineEnd) {
  struct Case {
    const char* content;
    const char* secret;
  };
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
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_EQ(loadDispatchSecret(path, f.env()), c.secret);
  }
}

TEST(DispatchSecret, TheFlagWinsOverTheVariableAndNeitherMeansNoSecret) {
  IdentityFixtureEnv f;
  const std::string fromFlag = (f.root() / "flag").string();
  const std::string fromVariable = (f.root() / "variable").string();
  std::ofstream(fromFlag) << "flag-secret\n";
  std::ofstream(fromVariable) << "variable-secret\n";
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
  std::ofstream(empty) << "";
  std::ofstream(newline) << "\n";
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(empty, f.env()); }),
            "dispatch secret file " + empty + " is empty");
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(newline, f.env()); }),
            "dispatch secret file " + newline + " is empty");
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(missing, f.env()); }),
            "reading dispatch secret file " + missing + ": open " + missing +
                ": no such file or directory");
  const std::string dir = f.root().string();
  EXPECT_EQ(testing::errorOf([&] { loadDispatchSecret(dir, f.env()); }),
            "reading dispatch secret file " + dir + ": read " + dir + ": is a directory");
}

}  // namespace
}  // namespace vorna
