#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_call.h"
#include "net/http_client.h"

// The request layer of the forge: Forgejo's REST API, version 1, under "/api/v1/",
// authenticated with "Authorization: token <token>".
namespace vorna::forge {

// Total time-out of one exchange of the issue, comment and pull-request commands.
inline constexpr std::chrono::seconds kForgejoTimeout{15};

// The forge's success rule: any status below 300; failures read "Forgejo returned HTTP %d: %s"
// with the reply text trimmed.
inline constexpr net::StatusRule kForgejoStatus{
    .who = "Forgejo", .limit = 300, .text = net::ReplyText::kTrimmed};

struct ForgejoReply {
  std::string body;
  int status = 0;
};

// The forge under one account, through the caller's HTTP client (which must outlive every
// copy). The base URL is used as given: commands build theirs with forgeBaseUrl, which
// removes trailing "/"s.
class ForgejoClient {
 public:
  ForgejoClient(net::HttpDoer& http, std::string baseUrl, std::string token);

  // The same forge and HTTP client under another account.
  ForgejoClient withToken(std::string token) const;

  // baseUrl + "/api/v1/" + path, with one leading "/" of the path dropped.
  std::string apiUrl(std::string_view path) const;
  // "Authorization: token <token>".
  net::HttpHeader authorization() const;

  // The request doRequest sends (Authorization, Accept, and Content-Type when a body is given;
  // an empty body counts), for an operation that judges the status itself (a 422 or 409 with a
  // meaning of its own) or authenticates otherwise (replace the Authorization header).
  net::HttpRequest newRequest(std::string_view method, std::string_view path,
                              const std::optional<std::string>& body = std::nullopt) const;
  // A POST of a JSON body with Authorization, Content-Type and Accept, for an operation that
  // sends it and judges the status itself. Throws when the URL is malformed (control bytes,
  // broken percent-escapes).
  net::HttpRequest newPostRequest(std::string_view path, std::string body) const;

  // Sends a request as it is; any status is a response. Transport failures come back unchanged.
  net::HttpResponse send(const net::HttpRequest& request) const;
  // Sends a request under the forge's success rule (kForgejoStatus).
  net::HttpResponse sendChecked(const net::HttpRequest& request) const;

  // Sends newRequest(method, path, body) under the forge's success rule. Transport failures
  // come back unchanged.
  ForgejoReply doRequest(std::string_view method, std::string_view path,
                         const std::optional<std::string>& body = std::nullopt) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  net::HttpDoer* http_;
  std::string baseUrl_;
  std::string token_;
};

// doRequest with GET (only the body is passed on), POST and PATCH.
std::string forgejoGet(const ForgejoClient& client, std::string_view path);
ForgejoReply forgejoPost(const ForgejoClient& client, std::string_view path, std::string body);
ForgejoReply forgejoPatch(const ForgejoClient& client, std::string_view path, std::string body);

// The JSON request body {"body": text} of a comment.
std::string commentRequestBody(std::string_view text);

}  // namespace vorna::forge
