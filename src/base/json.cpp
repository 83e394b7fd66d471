#include "base/json.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vorna {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes inside a string that compactJson and appendJsonString must look at; everything else
// is copied in runs.
enum : uint8_t { kPlain = 0, kSpecial = 1 };

constexpr std::array<uint8_t, 256> makeStringTable(bool nonAscii) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kSpecial;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = kSpecial;
  if (nonAscii) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = kSpecial;  // to check UTF-8
  } else {
    t[0xE2] = kSpecial;  // first byte of U+2028 and U+2029
  }
  return t;
}

constexpr auto kCompactStringBytes = makeStringTable(false);
constexpr auto kQuoteStringBytes = makeStringTable(true);

// Escapes "<", ">", "&", U+2028 and U+2029 in the dumped text. They can only occur inside
// strings: the dump writes no such byte elsewhere.
std::string escapeDumped(std::string dumped) {
  size_t i = 0;
  for (; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<' || c == '>' || c == '&' || c == '\xe2') break;
  }
  if (i == dumped.size()) return dumped;
  std::string out;
  out.reserve(dumped.size() + 16);
  out.append(dumped, 0, i);
  for (; i < dumped.size(); ++i) {
    const char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
            (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
          out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

template <typename Json>
std::string dumpJson(const Json& value, int indent) {
  return escapeDumped(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over a JSON text, copying tokens and dropping the white space between them.
class Compactor {
 public:
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  void run() {
    enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
    Expect expect = Expect::kValue;
    for (;;) {
      skipSpace();
      if (pos_ == in_.size()) fail();
      const char c = in_[pos_];
      switch (expect) {
        case Expect::kValueOrClose:
          if (c == ']') {
            close();
            expect = Expect::kCommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{' || c == '[') {
            open_.push_back(c);
            out_ += c;
            ++pos_;
            expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
            continue;  // a container is not complete yet
          }
          scalar(c);
          expect = Expect::kCommaOrClose;
          break;
        case Expect::kKeyOrClose:
          if (c == '}') {
            close();
            expect = Expect::kCommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::kKey:
          if (c != '"') fail();
          string();
          expect = Expect::kColon;
          continue;
        case Expect::kColon:
          if (c != ':') fail();
          out_ += ':';
          ++pos_;
          expect = Expect::kValue;
          continue;
        case Expect::kCommaOrClose:
          if (c == ',') {
            out_ += ',';
            ++pos_;
            expect = open_.back() == '{' ? Expect::kKey : Expect::kValue;
            continue;
          }
          if (c != (open_.back() == '{' ? '}' : ']')) fail();
          close();
          break;
      }
      if (open_.empty()) break;  // the top-level value is complete
    }
    skipSpace();
    if (pos_ != in_.size()) fail();
  }

 private:
  [[noreturn]] static void fail() { throw Error("invalid JSON"); }

  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  void close() {
    out_ += in_[pos_];
    ++pos_;
    open_.pop_back();
  }

  void scalar(char c) {
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view literal : {"true", "false", "null"}) {
      if (in_.substr(pos_, literal.size()) == literal) {
        out_ += literal;
        pos_ += literal.size();
        return;
      }
    }
    fail();
  }

  bool digitAt() const { return pos_ < in_.size() && isDigit(in_[pos_]); }

  void digits() {
    if (!digitAt()) fail();
    while (digitAt()) ++pos_;
  }

  void number() {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      digits();
    }
    out_.append(in_.substr(start, pos_ - start));
  }

  // Copies a string token as written, escaping raw "<", ">", "&", U+2028 and U+2029.
  void string() {
    out_ += '"';
    ++pos_;
    for (;;) {
      const size_t start = pos_;
      while (pos_ < in_.size() && kCompactStringBytes[static_cast<uint8_t>(in_[pos_])] == kPlain) {
        ++pos_;
      }
      out_.append(in_.substr(start, pos_ - start));
      if (pos_ == in_.size()) fail();
      const char c = in_[pos_++];
      switch (c) {
        case '"':
          out_ += '"';
          return;
        case '<':
          out_ += "\\u003c";
          break;
        case '>':
          out_ += "\\u003e";
          break;
        case '&':
          out_ += "\\u0026";
          break;
        case '\\':
          escape();
          break;
        case '\xe2':
          if (in_.substr(pos_, 2) == "\x80\xa8") {
            out_ += "\\u2028";
            pos_ += 2;
          } else if (in_.substr(pos_, 2) == "\x80\xa9") {
            out_ += "\\u2029";
            pos_ += 2;
          } else {
            out_ += c;
          }
          break;
        default:
          fail();  // a raw control character
      }
    }
  }

  void escape() {
    if (pos_ == in_.size()) fail();
    const char c = in_[pos_];
    size_t length = 1;
    if (c == 'u') {
      if (pos_ + 5 > in_.size()) fail();
      for (size_t k = 1; k <= 4; ++k) {
        if (!isHex(in_[pos_ + k])) fail();
      }
      length = 5;
    } else if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') {
      fail();
    }
    out_ += '\\';
    out_.append(in_.substr(pos_, length));
    pos_ += length;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
  std::string open_;  // the open containers, innermost last
};

[[noreturn]] void fieldError(const char* key, const char* want, const std::string& got) {
  throw Error("field " + quote(key) + ": expected " + want + ", got " + got);
}

const JsonMap* field(const JsonMap& object, const char* key) {
  if (!object.is_object())
    throw Error(std::string("expected a JSON object, got ") + object.type_name());
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string toJson(const JsonMap& value, int indent) { return dumpJson(value, indent); }

std::string toJson(const JsonRecord& value, int indent) { return dumpJson(value, indent); }

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && kQuoteStringBytes[static_cast<uint8_t>(text[i])] == kPlain) ++i;
    out.append(text.substr(start, i - start));
    if (i == text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const Utf8Char u = decodeUtf8(text.substr(i));
      if (!u.valid) {
        out += "\xef\xbf\xbd";  // U+FFFD for the ill-formed sequence
      } else if (u.codePoint == 0x2028 || u.codePoint == 0x2029) {
        out += u.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, u.length));
      }
      i += u.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

std::string compactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Compactor(text, out).run();
  return out;
}

JsonMap parseJson(std::string_view text) {
  try {
    return JsonMap::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string_view message = e.what();
    if (!message.empty() && message.front() == '[') {
      const size_t end = message.find("] ");
      if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    throw Error(std::string(message));
  }
}

std::string jsonStringField(const JsonMap& object, const char* key) {
  const JsonMap* value = field(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) fieldError(key, "a string", value->type_name());
  return value->get<std::string>();
}

int64_t jsonIntField(const JsonMap& object, const char* key) {
  const JsonMap* value = field(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fieldError(key, "an integer", "out-of-range number " + value->dump());
    }
    return static_cast<int64_t>(u);
  }
  if (value->is_number_float()) fieldError(key, "an integer", "number " + value->dump());
  fieldError(key, "an integer", value->type_name());
}

bool jsonBoolField(const JsonMap& object, const char* key) {
  const JsonMap* value = field(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) fieldError(key, "a boolean", value->type_name());
  return value->get<bool>();
}

}  // namespace vorna
