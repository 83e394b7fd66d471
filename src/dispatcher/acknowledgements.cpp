// Forge acknowledgements: which repositories may be commented on, and how a comment is posted.
#include "dispatcher/acknowledgements.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vorna::dispatcher {
namespace {

// "." and ".." consist of allowed characters but would move up or stay put in a URL path, so they
// are refused by name. Leaving out "/", "%", "?" and "#" keeps a segment from changing the URL
// around it.
bool isPlainSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Needs exactly two segments. "a/b/c" splits into "a" and "b/c", and the second fails on its
// slash; "a/" fails on the empty second segment.
bool isPlainRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return isPlainSegment(repo.substr(0, slash)) && isPlainSegment(repo.substr(slash + 1));
}

std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

std::string deadlineComment(std::string_view limit) {
  return fmt::format(
      "The time for this task ran out (limit {}): the slot working on it was stopped and freed.",
      limit);
}

// 1 gives "1 request"; 0 and 2 give "0 requests" and "2 requests".
std::string requests(std::size_t count) {
  return fmt::format("{} request{}", count, count == 1 ? "" : "s");
}

std::string overShareComment(std::string_view user, std::size_t held, std::size_t max) {
  return fmt::format(
      "This request was not taken: **{}** already has {} running or queued, and one requester "
      "may have at most {} at a time. Please retry when one of them is done.",
      user, requests(held), max);
}

// The reason "upgrade" adds " (upgrade)" after "operator"; an empty one leaves out the brackets
// and the space before them.
std::string pausedComment(std::string_view reason) {
  return fmt::format(
      "Routing is paused by the operator{} — your request has been queued and will be picked up "
      "when routing resumes.",
      reason.empty() ? std::string() : fmt::format(" ({})", reason));
}

Acknowledger::Acknowledger(std::shared_ptr<ForgejoCommenter> commenter,
                           const std::vector<SlotConfig>& slots,
                           std::function<void(const std::string&)> log)
    : commenter_(std::move(commenter)), log_(std::move(log)) {
  // Per-slot commenters share the main one's forge and client and differ only in the token,
  // so a slot's acknowledgements appear under its own forge account.
  for (const SlotConfig& config : slots) {
    // A slot passed over here gets no entry, and asSlot then posts through the main commenter.
    if (config.token.empty() || !commenter_) continue;
    if (auto commenter = commenter_->forToken(config.token)) {
      // Of two slots with the same name, the later one with a usable commenter wins.
      slotCommenters_[config.name] = std::move(commenter);
    }
  }
}

void Acknowledger::asDispatcher(const std::string& repo, int64_t number, const std::string& body,
                                std::string_view failureLine) const {
  post(*commenter_, repo, number, body, failureLine);
}

// A slot without a commenter of its own still gets its comment posted, under the main account.
void Acknowledger::asSlot(const std::string& slot, const std::string& repo, int64_t number,
                          const std::string& body, std::string_view failureLine) const {
  auto it = slotCommenters_.find(slot);
  post(it != slotCommenters_.end() ? *it->second : *commenter_, repo, number, body, failureLine);
}

// Comments are a courtesy, so a std::exception from posting ends up in the log and does not reach
// the caller. The failureLine is the start of that log entry, followed by the error's text.
void Acknowledger::post(ForgejoCommenter& commenter, const std::string& repo, int64_t number,
                        const std::string& body, std::string_view failureLine) const {
  if (repo.empty()) return;  // chat requests are never commented on
  // The repository arrives from the network and becomes part of the forge URL path.
  if (!isPlainRepo(repo)) {
    // Quoted because the text comes from outside and may hold line feeds or other characters that
    // would blur the log.
    log_(fmt::format("dispatcher: refusing comment for invalid repo {}", quote(repo)));
    return;
  }
  try {
    commenter.PostComment(repo, number, body);
  } catch (const std::exception& e) {
    log_(fmt::format("{}: {}", failureLine, e.what()));
  }
}

}  // namespace vorna::dispatcher
