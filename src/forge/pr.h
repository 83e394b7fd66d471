#pragma once

#include <string>

#include "cli/deps.h"

// The `pr` group: create, list, view, merge and close.
namespace vorna::forge {

struct PrCreateOptions {
  std::string host{};
  std::string repo{};
  std::string title{};
  std::string body{};
  std::string bodyFile{};
  bool readStdin = false;
  std::string base{};
  std::string head{};  // empty: the current git branch
};

struct PrListOptions {
  std::string host{};
  std::string repo{};
  std::string state{};
  bool json = false;
};

// view, merge and close: one pull request.
struct PrOptions {
  std::string host{};
  std::string repo{};
  std::string number{};  // the argument as given
  bool comments = false;
  std::string style{};
};

// Opens the pull request and prints "#<number> <title>" and its web address.
void runPrCreate(const PrCreateOptions& options, cli::Deps& deps);
// Prints the first 20 pull requests in the state as a table or as JSON.
void runPrList(const PrListOptions& options, cli::Deps& deps);
// Prints the pull request and, with `comments`, its first 50 comments.
void runPrView(const PrOptions& options, cli::Deps& deps);
// Merges in the options' style and prints "PR #<number> merged.".
void runPrMerge(const PrOptions& options, cli::Deps& deps);
// Closes without merging and prints "PR #<number> closed.".
void runPrClose(const PrOptions& options, cli::Deps& deps);

}  // namespace vorna::forge
