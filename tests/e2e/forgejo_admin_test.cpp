// `vorna forgejo provision` and `vorna forgejo mirror-repo` against the stand-in forge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/forge_fixture.h"
#include "standins/forge_admin.h"
#include "support/test_util.h"

namespace vorna::testing {
namespace {

using standins::Forge;
using standins::ForgeAdmin;

// Drives the two administrator commands against a forge served over TLS and checks what they
// print, send and store. An AdminWorld bundles the sandbox, the forge and its account store;
// fixtures inherit from it, and the table-driven tests build one per case so that no account or
// request carries over. Provisioning a slot looks the account up, creates it if missing, sets a
// password, makes a token with that password and then grants repositories. Tests read this order
// from the request log and compare printed tokens with the ones the forge issued.
// expectNoPasswordLeak() then searches the output and the sandbox's files.
constexpr const char* kAdminToken = "root-token";
constexpr const char* kUserToken = "ana-token";  // a user without admin rights

// Whole seconds, the resolution of the stamp in token names, so a stamp can be compared with
// readings taken before and after a run.
int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string fileText(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real binary in a sandbox, with the stand-in forge over HTTPS as the deployment's forge,
// its administrator "root" and FORGEJO_TOKEN set to root's token.
struct AdminWorld {
  // ForgeAdmin attaches to the forge and supplies the admin routes; a Forge without it answers 404
  // to them.
  AdminWorld() : forge(tlsForgeOptions()), admin(forge, {"root"}) {
    forge.addUser(kAdminToken, "root");
    // Ana's token is valid but she is not in the administrator list, so admin requests made with
    // it get 403, not 401.
    forge.addUser(kUserToken, "ana");
    admin.addAccount("ana", "ana-password");
    forge.addRepo("lorimand/vorna");
    // The comma shows that --repo values are not split and that the name is percent-encoded in
    // request paths.
    forge.addRepo("lorimand/docs,extra");
    // Makes the binary accept the forge's certificate, which the test authority signed.
    sandbox.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
    sandbox.setEnv("VORNA_FORGE_HOST", forge.host());
    sandbox.setEnv("VORNA_MAIL_DOMAIN", "bots.example.org");
    sandbox.setEnv("FORGEJO_TOKEN", kAdminToken);
  }

  RunResult vorna(std::vector<std::string> args) { return runVorna(sandbox, std::move(args)); }

  // "METHOD path?query" of every request the forge received.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const Forge::Request& r : forge.requests()) {
      lines.push_back(r.method + " " + (r.query.empty() ? r.path : r.path + "?" + r.query));
    }
    return lines;
  }

  // No password the forge was given appears in the run's output or in any file in the
  // sandbox (HOME with the credentials file, the working directory, TMPDIR).
  void expectNoPasswordLeak(const RunResult& result) const {
    // These are the passwords that arrived in requests, not the seeded ones: the first
    // provisioning test counts three although two accounts were seeded with others. If a run
    // failed before it sent a password, the list is empty and the loop checks nothing.
    const std::vector<std::string> passwords = admin.passwords();
    for (const std::string& password : passwords) {
      EXPECT_EQ(result.out.find(password), std::string::npos) << password;
      EXPECT_EQ(result.err.find(password), std::string::npos) << password;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.root())) {
        // Directories and other special entries have no text to search.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(fileText(entry.path()).find(password), std::string::npos)
            << password << " in " << entry.path();
      }
    }
  }

  static std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::string out = "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                      std::string(90, '-') + "\n";
    for (const auto& row : rows) {
      // Columns are 20, 30 and 8 wide with one space between; the token comes last and is not
      // padded.
      out += padRight(row[0], 20) + " " + padRight(row[1], 30) + " " + padRight(row[2], 8) + " " +
             row[3] + "\n";
    }
    return out;
  }

  static std::string padRight(const std::string& text, size_t width) {
    // Longer text is returned whole. Without this test the unsigned subtraction would wrap round
    // and ask for an enormous string.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
  }

  // Members are built in this order: admin takes a reference to forge, so forge must be declared
  // before it.
  Sandbox sandbox;
  Forge forge;
  ForgeAdmin admin;
};

// The frame's failure: "Error: <message>" first, the bare message last, status 1, nothing on
// standard output.
void expectFailure(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + message)) << result.err;
  // A message ending in ": " is just the fixed start of a line whose rest comes from a parser or
  // the system, so the check on the last line is waived for it.
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n") || message.ends_with(": ")) << result.err;
}

// A failing run of `vorna forgejo <command> args...`, each from a fresh forge.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  // Changes the world before the run, for instance by replacing a route; nullptr leaves it as
  // built.
  std::function<void(AdminWorld&)> setUp;
  std::string message;  // a prefix when it ends in ": "
  // Includes the failing request: a refused password gives 3, for lookup, creation and password.
  size_t requests;      // that reach the forge
};

void expectFailures(const std::string& command, const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    AdminWorld w;
    // Calling an empty std::function would throw, and many cases have none.
    if (c.setUp) c.setUp(w);
    std::vector<std::string> args = {"forgejo", command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = w.vorna(args);
    expectFailure(result, c.message);
    // Pins the step at which the run stopped, and shows that nothing was sent after the failure.
    EXPECT_EQ(w.forge.requests().size(), c.requests);
    w.expectNoPasswordLeak(result);
  }
}

