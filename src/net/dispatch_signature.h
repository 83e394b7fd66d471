#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_header.h"

// The signature with which the dispatcher proves to a slot's listener that a delivery comes
// from it: HMAC-SHA256, under a secret both share, of "<unix seconds>.<exact body bytes>".
// The time stamp travels in its own header and is part of the signed text, so a captured
// delivery cannot be replayed once it is older than kSignatureMaxAge.
namespace vorna::net {

inline constexpr std::string_view kSignatureHeader = "X-Vorna-Signature";  // "sha256=<hex>"
inline constexpr std::string_view kSignatureTimeHeader = "X-Vorna-Timestamp";
// How far a signed time stamp may lie from the receiver's clock, either way.
inline constexpr std::chrono::seconds kSignatureMaxAge = std::chrono::minutes(5);

// HMAC-SHA256 of `data` under `key`, as 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// The two headers that sign `body` at `now`.
std::vector<HttpHeader> signatureHeaders(std::string_view secret, std::string_view body,
                                         std::chrono::system_clock::time_point now);

// Why the signature headers of a request do not prove `body` under `secret` at `now`, in
// words for a log line (never containing the secret or the expected signature); nullopt when
// they do. The header values are as received, "" when absent.
std::optional<std::string> signatureRefusal(std::string_view secret, std::string_view body,
                                            std::string_view timeHeader,
                                            std::string_view signatureHeader,
                                            std::chrono::system_clock::time_point now);

}  // namespace vorna::net
