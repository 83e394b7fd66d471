#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "forge/forgejo_client.h"
#include "net/http_client.h"

namespace vorna::dispatcher {

// Posts acknowledgement comments on forge issues and pull requests.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Throws vorna::Error when the comment could not be posted.
  virtual void PostComment(const std::string& repo, int64_t number, const std::string& body) = 0;
  // A commenter of the same forge under another account, for one slot's acknowledgements; none
  // (the default) when this kind of commenter cannot make one, and the slot's comments then go
  // through this commenter.
  virtual std::shared_ptr<ForgejoCommenter> forToken(const std::string& token) const {
    (void)token;
    return nullptr;
  }
};

// The forge's comment operation over HTTP, authored by the owner of the token.
class HttpCommenter final : public ForgejoCommenter {
 public:
  // `baseUrl` is used as given; paths are appended unchanged. The client is shared with the
  // commenters forToken makes.
  HttpCommenter(std::string baseUrl, std::string token, std::shared_ptr<net::HttpDoer> client);

  // POST <base URL>/api/v1/repos/<repo>/issues/<number>/comments with {"body": ...}. Throws
  // the transport error unchanged, or "Forgejo returned HTTP <status>: <trimmed reply>".
  void PostComment(const std::string& repo, int64_t number, const std::string& body) override;

  // The same forge and client under another token.
  std::shared_ptr<ForgejoCommenter> forToken(const std::string& token) const override;

 private:
  HttpCommenter(std::shared_ptr<net::HttpDoer> client, forge::ForgejoClient forge);

  std::shared_ptr<net::HttpDoer> client_;  // keeps forge_'s client alive
  forge::ForgejoClient forge_;
};

}  // namespace vorna::dispatcher
