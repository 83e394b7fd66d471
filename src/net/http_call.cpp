/*
 * Builds requests, sends them and turns a bad status into an Error that quotes the reply.
 * sendChecked passes the response to checkStatus, which, for a status at or above the rule's
 * limit, runs the body through maskCredentials and then statusError, which trims and shortens it.
 * Masking comes before shortening, so the cut cannot leave the first half of a credential that no
 * longer matches. No state is kept between calls.
 */
#include "net/http_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace vorna::net {

std::string replyExcerpt(std::string_view text) {
  if (text.size() <= kReplyExcerptBytes) return std::string(text);
  // The cut may fall below the limit to spare a character, so the note reports the size of `kept`
  // and not the constant.
  const std::string_view kept = truncateBytes(text, kReplyExcerptBytes);
  return fmt::format("{} [... cut: {} of {} bytes shown]", kept, kept.size(), text.size());
}

Error statusError(const StatusRule& rule, int status, std::string_view replyBody) {
  // Trimming comes first, so that blanks around the text do not use up the excerpt.
  const std::string text =
      replyExcerpt(rule.text == ReplyText::kTrimmed ? trimSpace(replyBody) : replyBody);
  if (rule.who.empty()) return Error(fmt::format("HTTP {}: {}", status, text));
  return Error(fmt::format("{} returned HTTP {}: {}", rule.who, status, text));
}

// Has no request to look at and therefore quotes the body unmasked; use the overload with the
// request where a reply may echo credentials.
void checkStatus(const StatusRule& rule, const HttpResponse& response) {
  if (response.status >= rule.limit) throw statusError(rule, response.status, response.body);
}

void checkStatus(const StatusRule& rule, const HttpRequest& request, const HttpResponse& response) {
  if (response.status >= rule.limit) {
    // The body is searched only on failure; a good reply is neither copied nor changed.
    throw statusError(rule, response.status, maskCredentials(response.body, request));
  }
}

HttpResponse sendChecked(HttpDoer& http, const HttpRequest& request, const StatusRule& rule) {
  HttpResponse response = http.send(request);
  checkStatus(rule, request, response);
  return response;
}

namespace {

constexpr std::string_view kMask = "********";
// Shorter values are no real credential, and masking them would garble the message.
constexpr size_t kShortestMasked = 4;

// The credentials of an Authorization value: "<scheme> <credential>", and for Basic also the
// decoded "user:password" and the password.
void authorizationSecrets(std::string_view value, std::vector<std::string>& secrets) {
  value = trimSpace(value);
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos) {
    // With no scheme in front, the whole value counts as the credential.
    secrets.emplace_back(value);
    return;
  }
  const std::string_view credential = trimSpace(value.substr(blank + 1));
  // The scheme word is left out, so "Basic" or "token" stays readable in the message.
  secrets.emplace_back(credential);
  if (asciiLower(value.substr(0, blank)) != "basic") return;
  const std::optional<std::string> decoded = base64Decode(credential);
  // Undecodable text is no failure: its encoded form is already on the list.
  if (!decoded) return;
  secrets.push_back(*decoded);
  if (const size_t colon = decoded->find(':'); colon != std::string::npos) {
    secrets.push_back(decoded->substr(colon + 1));
  }
}

void bodySecrets(const std::optional<std::string>& body, std::vector<std::string>& secrets) {
  if (!body || body->empty() || body->front() != '{') return;
  // With exceptions switched off, broken JSON gives a discarded value, which is_object then
  // rejects. An error message must not fail over an odd body.
  const JsonMap value = JsonMap::parse(*body, nullptr, false);
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    if (member.is_string() && (name == "password" || asciiLower(name).ends_with("token"))) {
      secrets.push_back(member.get<std::string>());
    }
  }
}

}  // namespace

std::string maskCredentials(std::string_view text, const HttpRequest& request) {
  std::vector<std::string> secrets;
  for (const HttpHeader& header : request.headers) {
    const std::string name = asciiLower(header.name);
    if (name == "authorization" || name == "proxy-authorization") {
      authorizationSecrets(header.value, secrets);
    } else if (name.find("token") != std::string::npos || name.find("key") != std::string::npos ||
               name.find("secret") != std::string::npos) {
      secrets.push_back(header.value);
    }
  }
  bodySecrets(request.body, secrets);
  // The longest first, so that a secret inside another one does not leave the rest of it.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    // This also skips empty values, which find would match at every position, so the loop below
    // would never end.
    if (secret.size() < kShortestMasked) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kMask);
      // Goes on behind the mask, so that a secret made of asterisks cannot match the mask just
      // written and loop forever.
      at += kMask.size();
    }
  }
  return out;
}

HttpRequest jsonRequest(std::string method, std::string url, std::optional<std::string> body,
                        std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Asks whether there is a body, not whether it has content: an empty string still gets the
  // header.
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

}  // namespace vorna::net
