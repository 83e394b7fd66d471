/*
 * Answers account, token, collaborator and migration requests from one in-memory State, which the
 * ForgeAdmin object and the handlers registered with the forge share through a shared_ptr. A
 * wrapper made in the constructor locks the State's mutex around each operation, so the State's
 * member functions take no lock, while the public accessors lock for themselves and hand out
 * copies. An operation makes all its refusals before it changes anything, so a refused request
 * leaves no trace. Issued tokens and migrated repositories also go into the forge's own store,
 * where later requests to other operations find them.
 */
#include "standins/forge_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::standins {

using net::ServerResponse;

namespace {

constexpr int64_t kDefaultPageSize = 30;
// A larger ?limit is cut to this, not refused: limit=200 lists 50.
constexpr int64_t kMaxPageSize = 50;

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A positive whole number from the query, or the fallback for anything else. The text must be a
// number to its last character: "20" gives 20, while "20x", "0", "-3", an empty text and a number
// too large for int64_t all give the fallback, so a bad parameter never fails the request.
int64_t queryNumber(const Forge::Call& call, std::string_view name, int64_t fallback) {
  const std::string text = call.query(name);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return fallback;
  }
  return value;
}

// A text member of a JSON body, or nullopt for a missing member or one of another type.
std::optional<std::string> textMember(const JsonMap& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Text that does not parse and valid JSON of another kind, such as an array, both give nullopt;
// the operations here answer 422 for either.
std::optional<JsonMap> objectBody(const Forge::Call& call) {
  JsonMap body;
  try {
    body = parseJson(call.request.body);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  return body;
}

// Forgejo's rule for user names: letters, digits, "-", "_" and ".".
bool validLogin(std::string_view login) {
  // The emptiness check is needed because all_of is true for an empty range.
  return !login.empty() && std::all_of(login.begin(), login.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

// The data behind the operations and accessors. Its member functions expect mu to be held by the
// caller and must not lock it themselves, since a std::mutex cannot be taken twice by one thread.
struct ForgeAdmin::State {
  mutable std::mutex mu;
  // Compared with the caller's name exactly, unlike the logins in find.
  std::set<std::string> admins;
  // An account's place in this vector plus one is its id, so removing or reordering entries would
  // change the ids already answered.
  std::vector<Account> accounts;
  std::vector<std::string> passwords;
  // A new token replaces the entry here, but the earlier ones stay in the forge's store and go on
  // authenticating.
  std::map<std::string, std::string> lastTokens;                            // login -> token
  std::map<std::string, std::map<std::string, std::string>> collaborators;  // repo -> ...
  std::vector<Migration> migrations;
  int64_t lastTokenId = 0;

  // Ignores letter case. The pointer leads into the vector and is invalid once an account is
  // added, so it must not outlive the locked operation.
  Account* find(const std::string& login) {
    const auto it = std::find_if(accounts.begin(), accounts.end(),
                                 [&](const Account& a) { return lower(a.login) == lower(login); });
    return it == accounts.end() ? nullptr : &*it;
  }

  JsonRecord userJson(const Account& account) const {
    // The id is the position counted from 1: the third account created gets 3.
    const auto id = std::find_if(accounts.begin(), accounts.end(),
                                 [&](const Account& a) { return a.login == account.login; }) -
                    accounts.begin() + 1;
    return {{"id", id},
            {"login", account.login},
            {"email", account.email},
            {"is_admin", admins.count(account.login) > 0}};
  }

  // Returns the refusal to send, or nullopt when the caller may go on; operations call it first so
  // that a caller without rights learns nothing about users or repositories.
  std::optional<ServerResponse> refuseNonAdmin(const Forge::Call& call) const {
    if (admins.count(call.user) == 0) return Forge::error(403, "reqSiteAdmin");
    return std::nullopt;
  }

  ServerResponse listUsers(Forge::Call& call);
  ServerResponse getUser(Forge::Call& call);
  ServerResponse createUser(Forge::Call& call);
  ServerResponse editUser(Forge::Call& call);
  ServerResponse createToken(Forge::Call& call);
  ServerResponse addCollaborator(Forge::Call& call);
  ServerResponse migrate(Forge::Call& call);
};

// Every account as the forge lists it: by login in alphabetical order, narrowed only by an
// exact ?login_name (the forge has no name search and ignores parameters it does not know);
// ?limit (at most 50) and ?page (from 1).
ServerResponse ForgeAdmin::State::listUsers(Forge::Call& call) {
  if (auto refused = refuseNonAdmin(call)) return *refused;
  const std::string loginName = lower(call.query("login_name"));
  const int64_t limit = std::min(queryNumber(call, "limit", kDefaultPageSize), kMaxPageSize);
  // Entries on the pages before the one asked for: page 3 with a limit of 20 skips 40. A page past
  // the end gives an empty array, not an error.
  int64_t skip = (queryNumber(call, "page", 1) - 1) * limit;
  std::vector<const Account*> sorted;
  for (const Account& account : accounts) {
    if (loginName.empty() || lower(account.login) == loginName) sorted.push_back(&account);
  }
  // Compares in lower case, so that "Bob" comes after "alice"; a plain comparison would put
  // capitals first.
  std::sort(sorted.begin(), sorted.end(),
            [](const Account* a, const Account* b) { return lower(a->login) < lower(b->login); });
  JsonRecord page = JsonRecord::array();
  for (const Account* account : sorted) {
    if (skip > 0) {
      --skip;
      continue;
    }
    // Tested before adding, so the page stops at the limit: with five accounts, limit=2 and
    // page=2, two are skipped, the third and fourth are added and the fifth ends the loop.
    if (static_cast<int64_t>(page.size()) == limit) break;
    page.push_back(userJson(*account));
  }
  return Forge::json(200, page);
}

// One account by login, in any letter case.
ServerResponse ForgeAdmin::State::getUser(Forge::Call& call) {
  const Account* account = find(call.params.at("user"));
  if (account == nullptr) return Forge::error(404, "user redirect does not exist");
  return Forge::json(200, userJson(*account));
}

// Fields are checked one after the other and the first failure decides the message. A missing
// member or one that is not text reads as "" and so fails the same check as an empty one.
ServerResponse ForgeAdmin::State::createUser(Forge::Call& call) {
  if (auto refused = refuseNonAdmin(call)) return *refused;
  const std::optional<JsonMap> body = objectBody(call);
  if (!body) return Forge::error(422, "the request body must be a JSON object");
  const std::string login = textMember(*body, "username").value_or("");
  const std::string email = textMember(*body, "email").value_or("");
  const std::string password = textMember(*body, "password").value_or("");
  if (login.empty()) return Forge::error(422, "[Username]: Required");
  if (!validLogin(login)) return Forge::error(422, "[Username]: invalid username");
  if (email.find('@') == std::string::npos) return Forge::error(422, "[Email]: invalid email");
  if (password.empty()) return Forge::error(422, "[Password]: Required");
  // As find ignores case, "Bob" is refused when "bob" exists; otherwise a lookup could not tell
  // the two apart.
  if (find(login) != nullptr) {
    return Forge::error(422, fmt::format("user already exists [name: {}]", login));
  }
  // The true marks the account as created by a request; it starts without token names.
  accounts.push_back({login, email, password, true, {}});
  passwords.push_back(password);
  return Forge::json(201, userJson(accounts.back()));
}

ServerResponse ForgeAdmin::State::editUser(Forge::Call& call) {
  if (auto refused = refuseNonAdmin(call)) return *refused;
  Account* account = find(call.params.at("user"));
  if (account == nullptr) return Forge::error(404, "user does not exist");
  const std::optional<JsonMap> body = objectBody(call);
  if (!body) return Forge::error(422, "the request body must be a JSON object");
  // login_name must be present and not empty even when only the password is to change; its value
  // is not used further.
  if (textMember(*body, "login_name").value_or("").empty()) {
    return Forge::error(422, "[LoginName]: Required");
  }
  // A missing or empty password leaves the old one in force, and the request still answers 200.
  if (const auto password = textMember(*body, "password"); password && !password->empty()) {
    account->password = *password;
    passwords.push_back(*password);
  }
  return Forge::json(200, userJson(*account));
}

// As the account itself: HTTP Basic with its login and the password last set.
ServerResponse ForgeAdmin::State::createToken(Forge::Call& call) {
  const std::string auth = call.request.header("Authorization");
  // Another scheme gives nullopt, as does a failed decoding; both leave colon at npos below and
  // end in the same 401.
  const std::optional<std::string> credentials =
      auth.starts_with("Basic ") ? base64Decode(auth.substr(6)) : std::nullopt;
  // Splits at the first colon, so a password may contain colons itself: "bob:a:b" is the login
  // "bob" with the password "a:b".
  const size_t colon = credentials ? credentials->find(':') : std::string::npos;
  if (colon == std::string::npos) return Forge::error(401, "Unauthorized");
  const std::string login = credentials->substr(0, colon);
  Account* account = find(login);
  // The check for an empty stored password keeps an account without one from logging in with
  // "bob:".
  if (account == nullptr || account->password.empty() ||
      account->password != credentials->substr(colon + 1)) {
    return Forge::error(401, "user's password is invalid");
  }
  // Comes after the password check, so wrong credentials answer 401 whichever user the path names,
  // and 403 means a valid login for someone else's tokens.
  if (lower(login) != lower(call.params.at("user"))) {
    return Forge::error(403, "only the account itself may create its tokens");
  }
  const std::optional<JsonMap> body = objectBody(call);
  if (!body) return Forge::error(422, "the request body must be a JSON object");
  const std::string name = textMember(*body, "name").value_or("");
  if (name.empty()) return Forge::error(422, "[Name]: Required");
  // Names are unique within one account only; two accounts may use the same name.
  if (std::count(account->tokenNames.begin(), account->tokenNames.end(), name) > 0) {
    return Forge::error(400, "access token name has been used already");
  }
  // Only a non-empty array is required; the scopes themselves are not checked and go back in the
  // answer as they came.
  const auto scopes = body->find("scopes");
  if (scopes == body->end() || !scopes->is_array() || scopes->empty()) {
    return Forge::error(400, "access token must have a scope");
  }
  account->tokenNames.push_back(name);
  const int64_t id = ++lastTokenId;
  // Eight hex digits of the id, then the hash of the name padded to 32, which makes 40 characters
  // for ids of up to eight digits. The id keeps tokens apart when two accounts choose the same
  // name: the first token starts with 00000001.
  const std::string token = fmt::format("{:08x}{:032x}", id, std::hash<std::string>{}(name));
  lastTokens[account->login] = token;
  // From here on the forge knows the token. It is stored with the account's own spelling of the
  // login, whatever case the request used, because the admin check compares names exactly.
  call.store.users[token] = account->login;
  return Forge::json(201, JsonRecord{{"id", id},
                                     {"name", name},
                                     {"sha1", token},
                                     {"token_last_eight", token.substr(token.size() - 8)},
                                     {"scopes", *scopes}});
}

ServerResponse ForgeAdmin::State::addCollaborator(Forge::Call& call) {
  if (auto refused = refuseNonAdmin(call)) return *refused;
  const std::string repo = call.params.at("repo");
  if (call.store.repo(repo) == nullptr) return Forge::error(404, "The target couldn't be found.");
  // The forge answers 422 for a user that does not exist, and 204 for an existing
  // collaborator as for a new one.
  const Account* account = find(call.params.at("user"));
  if (account == nullptr) return Forge::error(422, "user does not exist");
  const std::optional<JsonMap> body = objectBody(call);
  // An unreadable body is treated like a missing permission and refused just below.
  const std::string permission = body ? textMember(*body, "permission").value_or("") : "";
  if (permission != "read" && permission != "write" && permission != "admin") {
    return Forge::error(422, "[Permission]: invalid permission");
  }
  // Stored under the account's own spelling of the login, so a second request in another letter
  // case replaces the permission and does not add a second collaborator.
  collaborators[repo][account->login] = permission;
  ServerResponse response;
  response.status = 204;
  return response;
}

// Only records the migration and creates the repository entry at once; nothing is fetched from
// clone_addr.
ServerResponse ForgeAdmin::State::migrate(Forge::Call& call) {
  const std::optional<JsonMap> body = objectBody(call);
  if (!body) return Forge::error(422, "the request body must be a JSON object");
  const std::string cloneAddr = textMember(*body, "clone_addr").value_or("");
  const std::string name = textMember(*body, "repo_name").value_or("");
  std::string owner = textMember(*body, "repo_owner").value_or("");
  // Without repo_owner the repository goes to the caller.
  if (owner.empty()) owner = call.user;
  if (cloneAddr.empty()) return Forge::error(422, "[CloneAddr]: Required");
  if (!cloneAddr.starts_with("https://") && !cloneAddr.starts_with("http://") &&
      !cloneAddr.starts_with("git://")) {
    return Forge::error(422, "Invalid url");
  }
  if (name.empty()) return Forge::error(422, "[RepoName]: Required");
  const std::string fullName = owner + "/" + name;
  if (call.store.repo(fullName) != nullptr) {
    return Forge::error(409, "The repository with the same name already exists.");
  }
  // Entered in the forge's store, so other operations find the repository and a second migration
  // to the same name answers 409.
  call.store.repos.try_emplace(fullName);
  // The body is kept unparsed so that a test can also check members that are not read here.
  migrations.push_back({call.request.body, fullName});
  // A missing member or one that is not a boolean counts as false, so the string "true" does not
  // set the flag.
  const auto flag = [&](const char* key) {
    const auto it = body->find(key);
    return it != body->end() && it->is_boolean() && it->get<bool>();
  };
  return Forge::json(
      201, JsonRecord{{"id", static_cast<int64_t>(migrations.size())},
                      {"owner", {{"login", owner}}},
                      {"name", name},
                      {"full_name", fullName},
                      {"html_url", call.store.baseUrl + "/" + fullName},
                      {"clone_url", call.store.baseUrl + "/" + fullName + ".git"},
                      {"mirror", flag("mirror")},
                      {"private", flag("private")},
                      {"mirror_interval", textMember(*body, "mirror_interval").value_or("")}});
}

// The loop must finish before the set is moved from. Each admin gets an account without a
// password, which cannot create tokens until a request sets one.
ForgeAdmin::ForgeAdmin(Forge& forge, std::set<std::string> admins)
    : state_(std::make_shared<State>()) {
  for (const std::string& admin : admins) addAccount(admin);
  state_->admins = std::move(admins);
  // The operations run under the forge's lock and take this one inside it.
  const auto bind = [state = state_](ServerResponse (State::*operation)(Forge::Call&)) {
    return [state, operation](Forge::Call& call) {
      std::lock_guard lock(state->mu);
      return ((*state).*operation)(call);
    };
  };
  forge.handle("GET", "admin/users", bind(&State::listUsers));
  forge.handle("GET", "users/{user}", bind(&State::getUser));
  forge.handle("POST", "admin/users", bind(&State::createUser));
  forge.handle("PATCH", "admin/users/{user}", bind(&State::editUser));
  // kOwn because the caller has no token yet: createToken checks the login and password itself.
  forge.handle("POST", "users/{user}/tokens", bind(&State::createToken), Forge::Auth::kOwn);
  forge.handle("PUT", "repos/{repo}/collaborators/{user}", bind(&State::addCollaborator));
  forge.handle("POST", "repos/migrate", bind(&State::migrate));
}

// Skips the checks of createUser, and the password does not show up in passwords().
void ForgeAdmin::addAccount(const std::string& login, const std::string& password) {
  std::lock_guard lock(state_->mu);
  state_->accounts.push_back({login, login + "@example.org", password, false, {}});
}

std::optional<ForgeAdmin::Account> ForgeAdmin::account(const std::string& login) const {
  std::lock_guard lock(state_->mu);
  const Account* account = state_->find(login);
  if (account == nullptr) return std::nullopt;
  return *account;
}

std::vector<ForgeAdmin::Account> ForgeAdmin::accounts() const {
  std::lock_guard lock(state_->mu);
  return state_->accounts;
}

std::vector<std::string> ForgeAdmin::passwords() const {
  std::lock_guard lock(state_->mu);
  return state_->passwords;
}

// The login must be spelled as the account has it; this lookup does not ignore case.
std::string ForgeAdmin::lastToken(const std::string& login) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->lastTokens.find(login);
  return it == state_->lastTokens.end() ? "" : it->second;
}

// Grants "write" without checking that the repository or account exists.
void ForgeAdmin::addCollaborator(const std::string& repo, const std::string& login) {
  std::lock_guard lock(state_->mu);
  state_->collaborators[repo][login] = "write";
}

std::map<std::string, std::string> ForgeAdmin::collaborators(const std::string& repo) const {
  std::lock_guard lock(state_->mu);
  // Looks up with find, since operator[] would add an empty entry for an unknown repository.
  const auto it = state_->collaborators.find(repo);
  return it == state_->collaborators.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<ForgeAdmin::Migration> ForgeAdmin::migrations() const {
  std::lock_guard lock(state_->mu);
  return state_->migrations;
}

}  // namespace vorna::standins
