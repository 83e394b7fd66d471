#pragma once

#include <memory>
#include <string>

#include "standins/forge.h"

namespace vorna::standins {

// The collaborator permissions of the stand-in forge. Installing it adds to a Forge:
//
//   GET repos/{repo}/collaborators/{user}/permission
//       {"permission": ..., "role_name": ..., "user": {"login": ...}} for a user given a
//       permission here; 404 {"message": ...} for any other user, or for a repository the
//       forge does not have; the status set with failWith for every request while it is set.
class ForgePermissions {
 public:
  // Adds the operation to the forge; this object may be dropped before or after the forge.
  explicit ForgePermissions(Forge& forge);

  // "none", "read", "write", "admin" or "owner".
  void set(const std::string& repo, const std::string& user, const std::string& permission);
  // Every permission request answers this status with an error message; 0: answer normally.
  void failWith(int status);
  // How many permission requests were answered, whatever the answer.
  int asked() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorna::standins
