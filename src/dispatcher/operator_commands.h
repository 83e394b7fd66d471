#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna::dispatcher {

struct OperatorOptions {
  std::string url = "http://127.0.0.1:18081";  // the dispatcher's base URL
  std::string dispatchSecretFile{};            // else VORNA_DISPATCH_SECRET_FILE; none: unsigned
};

// "owner/repo#N" as repository and issue number; throws vorna::Error
// "invalid issue reference %q: expected owner/repo#N" otherwise.
struct IssueReference {
  std::string repo;
  int64_t issue = 0;
};
IssueReference parseIssueReference(const std::string& text);

// `dispatcher cancel <owner/repo#N>`: asks the dispatcher to drop the request from its queue
// or stop the slot working on it, and prints what it did.
void runDispatcherCancel(const OperatorOptions& options, const std::string& reference,
                         cli::Deps& deps);
// `dispatcher free <slot>`: asks the dispatcher to free the slot (sending it a stop when it
// works on something), and prints what it did.
void runDispatcherFree(const OperatorOptions& options, const std::string& slot, cli::Deps& deps);

std::unique_ptr<cli::Command> newCancelCommand();
std::unique_ptr<cli::Command> newFreeCommand();

}  // namespace vorna::dispatcher
