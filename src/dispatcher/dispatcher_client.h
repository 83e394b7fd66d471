#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_call.h"
#include "net/http_client.h"

namespace vorna::dispatcher {

// How a slot's refusal notices read: "HTTP %d: %s" with the reply as it is.
inline constexpr net::StatusRule kSlotNoticeStatus{
    .who = "", .limit = 300, .text = net::ReplyText::kAsIs};
// How a refused broadcast reads: "dispatcher returned HTTP %d: %s", reply trimmed.
inline constexpr net::StatusRule kBroadcastStatus{
    .who = "dispatcher", .limit = 300, .text = net::ReplyText::kTrimmed};

// The dispatcher as a slot and the operator's commands see it, at a base URL, through the
// caller's HTTP client (which must outlive it; these calls have no time-out). Each call is one
// POST of a JSON body, signed for the dispatcher when a dispatch secret is given; a transport
// failure comes back unchanged.
class DispatcherClient {
 public:
  DispatcherClient(net::HttpDoer& http, std::string baseUrl, std::string dispatchSecret = {});

  // POSTs {"slot": slot} to /slot/free. A status of 300 or more throws under
  // kSlotNoticeStatus.
  void notifyDispatcherDone(std::string_view slot) const;

  // POSTs {"pr": pr, "slot": slot} to /slot/opened-pr and returns the reply whatever its
  // status (the command reports a refusal apart from a transport failure; see
  // kSlotNoticeStatus).
  net::HttpResponse postOpenedPr(std::string_view slot, int64_t pr) const;

  // POSTs {"event": event, "message": message} to /broadcast and returns the reply whatever
  // its status (see kBroadcastStatus).
  net::HttpResponse postBroadcast(std::string_view event, std::string_view message) const;

  // The operator's controls: POSTs {"issue": issue, "repo": repo} to /operator/cancel and
  // {"slot": slot} to /operator/free, returning the reply whatever its status.
  net::HttpResponse postCancel(std::string_view repo, int64_t issue) const;
  net::HttpResponse postFree(std::string_view slot) const;
  // POSTs {"reason": reason} to /pause, or {} to /resume, and returns the reply whatever its
  // status (see kBroadcastStatus).
  net::HttpResponse postPause(std::string_view reason) const;
  net::HttpResponse postResume() const;

 private:
  net::HttpResponse post(std::string_view path, std::string body) const;

  net::HttpDoer* http_;
  std::string baseUrl_;
  std::string secret_;
};

}  // namespace vorna::dispatcher
