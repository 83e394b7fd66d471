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

// The same, for the reply to `request`: the reply text is quoted with the credentials the
// request carried masked (maskCredentials).
void checkStatus(const StatusRule& rule, const HttpRequest& request, const HttpResponse& response);

// `text` (a reply body about to be quoted in an error) with every occurrence of a credential
// that `request` sent replaced by "********": the token of an Authorization header, and of
// Basic credentials their encoding, "user:password" and the password; the values of headers
// whose name holds "token", "key" or "secret"; the "password" member and members whose name
// ends in "token" of a JSON body (values of 4 bytes or more). A peer that echoes what it was sent
// then cannot put a credential into a message.
std::string maskCredentials(std::string_view text, const HttpRequest& request);

// Sends the request; a status at or above the rule's limit throws statusError. Transport
// failures come back unchanged.
HttpResponse sendChecked(HttpDoer& http, const HttpRequest& request, const StatusRule& rule);

// A request with a JSON body (Content-Type "application/json" first, then `headers`); without
// a body, just the headers.
HttpRequest jsonRequest(std::string method, std::string url, std::optional<std::string> body,
                        std::vector<HttpHeader> headers = {});

}  // namespace vorna::net
