#include "identity/tokens.h"

#include <gtest/gtest.h>

#include <fstream>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::IdentityFixtureEnv;

constexpr const char* kHost = "forge.example.com";
// These texts repeat the resolvers' messages word for word, so a change of wording there must be
// made here too.
constexpr const char* kForgejoMissing =
    "no Forgejo token found; set FORGEJO_TOKEN, run 'vorna forgejo provision --save', or "
    "configure tea";
constexpr const char* kTokenMissing = "no token found; set FORGEJO_TOKEN or configure tea";
constexpr const char* kMatrixMissing =
    "no Matrix token found; set MATRIX_TOKEN, run 'vorna matrix provision --save', or set "
    "MATRIX_BOT_TOKEN";

// Each source holds a distinct token, so the result shows which one was used.
struct Sources {
  std::map<std::string, std::string> env;
  std::string credentials;  // file content; empty: no file
  bool tea = false;         // a tea login for kHost with token "tea"
};

// Takes a plain function pointer, so callers can pass only lambdas without captures; the host is
// therefore the constant kHost. The fixture lives for one call, which keeps one case's variables
// and files out of the next.
std::string resolveWith(const Sources& sources, std::string (*resolve)(const SlotEnvironment&)) {
  IdentityFixtureEnv f;
  for (const auto& [name, value] : sources.env) f.set(name, value);
  if (!sources.credentials.empty()) {
    f.writeHomeFile(".config/vorna/credentials.json", sources.credentials);
  }
  if (sources.tea) {
    // The url spells out kHost, so the two must change together or the tea login no longer
    // matches.
    f.writeHomeFile(".config/tea/config.yml",
                    "logins:\n  - url: https://forge.example.com\n    token: tea\n");
  }
  std::string token;
  std::string error = testing::errorOf([&] { token = resolve(f.env()); });
  // The "error: " prefix keeps a failure distinct from a token, so one string comparison covers
  // both outcomes.
  return error == "(no error)" ? token : "error: " + error;
}

const std::string kSlotEntry =
    R"({"vorna-slot-2": {"forgejo_token": "slot-ft", "matrix_token": "slot-mt"}})";
// Names a slot that the cases never run in, so the file decodes but the lookup of vorna-slot-2
// finds nothing.
const std::string kOtherSlotEntry = R"({"vorna-slot-9": {"forgejo_token": "x"}})";

struct Case {
  std::string why;
  Sources sources;
  std::string forgejo, token, matrix;  // results of the three resolvers
};

TEST(TokensTest, EachResolverTriesItsSourcesInOrder) {
  const Case cases[] = {
      {"environment first, even inside a slot with an entry",
       {{{"FORGEJO_TOKEN", "env-ft"},
         {"MATRIX_TOKEN", "env-mt"},
         {"MATRIX_BOT_TOKEN", "bot"},
         {"VORNA_SLOT", "vorna-slot-2"}},
        kSlotEntry,
        true},
       "env-ft",
       "env-ft",
       "env-mt"},
      {"the slot's entry before tea and the bot token",
       {{{"VORNA_SLOT", "vorna-slot-2"}, {"MATRIX_BOT_TOKEN", "bot"}}, kSlotEntry, true},
       "slot-ft",
       "tea",
       "slot-mt"},
      {"outside any slot the entry is not used",
       {{{"MATRIX_BOT_TOKEN", "bot"}}, kSlotEntry, true},
       "tea",
       "tea",
       "bot"},
      {"a slot without an entry falls through",
       {{{"VORNA_SLOT", "vorna-slot-2"}, {"MATRIX_BOT_TOKEN", "bot"}}, kOtherSlotEntry, true},
       "tea",
       "tea",
       "bot"},
      {"an undecodable credentials file is passed over silently",
       {{{"VORNA_SLOT", "vorna-slot-2"}, {"MATRIX_BOT_TOKEN", "bot"}}, "{oops", true},
       "tea",
       "tea",
       "bot"},
      {"empty variables count as unset",
       {{{"FORGEJO_TOKEN", ""}, {"MATRIX_TOKEN", ""}, {"MATRIX_BOT_TOKEN", ""}}, "", false},
       std::string("error: ") + kForgejoMissing,
       std::string("error: ") + kTokenMissing,
       std::string("error: ") + kMatrixMissing},
      {"environment values are not trimmed",
       {{{"FORGEJO_TOKEN", " ft "}, {"MATRIX_BOT_TOKEN", " bot "}}, "", false},
       " ft ",
       " ft ",
       " bot "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(
        resolveWith(c.sources,
                    [](const SlotEnvironment& env) { return resolveForgejoToken(kHost, env); }),
        c.forgejo);
    // In the second case a slot entry and a tea login are both present: this resolver gives "tea"
    // where resolveForgejoToken gives "slot-ft", because it passes over the slot.
    EXPECT_EQ(
        resolveWith(c.sources, [](const SlotEnvironment& env) { return resolveToken(kHost, env); }),
        c.token);
    EXPECT_EQ(
        resolveWith(c.sources, [](const SlotEnvironment& env) { return resolveMatrixToken(env); }),
        c.matrix);
  }
}

TEST(TokensTest, ATokenFileGivesItsTrimmedContentAndNamesOnlyItsPathOnFailure) {
  IdentityFixtureEnv f;
  const std::string path = (f.root() / "token").string();
  for (const char* content : {"tok-1", "tok-1\n", "  tok-1 \r\n"}) {
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(readTokenFile(path), "tok-1") << content;
  }
  std::ofstream(path, std::ios::binary) << " \n";
  EXPECT_EQ(testing::errorOf([&] { readTokenFile(path); }), "token file " + path + " is empty");
  const std::string missing = (f.root() / "missing").string();
  EXPECT_EQ(testing::errorOf([&] { readTokenFile(missing); }),
            "reading token file " + missing + ": open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace vorna
