#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "forge/forgejo_client.h"

// The comments of every issue and pull request of one repository, as
// GET repos/{owner}/{repo}/issues/comments lists them: those updated at or after a time,
// oldest created first, in pages.
namespace vorna::forge {

struct RepoComment {
  int64_t id = 0;
  int64_t issue =
      0;  // the issue's or pull request's number, read from issue_url or pull_request_url
  std::string author;  // user.login
  std::string body;
  Timestamp createdAt;
  Timestamp updatedAt;  // moves on an edit; created_at does not

  bool operator==(const RepoComment&) const = default;
};

// How much one listing may take from the forge.
struct RepoCommentBounds {
  int pageSize = 50;  // asked for with ?limit (the forge's own maximum is 50 by default)
  int maxPages = 20;  // pages fetched at most: 1000 comments at the default page size
  std::size_t maxPageBytes = std::size_t{8} << 20;  // an answer beyond it fails the listing
  // The answers together: past it the listing stops (unfinished) after the page that passed it.
  std::size_t maxListingBytes = std::size_t{32} << 20;
};

struct RepoCommentListing {
  std::vector<RepoComment> comments;  // in the forge's order; an id listed twice is kept once
  int pages = 0;                      // pages fetched
  // False when it stopped at maxPages or maxListingBytes with more to come, or at a page that held
  // only comments listed already (a forge that ignores ?page); what was not listed was then created
  // at or after the last listed comment's created_at.
  bool complete = true;
};

// One page's body. Strict: not a JSON array, an entry that is not an object, a member of the
// wrong type, a missing id, author or time, or no issue number in issue_url or
// pull_request_url fails with the entry's place and what is wrong.
std::vector<RepoComment> decodeRepoComments(std::string_view json);

// The number at the end of an issue's or pull request's web address ("…/issues/42",
// "…/pulls/42"); 0 when it has none.
int64_t issueNumberOfUrl(std::string_view url);

// Pages through the listing (?since=…&limit=…&page=1, 2, …) until a page is empty, the
// X-Total-Count the forge reports is reached, or (without that header) a page is shorter than
// one before it; at most bounds.maxPages pages. Failures read "listing comments of <repo>
// (page N): <cause>".
RepoCommentListing listRepoComments(const ForgejoClient& forge, std::string_view repo,
                                    const Timestamp& since, const RepoCommentBounds& bounds = {});

}  // namespace vorna::forge
