#pragma once

#include <string_view>

#include "net/http_client.h"
#include "net/http_connection.h"

namespace vorna::net {

struct ReadResponse {
  HttpResponse response;
  bool keepAlive = false;  // the connection may carry another request
};

// At most this many interim (1xx) responses precede the final one.
constexpr int kMaxInterimResponses = 16;

// Reads the response to a request of `method` from the connection: interim 1xx responses
// skipped; the body framed by Content-Length, chunked transfer coding or the end of the stream;
// none after HEAD, a 2xx to CONNECT, 204 and 304. The heads of all responses together, and the
// trailer, are bounded; a body longer than maxBodyBytes is refused ("Exceeded the maximum
// allowed response size (N bytes)"). Throws vorna::Error with the reason ("Server returned
// nothing (no headers, no data)", "Weird server reply", "Transferred a partial file", ...),
// Timeout when out of time.
ReadResponse readResponse(ByteSource& connection, std::string_view method, const Deadline& deadline,
                          size_t maxBodyBytes);

}  // namespace vorna::net
