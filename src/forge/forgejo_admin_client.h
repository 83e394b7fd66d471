#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "forge/forgejo_client.h"
#include "net/http_client.h"

// The forge's administration API as account provisioning uses it: the admin's token for
// every call but token creation, which authenticates as the bot itself (HTTP Basic).
namespace vorna::forge {

class ForgejoAdminClient {
 public:
  // The base URL is "https://" + host; every trailing "/" is removed.
  ForgejoAdminClient(net::HttpDoer& http, std::string_view baseUrl, std::string adminToken);

  // baseUrl + "/api/v1/" + path with the admin token, Accept and Content-Type (always). Any
  // status is an answer; transport failures come back unchanged.
  ForgejoReply doRequest(std::string_view method, std::string_view path,
                         const std::optional<std::string>& body = std::nullopt) const;
  // The same, authenticated as `user` with HTTP Basic instead of the token.
  ForgejoReply doBasicAuth(std::string_view method, std::string_view path, std::string_view user,
                           std::string_view password,
                           const std::optional<std::string>& body = std::nullopt) const;

  // Whether an account `user` exists (logins compare regardless of case): one GET
  // users/{user}, 200 or 404. Throws "GET users/<user> returned HTTP %d" for another status
  // or "parse user: <cause>" for a 200 that is not an account.
  bool userExists(std::string_view user) const;
  // Throws "create user %q: HTTP %d: %s" unless the forge answers 201.
  void createUser(std::string_view user, std::string_view email, std::string_view password) const;
  // Throws "set password for %q: HTTP %d: %s" unless the forge answers 200.
  void setPassword(std::string_view user, std::string_view password) const;
  // A new API token of `user`, created as that user. Throws "generate token for %q: HTTP %d:
  // %s" unless the forge answers 201, "parse token response: <cause>" for an answer that is
  // not a JSON object, "generate token for %q: response missing sha1 field" without a token.
  std::string generateToken(std::string_view user, std::string_view password,
                            std::string_view tokenName) const;
  // Write access for `user`; 204 (also for an existing collaborator) is success. Throws "add
  // collaborator %q to %s/%s: no such user (HTTP 422: %s)" for 422, "add collaborator %q to
  // %s/%s: HTTP %d: %s" for any other status.
  void addCollaborator(std::string_view owner, std::string_view repo, std::string_view user) const;

 private:
  ForgejoClient client_;
};

// "vorna-slot-<seconds since 1970-01-01 UTC>".
std::string botTokenName(std::chrono::system_clock::time_point now);

}  // namespace vorna::forge
