#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/process_runner.h"

namespace vorna::forge {

// The owner/name reference of a remote URL: https and ssh URLs (with or without a port),
// scp-like remotes (user@host:owner/name.git) and local paths. One ending ".git" is dropped.
// Throws "cannot parse repo from remote URL %q" when no owner/name can be taken from it.
std::string parseRemoteURL(std::string_view url);

// The repository of the git checkout in `dir` (empty: the working directory), from
// `git remote get-url origin`. Throws "git remote get-url origin: <cause>" when git cannot be
// started or fails, or parseRemoteURL's error.
std::string repoFromGitRemote(sys::ProcessRunner& processes, const std::filesystem::path& dir = {});

// The checked-out branch from `git branch --show-current` (empty on a detached head). Throws
// the process error when git cannot be started or fails.
std::string currentGitBranch(sys::ProcessRunner& processes, const std::filesystem::path& dir = {});

}  // namespace vorna::forge
