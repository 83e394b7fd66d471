// `kubectl exec -n NS deployment/matrix-matrix-authentication-service -- mas-cli manage ...`:
// the chat accounts' administration tool, over files in <state>/mas:
//   users/<name>            an account (its display name); register-user creates it
//   tokens/<name>           the tokens issued for the account, one a line
//   register-fails/<name>   register-user of that name fails with this text (exit status 1)
//   token-fails/<name>      issue-compatibility-token fails with this text (exit status 1)
//   no-token/<name>         issue-compatibility-token succeeds but prints no token
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "standins/kubectl.h"

namespace vorna::standins {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "2026-01-01T00:00:00.000000Z  INFO mas_cli::commands::manage: ";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, const std::string& text, std::ios::openmode mode) {
  // Creates the parent folder on first use, so a test can start with an empty state folder.
  fs::create_directories(path.parent_path());
  // The caller picks the mode: trunc replaces an account's display name, app adds a token below
  // the earlier ones. The temporary stream is closed at the end of the statement.
  std::ofstream(path, std::ios::binary | mode) << text;
}

std::string randomText(size_t length) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kChars[pick(random)];
  return out;
}

KubectlReply failure(std::string text) { return KubectlReply{1, "", std::move(text)}; }

// Reads the flags in any order, then checks in turn for a username, --yes, a prepared failure and
// an existing account. Wrong usage exits with 2, a refused registration with 1. Only a run that
// passes every check writes the account file.
KubectlReply registerUser(const fs::path& mas, const std::vector<std::string>& tool) {
  bool yes = false;
  std::string displayName, username;
  // Starts at 1 because tool[0] is the subcommand.
  for (size_t i = 1; i < tool.size(); ++i) {
    if (tool[i] == "--yes") {
      yes = true;
    } else if (tool[i] == "--no-admin") {
    } else if (tool[i] == "--display-name" && i + 1 < tool.size()) {
      displayName = tool[++i];
    } else if (!tool[i].starts_with("-") && username.empty()) {
      username = tool[i];
    } else {
      return KubectlReply{2, "", "error: unexpected argument '" + tool[i] + "' found\n"};
    }
  }
  if (username.empty()) return KubectlReply{2, "", "error: a username is required\n"};
  if (!yes) return failure("Error: refusing to register without --yes on a non-interactive run\n");
  // Checked before the account lookup, so the prepared text wins even for a name that is already
  // registered.
  if (fs::exists(mas / "register-fails" / username)) {
    return failure(readText(mas / "register-fails" / username));
  }
  std::string log = kLog + std::string("Checking username username=") + username + "\n";
  if (fs::exists(mas / "users" / username)) {
    return failure(log + "Error: User already exists\n");
  }
  writeText(mas / "users" / username, displayName, std::ios::trunc);
  return KubectlReply{0, "", log + kLog + "User registered user.id=01J" + randomText(23) + "\n"};
}

KubectlReply issueToken(const fs::path& mas, const std::vector<std::string>& tool) {
  // Exactly the subcommand and a username; extra flags are refused with the same message.
  if (tool.size() != 2) return KubectlReply{2, "", "error: a username is required\n"};
  const std::string& username = tool[1];
  if (fs::exists(mas / "token-fails" / username)) {
    return failure(readText(mas / "token-fails" / username));
  }
  if (!fs::exists(mas / "users" / username)) return failure("Error: User not found\n");
  const std::string device = randomText(10);
  std::string log = kLog + std::string("Issuing token username=") + username + "\n";
  // The account must exist for this case too. The command exits with 0, leaves standard output
  // empty and stores nothing under tokens.
  if (fs::exists(mas / "no-token" / username)) {
    return KubectlReply{0, "",
                        log + kLog + "Compatibility session created device=" + device + "\n"};
  }
  const std::string token = "mct_" + randomText(30) + "_" + randomText(6);
  writeText(mas / "tokens" / username, token + "\n", std::ios::app);
  // The line with the token goes to standard output and the progress line to standard error, so a
  // caller must read the former to get the token.
  return KubectlReply{0,
                      kLog + std::string("Compatibility token issued: ") + token +
                          " compat_session.device=" + device + "\n",
                      log};
}

}  // namespace

std::optional<KubectlReply> kubectlMas(const KubectlInvocation& call) {
  const auto& a = call.args;
  // At least 8 arguments means that something follows "manage", so tool[0] below exists. The
  // namespace in a[2] may be anything.
  if (a.size() < 8 || a[0] != "exec" || a[1] != "-n" ||
      a[3] != "deployment/matrix-matrix-authentication-service" || a[4] != "--" ||
      a[5] != "mas-cli" || a[6] != "manage") {
    return std::nullopt;
  }
  const std::vector<std::string> tool(a.begin() + 7, a.end());
  const fs::path mas = call.state / "mas";
  if (tool[0] == "register-user") return registerUser(mas, tool);
  if (tool[0] == "issue-compatibility-token") return issueToken(mas, tool);
  return KubectlReply{2, "", "error: unrecognized subcommand '" + tool[0] + "'\n"};
}

}  // namespace vorna::standins
