#pragma once

#include <string>

#include "base/json.h"
#include "net/http_server.h"

namespace vorna::standins {

// A reply with a JSON body in the program's encoding and Content-Type application/json.
inline net::ServerResponse jsonReply(int status, const JsonRecord& value) {
  net::ServerResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = toJson(value);
  return response;
}

}  // namespace vorna::standins
