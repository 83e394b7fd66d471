#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

// The one way a service client sends a request and judges its status.
namespace vorna::net {

// How the reply text appears in a status error.
enum class ReplyText { kTrimmed, kAsIs };

struct StatusRule {
  std::string_view who;  // "Forgejo", "relay", "slot", "dispatcher", ...; may be empty
  int limit = 300;       // a status at or above it is an error
  ReplyText text = ReplyText::kTrimmed;
};

// The most of a reply's text an error quotes.
inline constexpr size_t kReplyExcerptBytes = 4096;

// A reply text as an error quotes it: whole up to kReplyExcerptBytes, else cut there (at a
// character boundary) and followed by " [... cut: N of M bytes shown]".
std::string replyExcerpt(std::string_view text);

// "<who> returned HTTP <status>: <reply text>", or "HTTP <status>: <reply text>" when the rule
// names nobody. The reply text is at most an excerpt (replyExcerpt).
Error statusError(const StatusRule& rule, int status, std::string_view replyBody);

// Throws statusError for a status at or above the rule's limit.
void checkStatus(const StatusRule& rule, const HttpResponse& response);

// Sends the request; a status at or above the rule's limit throws statusError. Transport
// failures come back unchanged.
HttpResponse sendChecked(HttpDoer& http, const HttpRequest& request, const StatusRule& rule);

// A request with a JSON body (Content-Type "application/json" first, then `headers`); without
// a body, just the headers.
HttpRequest jsonRequest(std::string method, std::string url, std::optional<std::string> body,
                        std::vector<HttpHeader> headers = {});

}  // namespace vorna::net
