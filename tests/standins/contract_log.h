#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

// The exchange log the contract check reads: when VORNA_CONTRACT_LOG_DIR names a folder, every
// request a stand-in serves and every answer the recording fake gives is appended to
// "<folder>/<pid>.jsonl", one JSON object a line with the running test's name. Without the
// variable nothing is written.
namespace vorna::standins {

struct LoggedExchange {
  std::string side;  // "standin" or "fake"
  std::string method;
  std::string target;  // the path and query as sent (a full URL for the fake)
  std::optional<std::string> requestBody;
  std::string requestType;  // Content-Type of the request, "" when none
  int status = 0;
  std::string responseBody;
  std::string responseType;
};

void logExchange(const LoggedExchange& exchange);

// A stand-in's answer to a request, logged; returns the response unchanged.
net::ServerResponse logServed(const net::ServerRequest& request, net::ServerResponse response);

}  // namespace vorna::standins
