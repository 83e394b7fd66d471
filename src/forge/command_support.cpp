#include "forge/command_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <istream>
#include <iterator>

#include "base/deployment.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "forge/remote_url.h"

namespace vorna::forge {
namespace {

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The system's reason for an errno value, in the lower case of error messages.
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text.substr(i));
    const size_t length = c.valid ? c.length : 1;
    if (!c.valid || !isSpace(c.codePoint)) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

void addHostAndRepoFlags(cli::FlagSet& flags) {
  flags.addString("host", deployment().forgeHost, "Forgejo hostname");
  flags.addString("repo", "", "repo in owner/name form (default: inferred from git remote)");
}

std::string forgeBaseURL(std::string_view host) { return "https://" + std::string(host); }

std::string repoOrInferred(std::string_view given) {
  if (!given.empty()) return std::string(given);
  try {
    return repoFromGitRemote();
  } catch (const Error& e) {
    throw wrap("--repo not set and could not infer from git remote", e);
  }
}

std::optional<int64_t> parsePositiveNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

IssueTarget issueTarget(const std::vector<std::string>& args, std::string_view repoFlag) {
  const std::string& issueArg = args.back();
  const std::string repo = repoOrInferred(args.size() == 2 ? std::string_view(args[0]) : repoFlag);
  const std::optional<int64_t> number = parsePositiveNumber(issueArg);
  if (!number) throw Error("issue must be a positive integer, got " + quote(issueArg));
  return {repo, *number};
}

std::string readFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("open " + path + ": " + reason(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error("read " + path + ": " + reason(err));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string readAllStdin(std::istream& in) {
  errno = 0;
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    throw Error(std::string("reading stdin: ") +
                (errno != 0 ? std::strerror(errno) : "read error"));
  }
  return data;
}

}  // namespace vorna::forge
