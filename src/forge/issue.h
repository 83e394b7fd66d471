#pragma once

#include <string>
#include <vector>

#include "cli/deps.h"

// The `issue` group: view, list and create.
namespace vorna::forge {

struct IssueViewOptions {
  std::string host{};
  std::string repo{};
  std::vector<std::string> args{};  // [repo] issue
  bool comments = false;
};

struct IssueListOptions {
  std::string host{};
  std::string repo{};
  std::string state{};
  bool json = false;
};

struct IssueCreateOptions {
  std::string host{};
  std::string repo{};
  std::vector<std::string> args{};  // [owner/repo]
  std::string title{};
  std::string body{};
  bool readStdin = false;
};

// Prints the issue and, with `comments`, its first 50 comments.
void runIssueView(const IssueViewOptions& options, cli::Deps& deps);
// Prints the first 50 issues in the state as a table or as JSON.
void runIssueList(const IssueListOptions& options, cli::Deps& deps);
// Creates the issue and prints "#<number> <title>" and its web address.
void runIssueCreate(const IssueCreateOptions& options, cli::Deps& deps);

}  // namespace vorna::forge
