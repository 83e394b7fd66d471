#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/http_client.h"

namespace vorna::dispatcher {

// Posts acknowledgement comments on forge issues and pull requests.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Throws vorna::Error when the comment could not be posted.
  virtual void PostComment(const std::string& repo, int64_t number, const std::string& body) = 0;
};

// The forge's comment operation over HTTP, authored by the owner of Token.
class HttpCommenter final : public ForgejoCommenter {
 public:
  HttpCommenter(std::string baseUrl, std::string token, std::shared_ptr<net::HttpDoer> client)
      : baseUrl(std::move(baseUrl)), token(std::move(token)), client(std::move(client)) {}

  // POST <BaseURL>/api/v1/repos/<repo>/issues/<number>/comments with {"body": ...}. Throws
  // the transport error unchanged, or "Forgejo returned HTTP <status>: <trimmed reply>".
  void PostComment(const std::string& repo, int64_t number, const std::string& body) override;

  std::string baseUrl;  // without a trailing "/"; paths are appended unchanged
  std::string token;
  std::shared_ptr<net::HttpDoer> client;
};

}  // namespace vorna::dispatcher