// googletest builds a new fixture object for each test, so each one starts with its own forge,
// accounts and sandbox. Inheriting lets the test bodies use the world's members directly.
class ProvisionTest : public ::testing::Test, protected AdminWorld {};

TEST_F(ProvisionTest, ANewAccountIsCreatedAnExistingOneOnlyGetsANewPasswordAndEachANewToken) {
  // Seeds the bot of the second slot, so one run covers both paths: slot 1 creates its account and
  // slot 2 finds one.
  admin.addAccount("claude-kmr-2", "old-password");
  const int64_t before = unixSeconds();
  const RunResult result = vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--slot",
                                  "vorna-slot-2", "--operator", "kmr"});
  const int64_t after = unixSeconds();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::string token1 = admin.lastToken("claude-kmr-1");
  const std::string token2 = admin.lastToken("claude-kmr-2");
  // Checked first because an empty token could otherwise match an empty column in the table below.
  ASSERT_FALSE(token1.empty());
  ASSERT_FALSE(token2.empty());
  // With --operator the name is agent, operator and the slot's number: vorna-slot-1 becomes
  // claude-kmr-1, with "claude" as the default agent.
  EXPECT_EQ(result.out, table({{"vorna-slot-1", "claude-kmr-1", "yes", token1},
                               {"vorna-slot-2", "claude-kmr-2", "no", token2}}));

  // Four requests for the new account, three for the existing one, which skips the creation. The
  // password is set by PATCH in both cases, even though the creation has just given the new
  // account one.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                "GET /api/v1/users/claude-kmr-1",
                                "POST /api/v1/admin/users",
                                "PATCH /api/v1/admin/users/claude-kmr-1",
                                "POST /api/v1/users/claude-kmr-1/tokens",
                                "GET /api/v1/users/claude-kmr-2",
                                "PATCH /api/v1/admin/users/claude-kmr-2",
                                "POST /api/v1/users/claude-kmr-2/tokens",
                            }));
  for (const Forge::Request& r : forge.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    // The token is requested as the bot itself, with its name and password, while the other
    // requests use the admin token. That is why the password has to be set before the token is
    // made: the command cannot know the old password of an existing account.
    if (r.path.ends_with("/tokens")) {
      EXPECT_TRUE(r.header("Authorization").starts_with("Basic ")) << r.header("Authorization");
    } else {
      EXPECT_EQ(r.header("Authorization"), std::string("token ") + kAdminToken);
    }
  }

  const auto created = admin.account("claude-kmr-1");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->createdByRequest);
  EXPECT_EQ(created->email, "claude-kmr-1@bots.example.org");
  const auto existing = admin.account("claude-kmr-2");
  ASSERT_TRUE(existing.has_value());
  EXPECT_FALSE(existing->createdByRequest);
  // The seeded password no longer works after a run; a 32-character one has replaced it.
  EXPECT_NE(existing->password, "old-password");
  EXPECT_EQ(existing->password.size(), 32u);
  ASSERT_EQ(existing->tokenNames.size(), 1u);
  // The name is the fixed prefix plus the Unix time, so "vorna-slot-1700000000" gives 1700000000.
  // The digits are not the slot's number, although the prefix looks like a slot name.
  const int64_t stamp =
      std::stoll(existing->tokenNames[0].substr(std::string("vorna-slot-").size()));
  EXPECT_TRUE(existing->tokenNames[0].starts_with("vorna-slot-"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Three passwords: the new account's first one, then one new password per slot.
  EXPECT_EQ(admin.passwords().size(), 3u);
  expectNoPasswordLeak(result);

  // The new tokens act as their bots on the rest of the forge.
  sandbox.setEnv("FORGEJO_TOKEN", token2);
  // The lookup passes and the creation gets 403, so the forge knows the token and sees an ordinary
  // account behind it; a token it did not know would not get that far. Without --operator the user
  // name is the slot plus "-bot".
  const RunResult nextRun = vorna({"forgejo", "provision", "--slot", "x", "--admin-token", token2});
  expectFailure(
      nextRun,
      "creating user \"x-bot\": create user \"x-bot\": HTTP 403: {\"message\":\"reqSiteAdmin\"}");
}

// The forge lists accounts alphabetically, 50 a page, whatever a name search asks for: the
// bot here is the 51st account, beyond the first page of any list.
TEST_F(ProvisionTest, AnExistingBotBeyondTheFirstPageOfAccountsIsFoundWithOneLookup) {
  // Numbers 10 to 58 make 49 accounts. With "ana" before them they fill the first 50 places, so
  // claude-kmr-1 is number 51.
  for (int i = 10; i < 59; ++i) admin.addAccount("bot-" + std::to_string(i));
  admin.addAccount("claude-kmr-1", "old");
  // Twenty accounts sort after the bot, so it is not the last entry either.
  for (int i = 10; i < 30; ++i) admin.addAccount("dev-" + std::to_string(i));
  const RunResult result =
      vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--operator", "kmr"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            table({{"vorna-slot-1", "claude-kmr-1", "no", admin.lastToken("claude-kmr-1")}}));
  // One request for the exact name settles whether the account exists. No list is read, and no
  // creation is tried.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                "GET /api/v1/users/claude-kmr-1",
                                "PATCH /api/v1/admin/users/claude-kmr-1",
                                "POST /api/v1/users/claude-kmr-1/tokens",
                            }));
  EXPECT_FALSE(admin.account("claude-kmr-1")->createdByRequest);
}

