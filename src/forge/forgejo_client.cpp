#include "forge/forgejo_client.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "forge/command_support.h"

namespace vorna::forge {
namespace {

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

const net::HttpHeader kAcceptJson{"Accept", "application/json"};
const net::HttpHeader kContentTypeJson{"Content-Type", "application/json"};

net::HttpHeader authorization(std::string_view token) {
  return {"Authorization", fmt::format("token {}", token)};
}

// Sends the request and applies the forge's success rule: any status below 300.
net::HttpResponse sendChecked(net::HttpDoer& http, const net::HttpRequest& request) {
  net::HttpResponse response = http.send(request);
  if (response.status >= 300) throw forgejoStatusError(response.status, response.body);
  return response;
}

// Parts of a URL that no HTTP request can carry: control bytes and broken percent-escapes.
void checkUrl(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) {
      throw Error(fmt::format("parse {}: invalid control character in URL", quote(url)));
    }
    if (c == '%') {
      const std::string_view escape = url.substr(i, 3);
      if (escape.size() < 3 || !std::isxdigit(static_cast<unsigned char>(escape[1])) ||
          !std::isxdigit(static_cast<unsigned char>(escape[2]))) {
        throw Error(fmt::format("parse {}: invalid URL escape {}", quote(url), quote(escape)));
      }
    }
  }
}

}  // namespace

ForgejoClient::ForgejoClient(std::string_view baseUrl, std::string token)
    : baseUrl_(withoutTrailingSlashes(baseUrl)),
      token_(std::move(token)),
      ownClient_(std::make_shared<net::HttpClient>(kForgejoTimeout)),
      http_(ownClient_.get()) {}

ForgejoClient::ForgejoClient(std::string_view baseUrl, std::string token, net::HttpDoer& http)
    : baseUrl_(withoutTrailingSlashes(baseUrl)), token_(std::move(token)), http_(&http) {}

net::HttpRequest ForgejoClient::newRequest(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  net::HttpRequest request;
  request.method = method;
  request.url = fmt::format("{}/api/v1/{}", baseUrl_, path);
  request.headers = {authorization(token_), kAcceptJson};
  if (body) request.headers.push_back(kContentTypeJson);
  request.body = body;
  return request;
}

net::HttpResponse ForgejoClient::send(const net::HttpRequest& request) const {
  return http_->send(request);
}

ForgejoReply ForgejoClient::doRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body) const {
  net::HttpResponse response = sendChecked(*http_, newRequest(method, path, body));
  return {std::move(response.body), response.status};
}

std::string forgejoGet(std::string_view baseUrl, std::string_view path, std::string_view token) {
  return ForgejoClient(baseUrl, std::string(token)).doRequest("GET", path).body;
}

ForgejoReply forgejoPost(std::string_view baseUrl, std::string_view path, std::string_view token,
                         std::string body) {
  return ForgejoClient(baseUrl, std::string(token)).doRequest("POST", path, std::move(body));
}

ForgejoReply forgejoPatch(std::string_view baseUrl, std::string_view path, std::string_view token,
                          std::string body) {
  return ForgejoClient(baseUrl, std::string(token)).doRequest("PATCH", path, std::move(body));
}

net::HttpRequest newPostRequest(std::string url, std::string_view token, std::string body) {
  checkUrl(url);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {authorization(token), kContentTypeJson, kAcceptJson};
  request.body = std::move(body);
  return request;
}

net::HttpResponse postIssueComment(net::HttpDoer& http, std::string_view baseUrl,
                                   std::string_view token, std::string_view repo, int64_t number,
                                   std::string_view text) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", baseUrl, repo, number);
  request.headers = {kContentTypeJson, authorization(token)};
  request.body = commentRequestBody(text);
  return sendChecked(http, request);
}

std::string commentRequestBody(std::string_view text) { return toJson(JsonMap{{"body", text}}); }

Error forgejoStatusError(int status, std::string_view replyBody) {
  return Error(fmt::format("Forgejo returned HTTP {}: {}", status, trimSpace(replyBody)));
}

}  // namespace vorna::forge
