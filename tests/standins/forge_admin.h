#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standins/forge.h"

namespace vorna::standins {

// The administration part of the stand-in forge: accounts with passwords, the admin user
// list and single-account lookup, account creation, password changes, API tokens created by the
// account itself (HTTP Basic, checked against the password last set), repository collaborators and
// repository migration. The admin operations take the token of a user named in `admins`;
// a token issued here also authenticates the forge's other operations.
class ForgeAdmin {
 public:
  struct Account {
    std::string login;
    std::string email;
    std::string password;                 // the one last set; "" when none
    bool createdByRequest = false;        // false for accounts the test added
    std::vector<std::string> tokenNames;  // of the tokens issued, in order
  };

  struct Migration {
    std::string body;  // as received
    std::string fullName;
  };

  ForgeAdmin(Forge& forge, std::set<std::string> admins);

  void addAccount(const std::string& login, const std::string& password = "");
  std::optional<Account> account(const std::string& login) const;
  // Every account in the order of creation.
  std::vector<Account> accounts() const;
  // Every password an account was given through a request, in order.
  std::vector<std::string> passwords() const;
  // The last token issued to the account ("" when none).
  std::string lastToken(const std::string& login) const;

  void addCollaborator(const std::string& repo, const std::string& login);
  // login -> permission.
  std::map<std::string, std::string> collaborators(const std::string& repo) const;

  std::vector<Migration> migrations() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorna::standins
