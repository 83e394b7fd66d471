#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/model.h"

namespace vorna::dispatcher {

// "owner/name": two non-empty segments of ASCII letters, digits, "-", "_" and ".", neither
// of them "." or "..". Only such a repository is put into a forge URL path.
bool isPlainRepo(std::string_view repo);

// The acknowledgement of new work handed to a slot.
std::string pickedUpComment(std::string_view slot, std::string_view intent);

inline constexpr std::string_view kStopComment = "Stopping work on this issue.";

// "1 request", "3 requests".
std::string requests(std::size_t count);
// A request refused because its requester holds `held` pieces of work, the limit being `max`.
std::string overShareComment(std::string_view user, std::size_t held, std::size_t max);
// A request queued while routing is paused, with the operator's reason when one was given.
std::string pausedComment(std::string_view reason);
inline constexpr std::string_view kCancelledComment =
    "Removed this issue's request from the queue; no slot will pick it up.";

inline constexpr std::string_view kOperatorStoppedComment =
    "An operator cancelled this request: the slot working on it was stopped.";
inline constexpr std::string_view kOperatorDequeuedComment =
    "An operator cancelled this request: it was removed from the queue.";

// The comment on an issue whose slot ran out of time (`limit` as "2h0m0s").
std::string deadlineComment(std::string_view limit);

// Acknowledgements on the forge, as the dispatcher's own account or as a slot's. A comment
// that cannot be posted is logged (after `failureLine`) and changes nothing; chat requests
// (no repository) are never commented on, and a repository that is not plain never reaches
// a forge URL.
class Acknowledger {
 public:
  // Slots with a token of their own comment as their own forge account, when the commenter
  // can make one; the others through `commenter`.
  Acknowledger(std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
               std::function<void(const std::string&)> log);

  void asDispatcher(const std::string& repo, int64_t number, const std::string& body,
                    std::string_view failureLine) const;
  void asSlot(const std::string& slot, const std::string& repo, int64_t number,
              const std::string& body, std::string_view failureLine) const;

 private:
  void post(ForgejoCommenter& commenter, const std::string& repo, int64_t number,
            const std::string& body, std::string_view failureLine) const;

  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  std::function<void(const std::string&)> log_;
};

}  // namespace vorna::dispatcher
