/*
 * Builds requests from the base URL, a path and the token, and sends them through an HttpDoer that
 * the client borrows. The usual way is doRequest: newRequest prepares, sendChecked sends and
 * throws on a status outside the success rule, and body and status are returned; the free
 * functions at the end are short forms of it. Callers that judge the status themselves prepare a
 * request and pass it to send instead. No method changes the client, so withToken returns a new
 * one on the same HttpDoer.
 */
#include "forge/forgejo_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"

namespace vorna::forge {
namespace {

net::HttpHeader acceptJson() { return {"Accept", "application/json"}; }
net::HttpHeader contentTypeJson() { return {"Content-Type", "application/json"}; }

// Parts of a URL that no HTTP request can carry: control bytes and broken percent-escapes.
void checkUrl(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control
    // character; the cast prevents that for UTF-8 text.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) {
      throw Error(fmt::format("parse {}: invalid control character in URL", quote(url)));
    }
    if (c == '%') {
      // substr stops at the end of the URL, so a final "%4" gives two characters. The size test
      // has to come first, before escape[1] and escape[2] are read.
      const std::string_view escape = url.substr(i, 3);
      if (escape.size() < 3 || hexValue(escape[1]) < 0 || hexValue(escape[2]) < 0) {
        throw Error(fmt::format("parse {}: invalid URL escape {}", quote(url), quote(escape)));
      }
    }
  }
}

}  // namespace

ForgejoClient::ForgejoClient(net::HttpDoer& http, std::string baseUrl, std::string token)
    : http_(&http), baseUrl_(std::move(baseUrl)), token_(std::move(token)) {}

ForgejoClient ForgejoClient::withToken(std::string token) const {
  return ForgejoClient(*http_, baseUrl_, std::move(token));
}

std::string ForgejoClient::apiUrl(std::string_view path) const {
  // One slash only: "/user" and "user" give the same URL, while "//user" keeps one of its two.
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", baseUrl_, path);
}

net::HttpHeader ForgejoClient::authorization() const {
  return {"Authorization", fmt::format("token {}", token_)};
}

net::HttpRequest ForgejoClient::newRequest(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body) const {
  net::HttpRequest request;
  request.method = method;
  request.url = apiUrl(path);
  request.headers = {authorization(), acceptJson()};
  if (body) request.headers.push_back(contentTypeJson());
  request.body = body;
  return request;
}

net::HttpRequest ForgejoClient::newPostRequest(std::string_view path, std::string body) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = apiUrl(path);
  // Checks the joined URL, so a malformed base URL is caught as well as a malformed path.
  checkUrl(request.url);
  request.headers = {authorization(), contentTypeJson(), acceptJson()};
  request.body = std::move(body);
  return request;
}

net::HttpResponse ForgejoClient::send(const net::HttpRequest& request) const {
  return http_->send(request);
}

net::HttpResponse ForgejoClient::sendChecked(const net::HttpRequest& request) const {
  // The net:: qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return net::sendChecked(*http_, request, kForgejoStatus);
}

ForgejoReply ForgejoClient::doRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body) const {
  net::HttpResponse response = sendChecked(newRequest(method, path, body));
  return {std::move(response.body), response.status};
}

std::string forgejoGet(const ForgejoClient& client, std::string_view path) {
  return client.doRequest("GET", path).body;
}

ForgejoReply forgejoPost(const ForgejoClient& client, std::string_view path, std::string body) {
  // The string becomes an optional that holds a value even when it is empty, so these helpers send
  // a Content-Type in every case.
  return client.doRequest("POST", path, std::move(body));
}

ForgejoReply forgejoPatch(const ForgejoClient& client, std::string_view path, std::string body) {
  return client.doRequest("PATCH", path, std::move(body));
}

std::string commentRequestBody(std::string_view text) { return toJson(JsonMap{{"body", text}}); }

}  // namespace vorna::forge
