#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/http_client.h"

// The request layer of the forge commands: Forgejo's REST API, version 1, under "/api/v1/",
// authenticated with "Authorization: token <token>".
namespace vorna::forge {

// Total time-out of one exchange of the issue, comment and pull-request commands.
inline constexpr std::chrono::seconds kForgejoTimeout{15};

struct ForgejoReply {
  std::string body;
  int status = 0;
};

// One request context. The base URL is "https://" + host; every trailing "/" is removed.
class ForgejoClient {
 public:
  // With a new client of kForgejoTimeout.
  ForgejoClient(std::string_view baseUrl, std::string token);
  // Through the caller's client (which must outlive this object).
  ForgejoClient(std::string_view baseUrl, std::string token, net::HttpDoer& http);
  ForgejoClient(net::HttpDoer& http, std::string_view baseUrl, std::string token)
      : ForgejoClient(baseUrl, std::move(token), http) {}

  // The request doRequest sends, for an operation that judges the status itself (a 422 or 409
  // with a meaning of its own) or authenticates otherwise (replace the Authorization header).
  net::HttpRequest newRequest(std::string_view method, std::string_view path,
                              const std::optional<std::string>& body = std::nullopt) const;
  // Sends a request as it is; any status is a response. Transport failures come back unchanged.
  net::HttpResponse send(const net::HttpRequest& request) const;

  // Sends `method` to baseUrl + "/api/v1/" + path (one leading "/" of the path dropped) with
  // Authorization and Accept, and Content-Type when a body is given (an empty body counts).
  // A status below 300 is success; otherwise throws "Forgejo returned HTTP %d: %s" with the
  // reply text trimmed. Transport failures come back unchanged.
  ForgejoReply doRequest(std::string_view method, std::string_view path,
                         const std::optional<std::string>& body = std::nullopt) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<net::HttpDoer> ownClient_;
  net::HttpDoer* http_;
};

// One exchange each through a fresh ForgejoClient; GET passes only the body on.
std::string forgejoGet(std::string_view baseUrl, std::string_view path, std::string_view token);
ForgejoReply forgejoPost(std::string_view baseUrl, std::string_view path, std::string_view token,
                         std::string body);
ForgejoReply forgejoPatch(std::string_view baseUrl, std::string_view path, std::string_view token,
                          std::string body);

// A POST of a JSON body to a full URL with Authorization, Content-Type and Accept, for a
// caller that sends it with its own client and judges the status itself. Throws when the
// URL is malformed.
net::HttpRequest newPostRequest(std::string url, std::string_view token, std::string body);

// Posts a comment on an issue or pull request (they share the path) exactly as the
// dispatcher's acknowledgements need it: POST
// "<baseURL>/api/v1/repos/<repo>/issues/<number>/comments" with {"body": text},
// Content-Type and Authorization, through the caller's client (and its time-out). The base URL
// is used as given. Returns the reply when its status is below 300, else throws
// "Forgejo returned HTTP %d: %s" (reply text trimmed); transport failures come back unchanged.
net::HttpResponse postIssueComment(net::HttpDoer& http, std::string_view baseUrl,
                                   std::string_view token, std::string_view repo, int64_t number,
                                   std::string_view text);

// The JSON request body {"body": text} of a comment.
std::string commentRequestBody(std::string_view text);

// "Forgejo returned HTTP %d: %s" for a reply of status 300 or above.
Error forgejoStatusError(int status, std::string_view replyBody);

}  // namespace vorna::forge
