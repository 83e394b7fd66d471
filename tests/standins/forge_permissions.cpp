/*
 * Answers a forge's permission lookups from a table the test fills. The constructor registers a
 * handler that shares ownership of the state, so requests still find it once this object is gone.
 * The mutex in that state guards the table, the forced status and the counter between handler and
 * test threads.
 */
#include "standins/forge_permissions.h"

#include <map>
#include <mutex>
#include <utility>

namespace vorna::standins {

struct ForgePermissions::State {
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> permissions;  // repo, user
  int failure = 0;
  int asked = 0;

  net::ServerResponse permission(Forge::Call& call) {
    const std::string repo = call.params.at("repo");
    const std::string user = call.params.at("user");
    const bool knownRepo = call.store.repo(repo) != nullptr;
    std::lock_guard lock(mu);
    // Counted before the failure check, so forced failures and 404 answers are included.
    ++asked;
    if (failure != 0) return Forge::error(failure, "internal server error");
    auto it = permissions.find({repo, user});
    if (!knownRepo || it == permissions.end()) return Forge::error(404, "user does not exist");
    return Forge::json(200, JsonRecord{{"permission", it->second},
                                       {"role_name", it->second},
                                       {"user", JsonRecord{{"login", user}}}});
  }
};

ForgePermissions::ForgePermissions(Forge& forge) : state_(std::make_shared<State>()) {
  forge.handle("GET", "repos/{repo}/collaborators/{user}/permission",
               [state = state_](Forge::Call& call) { return state->permission(call); });
}

void ForgePermissions::set(const std::string& repo, const std::string& user,
                           const std::string& permission) {
  std::lock_guard lock(state_->mu);
  // A second call for the same pair replaces the permission, and the next request sees the new
  // one.
  state_->permissions[{repo, user}] = permission;
}

void ForgePermissions::failWith(int status) {
  std::lock_guard lock(state_->mu);
  state_->failure = status;
}

int ForgePermissions::asked() const {
  std::lock_guard lock(state_->mu);
  return state_->asked;
}

}  // namespace vorna::standins