TEST_F(ProvisionTest, EachSlotsGrantsFollowItsTokenAndAnExistingCollaboratorIsFine) {
  // The second bot already has access to one of the two repositories, so its grant there repeats
  // an existing one and must not fail the run.
  admin.addCollaborator("lorimand/vorna", "claude-kmr-2");
  admin.addAccount("claude-kmr-2");
  // A comma belongs to the value: "lorimand/docs,extra" is one repository.
  const RunResult result =
      vorna({"forgejo", "provision", "--operator", "kmr", "--slot", "vorna-slot-1", "--slot",
             "vorna-slot-2", "--slot", "vorna-slot-3", "--repo", "lorimand/vorna", "--repo",
             "lorimand/docs,extra", "--format", "shell"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  // Collects each token request with the PUTs that come straight after it. Lookups, creations and
  // password changes are left out, so it does not matter here which accounts existed before.
  std::vector<std::string> afterTokens;
  const std::vector<std::string> lines = requestLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with("/tokens")) continue;
    afterTokens.push_back(lines[i]);
    // Stops at the first request that is not a PUT, so a grant sent at any other point would be
    // missing from the list.
    for (size_t j = i + 1; j < lines.size() && lines[j].starts_with("PUT "); ++j) {
      afterTokens.push_back(lines[j]);
    }
  }
  // The comma travels as %2C in the path, while the forge files the grant under the plain name, as
  // the check of its collaborators shows.
  EXPECT_EQ(afterTokens, (std::vector<std::string>{
                             "POST /api/v1/users/claude-kmr-1/tokens",
                             "PUT /api/v1/repos/lorimand/vorna/collaborators/claude-kmr-1",
                             "PUT /api/v1/repos/lorimand/docs%2Cextra/collaborators/claude-kmr-1",
                             "POST /api/v1/users/claude-kmr-2/tokens",
                             "PUT /api/v1/repos/lorimand/vorna/collaborators/claude-kmr-2",
                             "PUT /api/v1/repos/lorimand/docs%2Cextra/collaborators/claude-kmr-2",
                             "POST /api/v1/users/claude-kmr-3/tokens",
                             "PUT /api/v1/repos/lorimand/vorna/collaborators/claude-kmr-3",
                             "PUT /api/v1/repos/lorimand/docs%2Cextra/collaborators/claude-kmr-3",
                         }));
  // Counts PUTs over the whole log, including any outside the groups above: three slots times two
  // repositories make 6.
  size_t puts = 0;
  for (const Forge::Request& r : forge.requests()) {
    if (r.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(r.body, R"({"permission":"write"})");
  }
  EXPECT_EQ(puts, 6u);
  for (const char* repo : {"lorimand/vorna", "lorimand/docs,extra"}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(
        admin.collaborators(repo),
        (std::map<std::string, std::string>{
            {"claude-kmr-1", "write"}, {"claude-kmr-2", "write"}, {"claude-kmr-3", "write"}}));
  }
  // The shell form has one line per slot, in the order of the --slot flags, and no heading.
  EXPECT_EQ(result.out, "--slot-token vorna-slot-1=" + admin.lastToken("claude-kmr-1") +
                            "\n--slot-token vorna-slot-2=" + admin.lastToken("claude-kmr-2") +
                            "\n--slot-token vorna-slot-3=" + admin.lastToken("claude-kmr-3") +
                            "\n");
}

TEST_F(ProvisionTest, OnlyExactlyJsonAndShellSelectTheirForms) {
  // Gives the second slot an existing account, so that "Created" appears once as true and once as
  // false.
  admin.addAccount("vorna-slot-2-bot");
  RunResult result = vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--slot",
                            "vorna-slot-2", "--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The expected tokens are read from the forge after the run, since they are not known
  // beforehand.
  EXPECT_EQ(result.out,
            "[\n"
            "  {\n"
            "    \"Slot\": \"vorna-slot-1\",\n"
            "    \"Username\": \"vorna-slot-1-bot\",\n"
            "    \"Token\": \"" +
                admin.lastToken("vorna-slot-1-bot") +
                "\",\n"
                "    \"Created\": true\n"
                "  },\n"
                "  {\n"
                "    \"Slot\": \"vorna-slot-2\",\n"
                "    \"Username\": \"vorna-slot-2-bot\",\n"
                "    \"Token\": \"" +
                admin.lastToken("vorna-slot-2-bot") +
                "\",\n"
                "    \"Created\": false\n"
                "  }\n"
                "]\n");

  result = vorna({"forgejo", "provision", "--slot", "kube-slot-3", "--format", "shell"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "--slot-token kube-slot-3=" + admin.lastToken("kube-slot-3-bot") + "\n");

  // "JSON" in capitals is not "json", and the run falls back to the table without an error. The
  // slot "reviewer" carries no number, so the whole name follows agent and operator:
  // qwen-kmr-reviewer.
  result = vorna({"forgejo", "provision", "--slot", "reviewer", "--agent", "qwen", "--operator",
                  "kmr", "--format", "JSON"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(
      result.out,
      table({{"reviewer", "qwen-kmr-reviewer", "yes", admin.lastToken("qwen-kmr-reviewer")}}));
  // The output checked is that of the third run, but the passwords and the files searched are
  // those of all three.
  expectNoPasswordLeak(result);
}

TEST_F(ProvisionTest, SaveReplacesTheForgeValuesAndKeepsTheMatrixOnes) {
  const std::filesystem::path credentials = sandbox.home() / ".config/vorna/credentials.json";
  // Three situations in one file: slot 1 has old forge values next to matrix ones, the dispatcher
  // has no forge values, and slot 2 is absent.
  sandbox.writeFile(credentials,
                    R"({"vorna-slot-1": {"forgejo_token": "old", "forgejo_username": "old-bot",)"
                    R"( "matrix_token": "mx-1", "matrix_mxid": "@claude-kmr-1:example.org"},)"
                    R"( "vorna-dispatcher": {"matrix_token": "disp"}})");
  const RunResult result = vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--slot",
                                  "vorna-slot-2", "--operator", "kmr", "--save"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The file is merged, not rewritten from the run: slot 1 gets the new forge values beside its
  // matrix ones, the dispatcher is untouched, and slot 2 appears without matrix keys. Entries come
  // out sorted by name, so the dispatcher moves to the front.
  EXPECT_EQ(sandbox.readFile(credentials),
            "{\n"
            "  \"vorna-dispatcher\": {\n"
            "    \"matrix_token\": \"disp\"\n"
            "  },\n"
            "  \"vorna-slot-1\": {\n"
            "    \"forgejo_token\": \"" +
                admin.lastToken("claude-kmr-1") +
                "\",\n"
                "    \"forgejo_username\": \"claude-kmr-1\",\n"
                "    \"matrix_token\": \"mx-1\",\n"
                "    \"matrix_mxid\": \"@claude-kmr-1:example.org\"\n"
                "  },\n"
                "  \"vorna-slot-2\": {\n"
                "    \"forgejo_token\": \"" +
                admin.lastToken("claude-kmr-2") +
                "\",\n"
                "    \"forgejo_username\": \"claude-kmr-2\"\n"
                "  }\n"
                "}\n");
  expectNoPasswordLeak(result);
}

// The admin token from a file, so that it is on no command line; its shell form is what
// `dispatcher run --slot-token-file` reads.
TEST_F(ProvisionTest, TheAdminTokenComesFromAFile) {
  // With the variable gone, the file is the source of the token in this run.
  sandbox.unsetEnv("FORGEJO_TOKEN");
  // The file ends in a line feed, as an editor leaves it; the token must still be accepted as
  // root's.
  const std::string file = sandbox.writeFile("admin-token", std::string(kAdminToken) + "\n");
  RunResult result = vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--admin-token-file",
                            file, "--format", "shell"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "--slot-token vorna-slot-1=" + admin.lastToken("vorna-slot-1-bot") + "\n");

  const std::string missing = sandbox.path("no-such-file").string();
  // The unreadable file is reported with its path, not as a missing token.
  expectFailure(
      vorna({"forgejo", "provision", "--slot", "s", "--admin-token-file", missing}),
      "reading token file " + missing + ": open " + missing + ": no such file or directory");
}

TEST_F(ProvisionTest, ACredentialsFileThatCannotBeWrittenGivesAWarningAndTheRunGoesOn) {
  // A regular file where a directory is needed makes the write fail for any user. Permission bits
  // would not stop a run as root.
  sandbox.writeFile("not-a-dir", "");
  sandbox.setEnv("VORNA_CREDENTIALS_PATH", sandbox.path("not-a-dir/credentials.json").string());
  const RunResult result =
      vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--save", "--format", "shell"});
  // The forge has already issued the token by the time the save fails, so the run must still print
  // it; otherwise nobody would have it.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "--slot-token vorna-slot-1=" + admin.lastToken("vorna-slot-1-bot") + "\n");
  EXPECT_TRUE(result.err.starts_with("warning: could not save credentials for vorna-slot-1: "))
      << result.err;
  // Exactly one line feed: the warning is a single line and nothing follows it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST_F(ProvisionTest, AFailureMidRunPrintsNothingAndKeepsWhatTheEarlierSlotsGot) {
  // The invalid name stands in the middle, so the run has one finished slot behind it and one it
  // must not begin.
  const RunResult result = vorna({"forgejo", "provision", "--slot", "vorna-slot-1", "--slot",
                                  "bad slot", "--slot", "vorna-slot-3", "--save"});
  // This also requires empty standard output: results are printed after the last slot, so the
  // first slot's token does not appear there.
  expectFailure(result,
                "creating user \"bad slot-bot\": create user \"bad slot-bot\": HTTP 422: "
                "{\"message\":\"[Username]: invalid username\"}");
  EXPECT_EQ(requestLines().back(), "POST /api/v1/admin/users");
  EXPECT_EQ(requestLines().size(), 6u);  // four for the first slot, two for the second
  // Saving happens slot by slot, unlike printing, so the first token is on disk even though the
  // run failed. The third slot was never begun and has no entry.
  const std::string saved = sandbox.readFile(sandbox.home() / ".config/vorna/credentials.json");
  EXPECT_NE(saved.find(admin.lastToken("vorna-slot-1-bot")), std::string::npos) << saved;
  EXPECT_EQ(saved.find("vorna-slot-3"), std::string::npos) << saved;
  expectNoPasswordLeak(result);
}

// A forge that quotes the request in its refusal: what reaches the error is masked, whether
// the credential came in the Authorization header (the bot's Basic credentials, the admin
// token) or in the body (the new password).
TEST(ProvisionEchoTest, AnEchoingForgeGetsNoCredentialIntoTheError) {
  // Repeats the credentials in three forms: the header as sent, its decoded text and the request
  // body. Masking just one of them would let the others through.
  const auto echo = [](Forge::Call& call) {
    const std::string auth = call.request.header("Authorization");
    // Basic credentials start after the six characters of "Basic ". A token header has nothing to
    // decode and shows as "-".
    const std::optional<std::string> decoded =
        auth.starts_with("Basic ") ? base64Decode(auth.substr(6)) : std::nullopt;
    return Forge::error(401, "denied: Authorization: " + auth + "; as text: " +
                                 decoded.value_or("-") + "; body: " + call.request.body);
  };
  struct Case {
    const char* method;
    const char* pattern;
    // Says how the replaced route checks its caller: the token route takes the bot's own
    // credentials, the password route the admin token.
    Forge::Auth auth;
    std::string step;
  };
  const Case cases[] = {
      {"POST", "users/{user}/tokens", Forge::Auth::kOwn,
       "generating token for \"s-bot\": generate token for \"s-bot\": HTTP 401: "},
      {"PATCH", "admin/users/{user}", Forge::Auth::kToken,
       "setting password for \"s-bot\": set password for \"s-bot\": HTTP 401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    AdminWorld w;
    // One route is replaced and the earlier ones work as usual, so the forge has received a
    // password before the echoing step is reached.
    w.forge.handle(c.method, c.pattern, echo, c.auth);
    const RunResult result = w.vorna({"forgejo", "provision", "--slot", "s"});
    EXPECT_EQ(result.exitCode, 1);
    // The fixed start is searched for instead of comparing the whole error, whose remainder
    // depends on the random password.
    EXPECT_NE(result.err.find(c.step + "{\"message\":\"denied: Authorization: "), std::string::npos)
        << result.err;
    // Without this check the test would also pass if the forge's message were dropped altogether;
    // the mask shows that the echo arrived and was altered.
    EXPECT_NE(result.err.find("********"), std::string::npos) << result.err;
    std::vector<std::string> secrets{kAdminToken};
    for (const std::string& password : w.admin.passwords()) {
      secrets.push_back(password);
      // The encoded pair needs its own entry, because anyone can decode it back to the password
      // although the password does not occur in it as text. Alphabet and padding are those of a
      // Basic header.
      secrets.push_back(
          base64Encode("s-bot:" + password, Base64Alphabet::kStandard, Base64Padding::kPadded));
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << secret << " in " << result.err;
    }
    w.expectNoPasswordLeak(result);
  }
}

// Against a server without the admin API the error says what to check; asked for shell lines, the
// run prints none and fails, so a script with `set -e` stops before it starts a dispatcher without
// per-slot tokens.
TEST_F(ProvisionTest, ARefusedAdminApiSaysWhatToCheckAndAShellScriptStopsOnIt) {
  Forge plain(tlsForgeOptions());  // a forge without the admin routes
  // The same token is registered here, so what fails is the missing routes and not the sign-in.
  plain.addUser(kAdminToken, "root");
  // The account lookup's 404 reads as "no such account"; the creation's 404 says what to check.
  const std::string notFound =
      "creating user \"vorna-slot-1-bot\": create user \"vorna-slot-1-bot\": HTTP 404: "
      "{\"message\":\"not found\"} (check that --host names a Forgejo server and that the token "
      "is an administrator's: the admin API answers 404 otherwise)";
  expectFailure(vorna({"forgejo", "provision", "--host", plain.host(), "--slot", "vorna-slot-1",
                       "--format", "shell"}),
                notFound);

  // The README's rehearsal: provision into a variable under set -e, then start the dispatcher.
  sandbox.writeFile("rehearse.sh",
                    "set -e\n"
                    "SLOT_TOKENS=$(\"$1\" forgejo provision --host \"$2\" --slot "
                    "vorna-slot-1 --format shell)\n"
                    "echo started dispatcher with $SLOT_TOKENS\n");
  // What follows the script's path becomes $1, the binary, and $2, the host. A plain assignment
  // takes the exit status of its command substitution, so `set -e` sees the failure; written as
  // `export SLOT_TOKENS=$(...)` it would be hidden by the status of export.
  const RunResult script = runInSandbox(
      sandbox, {"/bin/sh", sandbox.path("rehearse.sh").string(), VORNA_BINARY, plain.host()});
  EXPECT_NE(script.exitCode, 0);
  // Empty output shows that the echo standing for the dispatcher's start never ran.
  EXPECT_EQ(script.out, "");
  EXPECT_NE(script.err.find(notFound), std::string::npos) << script.err;
}

// A pasted https address is taken as its host name; another scheme is refused with a hint.
TEST_F(ProvisionTest, AUrlGivenToHostIsTakenAsItsHostOrRefused) {
  // Both the scheme and the trailing slash have to go before the host is used.
  const RunResult result = vorna({"forgejo", "provision", "--host", "https://" + forge.host() + "/",
                                  "--slot", "vorna-slot-1", "--format", "shell"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "--slot-token vorna-slot-1=" + admin.lastToken("vorna-slot-1-bot") + "\n");
  // The host itself is right, but http is refused and not quietly changed to https.
  expectFailure(vorna({"forgejo", "provision", "--host", "http://" + forge.host(), "--slot", "s"}),
                "--host \"http://" + forge.host() +
                    "\": give a host name, not a URL (the forge is reached over https)");
}

// The standalone stand-in forge (`vorna-standins forge`, what `make demo` and a rehearsal on one
// machine run) has the admin API: provisioning works against it, and the bot's new token acts.
TEST(StandaloneForgeTest, AnOperatorCanRehearseProvisioningAgainstIt) {
  // No AdminWorld here: the forge is a separate process, so the test learns its address from its
  // output and sees its state through further commands.
  Sandbox sandbox;
  sandbox.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
  ServiceProcess forge(
      sandbox, {kStandinsBinary, "forge", "--cert", testCertificates().serverCertificate.string(),
                "--key", testCertificates().serverKey.string(), "--repo", "o/r", "--user",
                "root-token=root", "--admin", "root", "--permission", "o/r:ann=write"});
  // The URL is printed once the forge listens. If the line never came, find() below would give
  // npos and substr() would throw, so the test stops here.
  ASSERT_TRUE(forge.waitForOutput("listening on https://")) << forge.err();
  const std::string url = forge.out().substr(forge.out().find("https://"));
  const std::string host = url.substr(8, url.find('\n') - 8);
  const RunResult provision =
      runVorna(sandbox, {"forgejo", "provision", "--host", host, "--admin-token", "root-token",
                         "--slot", "s-1", "--repo", "o/r", "--format", "shell"});
  ASSERT_EQ(provision.exitCode, 0) << provision.err;
  ASSERT_TRUE(provision.out.starts_with("--slot-token s-1=")) << provision.out;
  // "--slot-token s-1=" is 17 characters long: 13 up to and including the space, then 4 for
  // "s-1=".
  std::string token = provision.out.substr(17);
  token.pop_back();  // the line feed
  // From here on the commands act as the bot, so the issue's author below proves whose token it
  // is.
  sandbox.setEnv("FORGEJO_TOKEN", token);
  const RunResult created =
      runVorna(sandbox, {"issue", "create", "o/r", "--title", "From the bot", "--host", host});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  const RunResult shown = runVorna(sandbox, {"issue", "view", "o/r", "1", "--host", host});
  EXPECT_NE(shown.out.find("@s-1-bot"), std::string::npos) << shown.out;
}

// Every message of the command, each from a fresh forge.
TEST(ProvisionMessagesTest, EachFailureNamesItsStep) {
  // Turns an answer into a setUp step that replaces the token route. kOwn keeps that route on the
  // bot's own credentials. The operation is captured by value because the returned function
  // outlives this call.
  const auto replaceTokenCreation = [](Forge::Operation operation) {
    return [operation](AdminWorld& w) {
      w.forge.handle("POST", "users/{user}/tokens", operation, Forge::Auth::kOwn);
    };
  };
  // A port that was just found free, so no forge answers there.
  const std::string unreachable = "127.0.0.1:" + std::to_string(freePort());
  // The counts follow the order of the steps: 1 is the lookup, 2 the creation, 3 the password, 4
  // the token and 5 the first grant. A zero means that the run stopped before it reached this
  // forge, as with the third --repo value, which is checked before the first request although the
  // two before it are well formed.
  expectFailures(
      "provision",
      {
          {"no slot", {}, nullptr, "at least one --slot is required", 0},
          {"no admin token",
           {"--slot", "s"},
           [](AdminWorld& w) { w.sandbox.unsetEnv("FORGEJO_TOKEN"); },
           "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
           "--admin-token or FORGEJO_TOKEN, or configure tea)",
           0},
          {"a bad third repo",
           {"--slot", "s", "--repo", "lorimand/vorna", "--repo", "lorimand/docs", "--repo",
            "lorimand"},
           nullptr,
           "--repo \"lorimand\" must be in owner/repo format",
           0},
          {"not an admin",
           {"--slot", "s", "--admin-token", kUserToken},
           nullptr,
           "creating user \"s-bot\": create user \"s-bot\": HTTP 403: "
           "{\"message\":\"reqSiteAdmin\"}",
           2},
          {"user lookup not JSON",
           {"--slot", "s"},
           [](AdminWorld& w) {
             // The status is left at its default, which counts as success, so the failure arises
             // when the body is parsed.
             w.forge.handle("GET", "users/{user}", [](Forge::Call&) {
               net::ServerResponse response;
               response.body = "<html>maintenance</html>";
               return response;
             });
           },
           "checking user \"s-bot\": parse user: ",
           1},
          {"account refused",
           {"--slot", "a/b"},
           nullptr,
           "creating user \"a/b-bot\": create user \"a/b-bot\": HTTP 422: "
           "{\"message\":\"[Username]: invalid username\"}",
           2},
          {"password refused",
           {"--slot", "s"},
           [](AdminWorld& w) {
             // The account is looked up and created normally before this, so the refusal is the
             // third request.
             w.forge.handle("PATCH", "admin/users/{user}", [](Forge::Call&) {
               return Forge::error(422, "[Password]: password is too weak");
             });
           },
           "setting password for \"s-bot\": set password for \"s-bot\": HTTP 422: "
           "{\"message\":\"[Password]: password is too weak\"}",
           3},
          {"token refused",
           {"--slot", "s"},
           replaceTokenCreation([](Forge::Call&) { return Forge::error(401, "Unauthorized"); }),
           "generating token for \"s-bot\": generate token for \"s-bot\": HTTP 401: "
           "{\"message\":\"Unauthorized\"}",
           4},
          {"token answer without sha1",
           {"--slot", "s"},
           replaceTokenCreation([](Forge::Call&) {
             // Valid JSON with a success status but without "sha1", the field the token is read
             // from. The run must fail and not report an empty token.
             return Forge::json(201, JsonRecord{{"id", 1}, {"name", "n"}});
           }),
           "generating token for \"s-bot\": generate token for \"s-bot\": response missing sha1 "
           "field",
           4},
          {"token answer not JSON",
           {"--slot", "s"},
           replaceTokenCreation([](Forge::Call&) {
             // With status 201 the answer passes the status check and the plain text reaches the
             // parser.
             net::ServerResponse response;
             response.status = 201;
             response.body = "created";
             return response;
           }),
           "generating token for \"s-bot\": parse token response: ",
           4},
          {"grant refused",
           {"--slot", "s", "--repo", "lorimand/missing"},
           nullptr,
           "granting \"s-bot\" access to lorimand/missing: add collaborator \"s-bot\" to "
           "lorimand/missing: HTTP 404: {\"message\":\"The target couldn't be found.\"}",
           5},
          {"grant to an account the forge does not know",
           {"--slot", "s", "--repo", "lorimand/vorna"},
           [](AdminWorld& w) {
             // For a grant, 422 is reworded as "no such user" with the forge's answer in brackets,
             // while the 404 of the case above is passed on as it came.
             w.forge.handle("PUT", "repos/{repo}/collaborators/{user}",
                            [](Forge::Call&) { return Forge::error(422, "user does not exist"); });
           },
           "granting \"s-bot\" access to lorimand/vorna: add collaborator \"s-bot\" to "
           "lorimand/vorna: no such user (HTTP 422: {\"message\":\"user does not exist\"})",
           5},
          {"forge unreachable",
           {"--slot", "s", "--host", unreachable},
           nullptr,
           "checking user \"s-bot\": Get \"https://" + unreachable + "/api/v1/users/s-bot\": ",
           0},
      });
}

TEST(ProvisionHelpTest, TheGroupListsBothCommandsAndEachFlagHasItsHelp) {
  AdminWorld w;
  RunResult result = w.vorna({"forgejo", "--help"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Manage Forgejo resources (users, tokens, etc.)\n"))
      << result.out;
  // "mirror-repo" is the longer name, so one space follows it and three follow "provision"; the
  // descriptions line up.
  EXPECT_NE(result.out.find("mirror-repo Create a live Forgejo mirror of an external repository"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(
                "provision   Declaratively provision per-slot Forgejo accounts and API tokens"),
            std::string::npos)
      << result.out;

  result = w.vorna({"forgejo", "provision", "--help"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The default mail domain in this help is the one AdminWorld sets in VORNA_MAIL_DOMAIN, so the
  // text depends on the environment of the run.
  for (const char* text : {
           "Forgejo admin token (or set FORGEJO_TOKEN / tea config)",
           "Slot name to provision (repeatable, e.g. vorna-slot-1)",
           "Agent model prefix for username derivation (e.g. claude → claude-kmr-N, qwen → "
           "qwen-kmr-N) (default \"claude\")",
           "Operator prefix for username derivation (e.g. kmr → <agent>-kmr-N)",
           "Grant write access to this repo (repeatable, format: owner/repo)",
           "Domain for bot account email addresses (default \"bots.example.org\")",
           "Output format: table, shell, json (default \"table\")",
           "Save tokens to ~/.config/vorna/credentials.json",
       }) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }

  result = w.vorna({"forgejo", "mirror-repo", "--help"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The default interval shown here is the text that goes into the request when --mirror-interval
  // is not given.
  for (const char* text : {
           "Usage:\n  vorna forgejo mirror-repo <remote-url> [flags]",
           "Forgejo owner for the new repo (required)",
           "Repo name on Forgejo (default: inferred from URL)",
           "Make the mirrored repo private",
           "How often to sync from the remote (default \"8h0m0s\")",
           "k8s/configs/environments/sourcebot/main.jsonnet",
           "bazel run //k8s/configs/environments/sourcebot:sourcebot.apply",
       }) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

class MirrorRepoTest : public ::testing::Test, protected AdminWorld {};

TEST_F(MirrorRepoTest, ItAsksForAPullMirrorAndASecondRunFindsTheNameTaken) {
  RunResult result =
      vorna({"forgejo", "mirror-repo", "https://github.com/acme/widget.git", "--owner", "mirrors"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The repository name is the last part of the URL without ".git".
  EXPECT_EQ(result.out, "Mirrored: " + forge.url() +
                            "/mirrors/widget\nAdd to sourcebot configmap: \"lorimand/widget\"\n");
  EXPECT_EQ(result.err, "");
  const auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/repos/migrate");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("token ") + kAdminToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // clone_addr keeps the URL exactly as typed, ".git" included, while repo_name drops the suffix.
  EXPECT_EQ(requests[0].body,
            R"({"clone_addr":"https://github.com/acme/widget.git","repo_name":"widget",)"
            R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"8h0m0s","private":false})");

  // Without ".git" the URL names the same repository, which now exists.
  result =
      vorna({"forgejo", "mirror-repo", "https://github.com/acme/widget", "--owner", "mirrors"});
  expectFailure(result, "repository already exists on Forgejo");
  // The forge recorded one migration, so the second run changed nothing.
  EXPECT_EQ(admin.migrations().size(), 1u);
}

TEST_F(MirrorRepoTest, TheFlagsGoIntoTheRequestAsGiven) {
  // The host is given with a trailing slash, which must not end up in the printed address or the
  // request path.
  const RunResult result = vorna({"forgejo", "mirror-repo", "https://gitlab.com/acme/tools.git",
                                  "--owner", "mirrors", "--name", "acme-tools", "--private",
                                  "--mirror-interval", "24h", "--host", forge.host() + "/"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The hint names lorimand whatever the owner.
  EXPECT_EQ(result.out, "Mirrored: " + forge.url() +
                            "/mirrors/acme-tools\nAdd to sourcebot configmap: "
                            "\"lorimand/acme-tools\"\n");
  ASSERT_EQ(admin.migrations().size(), 1u);
  // The interval is passed on as typed: "24h" is not rewritten in the longer form of the default,
  // "8h0m0s".
  EXPECT_EQ(admin.migrations()[0].body,
            R"({"clone_addr":"https://gitlab.com/acme/tools.git","repo_name":"acme-tools",)"
            R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"24h","private":true})");
  EXPECT_EQ(forge.requests().at(0).path, "/api/v1/repos/migrate");
}

TEST(MirrorRepoMessagesTest, EachFailureIsReported) {
  const std::string unreachable = "127.0.0.1:" + std::to_string(freePort());
  // The command makes a single request, so a count is 0 when it stops locally and 1 when the forge
  // answered. The case without a token lacks the owner too, which shows that the token is looked
  // up first. The unreachable case counts 0 because its --host points away from the forge being
  // counted.
  expectFailures(
      "mirror-repo",
      {
          {"no argument", {"--owner", "m"}, nullptr, "accepts 1 arg(s), received 0", 0},
          {"two arguments", {"a", "b", "--owner", "m"}, nullptr, "accepts 1 arg(s), received 2", 0},
          {"no token, reported before the owner",
           {"https://x.example/a.git"},
           [](AdminWorld& w) { w.sandbox.unsetEnv("FORGEJO_TOKEN"); },
           "no token found; set FORGEJO_TOKEN or configure tea",
           0},
          {"no owner", {"https://x.example/a.git"}, nullptr, "--owner is required", 0},
          {"name taken",
           {"https://x.example/vorna.git", "--owner", "lorimand"},
           nullptr,
           "repository already exists on Forgejo",
           1},
          {"refused by the forge",
           {"ftp://x.example/a.git", "--owner", "m"},
           nullptr,
           "Forgejo returned HTTP 422: {\"message\":\"Invalid url\"}",
           1},
          {"answer not JSON",
           {"https://x.example/a.git", "--owner", "m"},
           [](AdminWorld& w) {
             // A success status with a body that is not JSON: the mirror may exist by then, but
             // the run still fails because it cannot read the answer.
             w.forge.handle("POST", "repos/migrate", [](Forge::Call&) {
               net::ServerResponse response;
               response.status = 201;
               response.body = "created";
               return response;
             });
           },
           "parsing response: ",
           1},
          {"forge unreachable",
           {"https://x.example/a.git", "--owner", "m", "--host", unreachable},
           nullptr,
           "Post \"https://" + unreachable + "/api/v1/repos/migrate\": ",
           0},
      });
}

}  // namespace
}  // namespace vorna::testing
