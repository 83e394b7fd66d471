/*
 * Answers liveness and readiness probes over HTTP and supplies checks for readiness. addRoutes
 * ties both paths to this object, and readyz runs the checks that add has stored, joining the
 * reasons of those that fail. A mutex guards the check list, and each FolderWritable has its own
 * for its cached result.
 */
#include "service/readiness.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sys/files.h"

namespace vorna::service {
namespace {

constexpr std::chrono::seconds kFolderCheckLife{1};

net::ServerResponse plain(int status, std::string body) {
  net::ServerResponse response = net::ServerResponse::text(status, std::move(body));
  response.headers.push_back({"Cache-Control", "no-store"});
  return response;
}

}  // namespace

Readiness::Readiness(std::shared_ptr<const CancellationToken> stopping)
    : stopping_(std::move(stopping)) {}

void Readiness::add(std::string name, Check check) {
  std::lock_guard lock(mu_);
  checks_.emplace_back(std::move(name), std::move(check));
}

Readiness::Check Readiness::relayCheck() const {
  return [current = relayCurrent_]() -> std::optional<std::string> {
    if (current->load()) return std::nullopt;
    return "the last refresh of the registration failed";
  };
}

void Readiness::addRoutes(net::Router& router) {
  // The handlers hold a bare this, so the object must outlive the router's use of them.
  router.handle("/livez", [this](const net::ServerRequest&) { return livez(); });
  router.handle("/readyz", [this](const net::ServerRequest&) { return readyz(); });
}

net::ServerResponse Readiness::livez() const { return plain(200, "ok\n"); }

net::ServerResponse Readiness::readyz() const {
  std::string failures;
  if (stopping_ && stopping_->cancelled()) failures += "serving: shutting down\n";
  // Run from a copy, without the lock, so a slow check holds up neither add() nor another probe's
  // copy.
  std::vector<std::pair<std::string, Check>> checks;
  {
    std::lock_guard lock(mu_);
    checks = checks_;
  }
  for (const auto& [name, check] : checks) {
    if (auto reason = check()) failures += name + ": " + *reason + "\n";
  }
  if (failures.empty()) return plain(200, "ok\n");
  return plain(503, failures);
}

std::optional<std::string> FolderWritable::operator()() {
  // Held through the disk test, so probes arriving together wait and then reuse its result,
  // failures included.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (checkedAt_ && now - *checkedAt_ < kFolderCheckLife) return last_;
  std::string path = folder_ + "/.vorna-ready-XXXXXX";
  // mkstemp replaces the X's in path itself, so path then names the file to unlink.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    last_ = "cannot write in " + folder_ + ": " + sys::errnoText(errno);
  } else {
    ::close(fd);
    ::unlink(path.c_str());
    last_ = std::nullopt;
  }
  checkedAt_ = now;
  return last_;
}

}  // namespace vorna::service
