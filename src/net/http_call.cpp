#include "net/http_call.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace vorna::net {

std::string replyExcerpt(std::string_view text) {
  if (text.size() <= kReplyExcerptBytes) return std::string(text);
  const std::string_view kept = truncateBytes(text, kReplyExcerptBytes);
  return fmt::format("{} [... cut: {} of {} bytes shown]", kept, kept.size(), text.size());
}

Error statusError(const StatusRule& rule, int status, std::string_view replyBody) {
  const std::string text =
      replyExcerpt(rule.text == ReplyText::kTrimmed ? trimSpace(replyBody) : replyBody);
  if (rule.who.empty()) return Error(fmt::format("HTTP {}: {}", status, text));
  return Error(fmt::format("{} returned HTTP {}: {}", rule.who, status, text));
}

void checkStatus(const StatusRule& rule, const HttpResponse& response) {
  if (response.status >= rule.limit) throw statusError(rule, response.status, response.body);
}

HttpResponse sendChecked(HttpDoer& http, const HttpRequest& request, const StatusRule& rule) {
  HttpResponse response = http.send(request);
  checkStatus(rule, response);
  return response;
}

HttpRequest jsonRequest(std::string method, std::string url, std::optional<std::string> body,
                        std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

}  // namespace vorna::net
