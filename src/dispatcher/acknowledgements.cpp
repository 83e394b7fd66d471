// Forge acknowledgements: which repositories may be commented on, and how a comment is posted.
#include "dispatcher/acknowledgements.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "dispatcher/dispatcher.h"

namespace vorna::dispatcher {
namespace {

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

bool isPlainRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return isPlainSegment(repo.substr(0, slash)) && isPlainSegment(repo.substr(slash + 1));
}

std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

void Dispatcher::postAck(ForgejoCommenter& commenter, const std::string& repo, int64_t number,
                         const std::string& body, std::string_view failureLine) {
  if (repo.empty()) return;  // chat requests are never commented on
  // The repository arrives from the network and becomes part of the forge URL path.
  if (!isPlainRepo(repo)) {
    logf("dispatcher: refusing comment for invalid repo {}", quote(repo));
    return;
  }
  try {
    commenter.PostComment(repo, number, body);
  } catch (const std::exception& e) {
    logf("{}: {}", failureLine, e.what());
  }
}

}  // namespace vorna::dispatcher
