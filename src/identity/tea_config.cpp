/*
 * Looks up the token for a host in the tea client's configuration files. tokenFromTeaConfig goes
 * through the candidate paths, readTeaFile and parseTeaConfig turn each file into a list of
 * logins, and teaLoginHost reduces each login's URL to the host name that is compared. Malformed
 * input travels back as nullopt and is skipped, whereas nesting that is too deep is thrown as an
 * Error and ends the search.
 */
#include "identity/tea_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/text.h"

namespace vorna {
namespace {

// Plain ASCII ranges, so unlike std::isalpha the answer does not depend on the locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, since the loop then has nothing to check.
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold unescaped (beyond letters and digits).
bool hostCharacter(unsigned char c) {
  // Bytes from 0x80 up are let through, which admits unescaped UTF-8. The parameter is unsigned
  // because they would be negative in a signed char.
  if (c >= 0x80 || isLetter(char(c)) || isDigit(char(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(char(c)) != std::string_view::npos;
}

// Percent-decodes a host; nullopt for a bad escape or a character a host cannot hold.
std::optional<std::string> unescapeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Both hex digits must lie inside the text, so an escape cut off at the end, such as "%C",
      // is refused.
      if (i + 2 >= host.size()) return std::nullopt;
      int hi = hexValue(host[i + 1]), lo = hexValue(host[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Only bytes of non-ASCII characters and "%25" may be escaped in a host.
      if (hi < 8 && host.substr(i, 3) != "%25") return std::nullopt;
      // "%C3" gives 12 * 16 + 3 = 195. "%41" does not get here, because its first digit is below
      // 8.
      out += char(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (!hostCharacter(static_cast<unsigned char>(c))) return std::nullopt;
    out += c;
  }
  return out;
}

// Checks the authority's host part (with optional port) the way URL parsing does.
bool validHostPort(std::string_view host) {
  if (host.starts_with("[")) {
    // Colons inside the brackets belong to the IPv6 address, so just the part behind the last
    // bracket is checked: "[::1]:8080" leaves ":8080".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    return validOptionalPort(host.substr(close + 1));
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos || validOptionalPort(host.substr(colon));
}

// The host without its port; an IPv6 literal loses its brackets.
std::string hostName(std::string_view hostPort) {
  std::string_view host = hostPort;
  size_t colon = hostPort.rfind(':');
  // In "[::1]" the last colon starts ":1]", which is no port, so nothing is cut and the brackets
  // go next. "[::1]:8080" loses its port first and also ends as "::1".
  if (colon != std::string_view::npos && validOptionalPort(hostPort.substr(colon))) {
    host = hostPort.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// A file that cannot be opened or read gives nullopt, just like a malformed one. An Error from the
// parser gets the path put in front, since parseTeaConfig does not know it.
std::optional<TeaConfig> readTeaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    return parseTeaConfig(content.str());
  } catch (const Error& e) {
    throw Error("tea config " + path + ": " + e.what());
  }
}

// Counts how deep the first document's lists and maps nest while the parser reads it, and
// stops it as soon as they nest deeper than the limit.
class DepthCounter : public YAML::EventHandler {
 public:
  // Thrown through the YAML parser to stop it. It does not derive from YAML::Exception, so
  // yamlDepthWithin can tell it from a syntax error.
  struct TooDeep {};

  explicit DepthCounter(int limit) : limit_(limit) {}

  // The base class requires these handlers, but a document mark, scalar, null or alias opens no
  // level.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    enter();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    enter();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void enter() {
    // Counted before the test, so a limit of 64 accepts 64 open levels and the 65th throws.
    if (++depth_ > limit_) throw TooDeep{};
  }

  int limit_;
  int depth_ = 0;
};

// False when the text's first document nests deeper than `limit`; true otherwise (also for
// text that is not YAML, which the loader then refuses).
bool yamlDepthWithin(std::string_view yaml, int limit) {
  std::istringstream in{std::string(yaml)};
  DepthCounter counter(limit);
  try {
    YAML::Parser parser(in);
    // Reads one document, the same one YAML::Load builds later, so the check covers what gets
    // loaded.
    parser.HandleNextDocument(counter);
  } catch (const DepthCounter::TooDeep&) {
    return false;
  } catch (const YAML::Exception&) {
  }
  return true;
}

// A missing or null value becomes empty text, while a list or map gives nullopt. A number stays as
// it was written.
std::optional<std::string> scalarText(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

}  // namespace

std::optional<std::string> teaLoginHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  std::string_view rest = url;
  // Stays false when the loop meets a character such as "/" before a colon, or a digit in first
  // place; rest is then still the whole URL.
  bool hasScheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }
  // The fragment goes first, because a "?" behind "#" belongs to the fragment and starts no query.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!hasScheme) {
    size_t slash = rest.find('/');
    // Without a scheme, a colon in the first path segment is an error: "1forge:3000" is refused,
    // while in "forge:3000" the part before the colon counts as a scheme.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  } else if (!rest.starts_with("/")) {
    return std::string();  // opaque form: no host
  }
  if (!rest.starts_with("//") || (!hasScheme && rest.starts_with("///"))) return std::string();
  // From "//u@forge:3000/x" this takes "u@forge:3000", the next step leaves "forge:3000", and
  // hostName finally returns "forge".
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // Searching from the end keeps an "@" within the user part from being taken for the separator.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!validHostPort(authority)) return std::nullopt;
  std::optional<std::string> host = unescapeHost(authority);
  if (!host) return std::nullopt;
  return hostName(*host);
}

std::optional<TeaConfig> parseTeaConfig(std::string_view yaml) {
  if (!yamlDepthWithin(yaml, kMaxTeaConfigDepth)) {
    throw Error("nested deeper than " + std::to_string(kMaxTeaConfigDepth) + " levels");
  }
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    TeaConfig config;
    // Empty text loads as null and means a configuration without logins, not a malformed one.
    if (root.IsNull() || !root.IsDefined()) return config;
    if (!root.IsMap()) return std::nullopt;
    YAML::Node logins = root["logins"];
    if (!logins.IsDefined() || logins.IsNull()) return config;
    if (!logins.IsSequence()) return std::nullopt;
    for (const YAML::Node& item : logins) {
      TeaLogin login;
      // A null list item is kept as a login with empty texts. An item of another wrong kind makes
      // the whole configuration nullopt, including the logins already collected.
      if (!item.IsNull()) {
        if (!item.IsMap()) return std::nullopt;
        std::optional<std::string> url = scalarText(item["url"]);
        std::optional<std::string> token = scalarText(item["token"]);
        if (!url || !token) return std::nullopt;
        login.url = std::move(*url);
        login.token = std::move(*token);
      }
      config.logins.push_back(std::move(login));
    }
    return config;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::string tokenFromTeaConfig(std::string_view host, const SlotEnvironment& env) {
  std::string home = env.getenv("HOME").value_or("");
  if (home.empty()) return "";
  for (const char* relative :
       {"/.config/tea/config.yml", "/Library/Application Support/tea/config.yml"}) {
    std::optional<TeaConfig> config = readTeaFile(home + relative);
    // The second path is opened when the first file is unusable or has no matching login.
    if (!config) continue;
    for (const TeaLogin& login : config->logins) {
      // A login whose URL does not parse is passed over, and the ones after it are still tried.
      std::optional<std::string> loginHost = teaLoginHost(login.url);
      if (loginHost && *loginHost == host) return login.token;
    }
  }
  return "";
}

}  // namespace vorna
