#include "events/event_kind.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "base/text.h"
#include "base/utf8.h"

namespace vorna {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<EventKind> kind();

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(text_[pos_]); }
  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // A string from its opening quote; its decoded text goes to `out` when given.
  bool string(std::string* out);
  bool escape(std::string* out);
  int hex4();
  bool utf8(std::string* out);
  bool number();
  bool literal(std::string_view word);
  // A value other than an object or array.
  bool scalar(std::string* out);

  std::string_view text_;
  size_t pos_ = 0;
};

int Scanner::hex4() {
  if (text_.size() - pos_ < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    const int digit = hexValue(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// After the backslash.
bool Scanner::escape(std::string* out) {
  if (atEnd()) return false;
  const char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      const int high = hex4();
      if (high < 0) return false;
      char32_t cp = static_cast<char32_t>(high);
      if (high >= 0xDC00 && high <= 0xDFFF) return false;  // a low surrogate alone
      if (high >= 0xD800 && high <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") return false;
        pos_ += 2;
        const int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
      }
      if (out != nullptr) appendUtf8(*out, cp);
      return true;
    }
    default:
      return false;
  }
  if (out != nullptr) *out += plain;
  return true;
}

// One UTF-8 sequence of two to four bytes (well-formed: no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool Scanner::utf8(std::string* out) {
  const size_t start = pos_;
  const unsigned char lead = peek();
  unsigned char lo = 0x80, hi = 0xBF;
  int continuation;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  ++pos_;
  for (int i = 0; i < continuation; ++i) {
    const unsigned char c = peek();
    if (atEnd() || c < lo || c > hi) return false;
    lo = 0x80;
    hi = 0xBF;
    ++pos_;
  }
  if (out != nullptr) out->append(text_.substr(start, pos_ - start));
  return true;
}

// Bytes that stand for themselves inside a string: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool Scanner::string(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    const size_t run = pos_;
    while (pos_ < text_.size() && kPlainStringBytes[static_cast<unsigned char>(text_[pos_])]) {
      ++pos_;
    }
    if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    if (atEnd()) return false;
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else if (!utf8(out)) {
      return false;
    }
  }
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool Scanner::number() {
  const size_t start = pos_;
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (isDigit(peek())) {
    while (isDigit(peek())) ++pos_;
  } else {
    return false;
  }
  if (peek() == '.') {
    ++pos_;
    if (!isDigit(peek())) return false;
    while (isDigit(peek())) ++pos_;
  }
  bool exponent = false;
  if (peek() == 'e' || peek() == 'E') {
    exponent = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!isDigit(peek())) return false;
    while (isDigit(peek())) ++pos_;
  }
  // A number too large for a double is refused; without an exponent it needs 309 digits.
  const size_t length = pos_ - start;
  if (!exponent && length < 300) return true;
  const std::string token(text_.substr(start, length));
  return std::isfinite(std::strtod(token.c_str(), nullptr));
}

bool Scanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Scanner::scalar(std::string* out) {
  switch (peek()) {
    case '"':
      return string(out);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

std::optional<EventKind> Scanner::kind() {
  // A byte order mark may lead; a first byte that starts one must complete it.
  if (peek() == 0xEF) {
    if (text_.substr(0, 3) != "\xEF\xBB\xBF") return std::nullopt;
    pos_ = 3;
  }
  skipSpace();
  if (peek() != '{') return std::nullopt;
  ++pos_;

  EventKind outline;
  std::set<std::string, std::less<>> keys;  // of the outer object
  std::string key;
  // The open containers: '{' or '['. The outermost object is the first.
  std::string open = "{";
  bool expectKey = true;  // in an object, before a member's name
  bool first = true;      // right after the container opened
  while (true) {
    skipSpace();
    const bool inObject = open.back() == '{';
    const unsigned char c = peek();
    if (first && c == (inObject ? '}' : ']')) {
      ++pos_;
      open.pop_back();
    } else {
      bool capture = false;
      if (inObject && expectKey) {
        if (c != '"') return std::nullopt;
        const bool outermost = open.size() == 1;
        key.clear();
        if (!string(outermost ? &key : nullptr)) return std::nullopt;
        skipSpace();
        if (peek() != ':') return std::nullopt;
        ++pos_;
        skipSpace();
        if (outermost) outline.distinctKeys &= keys.insert(key).second;
        capture = outermost && key == "event";
      }
      const unsigned char v = peek();
      if (v == '{' || v == '[') {
        if (capture) outline = {{}, false, outline.distinctKeys};
        open += static_cast<char>(v);
        ++pos_;
        first = true;
        expectKey = v == '{';
        continue;
      }
      std::string value;
      if (!scalar(capture ? &value : nullptr)) return std::nullopt;
      // Only a string member names the kind; a later member replaces an earlier one.
      if (capture)
        outline = {v == '"' ? std::move(value) : std::string(), v == '"', outline.distinctKeys};
    }
    // After a value, or a container that just closed.
    while (true) {
      if (open.empty()) {
        // As in the decoder, a NUL byte ends the text.
        skipSpace();
        if (!atEnd() && text_[pos_] != '\0') return std::nullopt;
        return outline;
      }
      skipSpace();
      const unsigned char after = peek();
      const char close = open.back() == '{' ? '}' : ']';
      if (after == ',') {
        ++pos_;
        first = false;
        expectKey = open.back() == '{';
        break;
      }
      if (after != close) return std::nullopt;
      ++pos_;
      open.pop_back();
    }
  }
}

}  // namespace

std::optional<EventKind> eventKind(std::string_view body) { return Scanner(body).kind(); }

}  // namespace vorna
