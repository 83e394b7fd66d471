/*
 * Puts both token lookups through the same table of cases, since they differ only in variable,
 * file and error text. Each combination gets its own fixture environment, and the outcome is
 * either the returned token or the exact error.
 */
#include "cluster/search_token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

struct Service {
  std::string (*resolve)(const SlotEnvironment&);
  const char* variable;
  const char* file;
  const char* missing;
};

TEST(SearchTokenTest, TheVariableComesFirstThenTheTrimmedTokenFileBelowHome) {
  const std::vector<Service> services = {
      {resolveSourcebotToken, "SOURCEBOT_TOKEN", ".config/vorna/sourcebot-token",
       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
       "~/.config/vorna/sourcebot-token"},
      {resolveTypesenseToken, "TYPESENSE_API_KEY", ".config/vorna/typesense-token",
       "no Typesense token found; set TYPESENSE_API_KEY or write token to "
       "~/.config/vorna/typesense-token"},
  };
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> file;
    bool withHome;
    std::optional<std::string> want;  // nullopt: no token
  };
  // Trimming comes before the emptiness check, so a file of only white space holds no token. Inner
  // spaces stay, as in "from file".
  const std::vector<Case> cases = {
      {" from-env\n", "from-file", true, " from-env\n"},  // the variable as it is
      {"", "from-file\n", true, "from-file"},
      {std::nullopt, "\t from file \r\n", true, "from file"},
      {std::nullopt, " \n", true, std::nullopt},
      {std::nullopt, "", true, std::nullopt},
      {std::nullopt, std::nullopt, true, std::nullopt},
      {std::nullopt, "from-file", false, std::nullopt},
  };
  for (const Service& service : services) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(service.variable) + " " + c.variable.value_or("(unset)") + " " +
                   c.file.value_or("(no file)"));
      testing::IdentityFixtureEnv fixture;
      if (c.variable) fixture.set(service.variable, *c.variable);
      if (c.file) fixture.writeHomeFile(service.file, *c.file);
      // The token file exists in this case, but without HOME there is no path to it, so the error
      // is the same as for no file.
      if (!c.withHome) fixture.unset("HOME");
      std::string token;
      const std::string error = testing::errorOf([&] { token = service.resolve(fixture.env()); });
      if (c.want) {
        // errorOf gives this text when nothing was thrown.
        EXPECT_EQ(error, "(no error)");
        EXPECT_EQ(token, *c.want);
      } else {
        EXPECT_EQ(error, service.missing);
      }
    }
  }
}

TEST(SearchTokenTest, AnUnreadableTokenFileCountsAsNone) {
  testing::IdentityFixtureEnv fixture;
  // A directory stands where the file should be: the path exists but has no content to read. The
  // lookup must end in the ordinary missing-token error, not in a read error.
  std::filesystem::create_directories(fixture.home() / ".config/vorna/typesense-token");
  EXPECT_EQ(testing::errorOf([&] { resolveTypesenseToken(fixture.env()); }),
            "no Typesense token found; set TYPESENSE_API_KEY or write token to "
            "~/.config/vorna/typesense-token");
}

}  // namespace
}  // namespace vorna::cluster
