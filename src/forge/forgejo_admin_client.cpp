#include "forge/forgejo_admin_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_call.h"
#include "net/http_header.h"

namespace vorna::forge {
namespace {

JsonRecord tokenScopes() {
  return JsonRecord::array({"write:repository", "write:issue", "write:package", "read:user"});
}

// Overwrites the first header that matches the name, or appends one if none does. Replacing
// matters for doBasicAuth: the request from newRequest already carries the admin's Authorization
// header, and appending would send two.
void setHeader(net::HttpRequest& request, std::string_view name, std::string value) {
  for (net::HttpHeader& header : request.headers) {
    if (net::headerNameEquals(header.name, name)) {
      header.value = std::move(value);
      return;
    }
  }
  request.headers.push_back({std::string(name), std::move(value)});
}

// The trimmed reply for an error text (the credentials of the request are already masked).
std::string replyText(std::string_view body) { return net::replyExcerpt(trimSpace(body)); }

// A refusal is only ever quoted in an error: should the forge echo what it was sent (a bot's
// password, the Basic encoding of it, the admin token), that is masked there and then.
ForgejoReply replyTo(const net::HttpRequest& request, net::HttpResponse response) {
  if (response.status >= 300) response.body = net::maskCredentials(response.body, request);
  return {std::move(response.body), response.status};
}

// Whether the answer to GET users/{name} is an account: a JSON object with a login.
void checkUser(std::string_view body) {
  try {
    const JsonMap user = parseJson(body);
    if (!user.is_object()) throw Error("expected a JSON object of a user");
    if (jsonStringField(user, "login").empty()) throw Error("the user has no login");
  } catch (const Error& e) {
    throw wrap("parse user", e);
  }
}

// What an operator checks when the user list or user creation answers 404: a server without
// the admin API (not a Forgejo server, or a path in front of it) or one that hides it from
// non-administrators. (A 404 on one user's path means that user is missing.)
std::string adminHint(int status) {
  if (status != 404) return "";
  return " (check that --host names a Forgejo server and that the token is an "
         "administrator's: the admin API answers 404 otherwise)";
}

}  // namespace

ForgejoAdminClient::ForgejoAdminClient(net::HttpDoer& http, std::string_view baseUrl,
                                       std::string adminToken)
    : client_(http, std::string(withoutTrailingSlashes(baseUrl)), std::move(adminToken)) {}

ForgejoReply ForgejoAdminClient::doRequest(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body) const {
  net::HttpRequest request = client_.newRequest(method, path, body);
  setHeader(request, "Content-Type", "application/json");
  return replyTo(request, client_.send(request));
}

ForgejoReply ForgejoAdminClient::doBasicAuth(std::string_view method, std::string_view path,
                                             std::string_view user, std::string_view password,
                                             const std::optional<std::string>& body) const {
  net::HttpRequest request = client_.newRequest(method, path, body);
  setHeader(request, "Content-Type", "application/json");
  setHeader(request, "Authorization", net::basicAuthorization(user, password));
  return replyTo(request, client_.send(request));
}

bool ForgejoAdminClient::userExists(std::string_view user) const {
  // Logins are unique regardless of letter case, and so is this lookup: any account it finds
  // is one a create would collide with.
  const std::string path = "users/" + escapePathSegment(user);
  const ForgejoReply reply = doRequest("GET", path);
  if (reply.status == 404) return false;
  if (reply.status != 200) throw Error(fmt::format("GET {} returned HTTP {}", path, reply.status));
  checkUser(reply.body);
  return true;
}

void ForgejoAdminClient::createUser(std::string_view user, std::string_view email,
                                    std::string_view password) const {
  const JsonRecord body = {
      {"email", email},       {"login_name", user},   {"must_change_password", false},
      {"password", password}, {"send_notify", false}, {"source_id", 0},
      {"username", user}};
  const ForgejoReply reply = doRequest("POST", "admin/users", toJson(body));
  if (reply.status != 201) {
    throw Error(fmt::format("create user {}: HTTP {}: {}{}", quote(user), reply.status,
                            replyText(reply.body), adminHint(reply.status)));
  }
}

void ForgejoAdminClient::setPassword(std::string_view user, std::string_view password) const {
  const JsonRecord body = {{"login_name", user}, {"password", password}, {"source_id", 0}};
  const ForgejoReply reply =
      doRequest("PATCH", "admin/users/" + escapePathSegment(user), toJson(body));
  if (reply.status != 200) {
    throw Error(fmt::format("set password for {}: HTTP {}: {}", quote(user), reply.status,
                            replyText(reply.body)));
  }
}

std::string ForgejoAdminClient::generateToken(std::string_view user, std::string_view password,
                                              std::string_view tokenName) const {
  const JsonRecord body = {{"name", tokenName}, {"scopes", tokenScopes()}};
  const ForgejoReply reply =
      doBasicAuth("POST", fmt::format("users/{}/tokens", escapePathSegment(user)), user, password,
                  toJson(body));
  if (reply.status != 201) {
    throw Error(fmt::format("generate token for {}: HTTP {}: {}", quote(user), reply.status,
                            replyText(reply.body)));
  }
  std::string token;
  try {
    token = jsonStringField(parseJson(reply.body), "sha1");
  } catch (const Error& e) {
    throw wrap("parse token response", e);
  }
  if (token.empty()) {
    throw Error(fmt::format("generate token for {}: response missing sha1 field", quote(user)));
  }
  return token;
}

void ForgejoAdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                         std::string_view user) const {
  const std::string path = fmt::format("repos/{}/{}/collaborators/{}", escapePathSegment(owner),
                                       escapePathSegment(repo), escapePathSegment(user));
  const ForgejoReply reply = doRequest("PUT", path, toJson(JsonRecord{{"permission", "write"}}));
  // 204 also for an existing collaborator; 422 means there is no such user.
  if (reply.status == 422) {
    throw Error(fmt::format("add collaborator {} to {}/{}: no such user (HTTP 422: {})",
                            quote(user), owner, repo, replyText(reply.body)));
  }
  if (reply.status != 204) {
    throw Error(fmt::format("add collaborator {} to {}/{}: HTTP {}: {}", quote(user), owner, repo,
                            reply.status, replyText(reply.body)));
  }
}

// The cast cuts off fractions of a second, so two calls within the same second return the same
// name.
std::string botTokenName(std::chrono::system_clock::time_point now) {
  return fmt::format(
      "vorna-slot-{}",
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace vorna::forge
