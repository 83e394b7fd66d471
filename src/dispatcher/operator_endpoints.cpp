// The operator's controls on the dispatcher: cancel a request (queued or running) and free a
// slot. Taken only when signed with the dispatch secret, or, without one, from loopback.
#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher_impl.h"

namespace vorna::dispatcher {
namespace {

Reply textReply(int status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

Reply jsonReply(const JsonRecord& value) { return {200, "application/json", toJson(value) + "\n"}; }

// The body's JSON object; throws on anything else.
JsonMap objectOf(std::string_view body) {
  JsonMap value = parseJson(body);
  if (!value.is_object()) throw Error("not a JSON object");
  return value;
}

}  // namespace

// Returns the refusal to send, or nullopt when the request may go ahead. With incoming_ set the
// signature alone decides, and a loopback peer gets no exemption; the peer's address counts only
// without it.
std::optional<Reply> DispatcherImpl::refuseOperator(const net::ServerRequest& request) {
  if (request.method != "POST") return textReply(405, "method not allowed");
  if (incoming_) {
    bool isSigned = false;
    return refuseUnsigned(request, false, isSigned);
  }
  if (peerIsLoopback(request.remoteAddress)) return std::nullopt;
  logf("dispatcher: refused {} from {}: not from loopback, and no dispatch secret to sign with",
       request.path, request.remoteAddress);
  return textReply(403, "operator requests without a dispatch secret are taken from loopback only");
}

// Looks for running work first and for a queued request second, and changes only the one it finds.
// The caller's drain flag is set only when a slot was freed, since taking an entry out of the
// queue makes no room on a slot.
Reply DispatcherImpl::HandleOperatorCancel(std::string_view body, bool& drain) {
  std::string repo;
  int64_t issue = 0;
  try {
    const JsonMap value = objectOf(body);
    repo = jsonStringField(value, "repo");
    issue = jsonIntField(value, "issue");
  } catch (const Error&) {
    // Whatever threw, issue is still 0 because it is assigned last, so the check below answers
    // 400.
    repo.clear();
  }
  if (!isPlainRepo(repo) || issue < 1) {
    return textReply(400, "repo (owner/name) and issue (1 or more) are required");
  }
  // Taken before the table lock, so a request that is not admitted gets its 503 without waiting
  // for the table.
  RoutingGate::Pass pass(gate_);
  if (!pass.admitted()) return textReply(503, "too many requests waiting for the slot table");
  const std::string work = fmt::format("{}#{}", repo, issue);
  std::string stopped;
  {
    auto lock = tableLock();
    // A drain may be handing this very request to a slot. Looking before it settles could find the
    // work in neither place, or in the wrong one.
    waitForDrainOf(lock, repo, issue);
    if (SlotState* slot = core_.workingOn(repo, issue)) {
      // The name is copied because the slot pointer is good only under the lock, while the log,
      // the comment and the reply come after it.
      stopped = slot->config.name;
      sendStop(*slot);
      RoutingCore::releaseAfterStop(*slot);
    } else if (!core_.cancelQueued(repo, issue)) {
      // Leaves with nothing changed, so there is no save and no comment on the issue.
      return textReply(404, fmt::format("no work for {}: no slot works on it and it does not "
                                        "wait in the queue",
                                        work));
    }
  }
  // The table lock's scope has closed by now; saving, logging and commenting do not hold up other
  // users of the table.
  save();
  JsonRecord out = JsonRecord::object();
  out["cancelled"] = work;
  if (!stopped.empty()) {
    logf("dispatcher: slot {} stopped by an operator on issue={} repo={}", stopped, issue, repo);
    decided("cancelled", fmt::format("cancelled by an operator: {} stopped on {}", stopped, work),
            repo, issue);
    acks_.asDispatcher(repo, issue, std::string(kOperatorStoppedComment),
                       "dispatcher: post operator-cancel comment failed");
    drain = true;
    // The command line tells the two outcomes apart by this field, so it must stay out of the
    // reply for a queued request.
    out["slot"] = stopped;
  } else {
    logf("dispatcher: queued request for issue={} repo={} removed by an operator", issue, repo);
    decided("cancelled", fmt::format("cancelled by an operator: {} removed from the queue", work),
            repo, issue);
    decisions_.dequeued(repo, issue);
    acks_.asDispatcher(repo, issue, std::string(kOperatorDequeuedComment),
                       "dispatcher: post operator-cancel comment failed");
    out["queued"] = true;
  }
  return jsonReply(out);
}

// Freeing a slot that is already free succeeds too: no stop is sent, and "stopped" goes back
// empty.
Reply DispatcherImpl::HandleOperatorFree(std::string_view body, bool& drain) {
  std::string name;
  try {
    name = jsonStringField(objectOf(body), "slot");
  } catch (const Error&) {
  }
  if (name.empty()) return textReply(400, "slot is required");
  RoutingGate::Pass pass(gate_);
  if (!pass.admitted()) return textReply(503, "too many requests waiting for the slot table");
  std::string stopped;
  {
    auto lock = tableLock();
    // A drain delivering to it settles first.
    reservationEnded_.wait(lock, [&] { return !core_.reserved(name); });
    // Looked up only after the wait, which releases the lock while it sleeps; a pointer taken
    // earlier could be out of date.
    SlotState* slot = core_.slot(name);
    if (!slot) return textReply(404, "unknown slot");
    if (slot->status == kBusy) {
      // Worded before freeSlot(), while the record still describes the work. Repository
      // "lorimand/vorna" with issue 42 gives "lorimand/vorna#42"; an empty repository with issue 0
      // is chat work.
      stopped = slot->assignedRepo.empty() && slot->assignedIssue == 0
                    ? std::string("chat work")
                    : fmt::format("{}#{}", slot->assignedRepo, slot->assignedIssue);
      sendStop(*slot);
    }
    core_.freeSlot(name);
  }
  save();
  logf("dispatcher: slot {} freed by an operator{}", name,
       stopped.empty() ? std::string() : " (it worked on " + stopped + ")");
  decided("freed", fmt::format("freed: {} by an operator{}", name,
                               stopped.empty() ? std::string() : ", stopped on " + stopped));
  drain = true;
  JsonRecord out = JsonRecord::object();
  out["freed"] = name;
  out["stopped"] = stopped;
  return jsonReply(out);
}

}  // namespace vorna::dispatcher
