#pragma once

#include <string>
#include <vector>

#include "cli/deps.h"

// `comment [repo] <issue>`: posts a comment on an issue or pull request.
namespace vorna::forge {

struct CommentOptions {
  std::string host{};
  std::string repo{};
  std::vector<std::string> args{};  // [repo] issue
  std::string body{};
  bool readStdin = false;
};

// Posts the comment (from the options or, with readStdin, from deps.in) under the caller's
// token and prints the new comment's id.
void runComment(const CommentOptions& options, cli::Deps& deps);

}  // namespace vorna::forge
