/*
 * Turns JSON values into text and text into JSON values, with one escaping rule for markup and
 * line separators. Values go through the library's dump and then a second pass that escapes these
 * characters; single strings are escaped directly; an existing JSON text is compacted by a state
 * machine that copies tokens without building a document. The escape table, built at compile time,
 * serves all three writing paths. Parsing measures bracket nesting before the library sees the
 * text, and library exceptions leave as Error. The field readers share one lookup that treats a
 * missing key and null alike.
 */
#include "base/json.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vorna {
namespace {

// How an ASCII byte is written inside a string when it cannot stand as itself: the quote,
// the backslash, control characters, and "<", ">", "&" (kept out of markup). Empty for the
// others.
struct AsciiEscape {
  char text[6];
  uint8_t size;
  std::string_view view() const { return {text, size}; }
};

constexpr std::array<AsciiEscape, 128> makeAsciiEscapes() {
  std::array<AsciiEscape, 128> table{};
  auto set = [&table](int c, std::string_view escape) {
    for (size_t i = 0; i < escape.size(); ++i) table[c].text[i] = escape[i];
    table[c].size = static_cast<uint8_t>(escape.size());
  };
  for (int c = 0; c < 0x20; ++c) {
    const char escape[] = {'\\', 'u', '0', '0', hexDigit(c >> 4), hexDigit(c)};
    set(c, {escape, sizeof escape});
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return table;
}

constexpr auto kAsciiEscapes = makeAsciiEscapes();

bool isMarkup(char c) { return c == '<' || c == '>' || c == '&'; }

// "\u2028" or "\u2029" when text starts with that line separator, else empty. Both end a
// line in JavaScript, so they are never written raw.
std::string_view lineSeparatorEscape(std::string_view text) {
  if (text.size() < 3 || text[0] != '\xe2' || text[1] != '\x80') return {};
  if (text[2] == '\xa8') return "\\u2028";
  if (text[2] == '\xa9') return "\\u2029";
  return {};
}

// Bytes inside a string that compactJson and appendJsonString must look at; everything else
// is copied in runs.
constexpr std::array<bool, 256> makeSpecialBytes(bool checkUtf8) {
  std::array<bool, 256> special{};
  for (int c = 0; c < 0x80; ++c) special[c] = kAsciiEscapes[c].size != 0;
  for (int c = 0x80; c < 0x100; ++c) special[c] = checkUtf8;
  special[0xE2] = true;  // first byte of U+2028 and U+2029
  return special;
}

constexpr auto kCompactSpecial = makeSpecialBytes(false);
constexpr auto kQuoteSpecial = makeSpecialBytes(true);

// Escapes "<", ">", "&", U+2028 and U+2029 in the dumped text. They can only occur inside
// strings: the dump writes no such byte elsewhere.
std::string escapeDumped(std::string dumped) {
  const std::string_view text = dumped;
  size_t i = 0;
  while (i < text.size() && !isMarkup(text[i]) && text[i] != '\xe2') ++i;
  if (i == text.size()) return dumped;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view separator = lineSeparatorEscape(text.substr(i));
    if (!separator.empty()) {
      out += separator;
      // The separator takes three bytes; the loop's own ++i steps over the third.
      i += 2;
    } else if (isMarkup(c)) {
      out += kAsciiEscapes[static_cast<uint8_t>(c)].view();
    } else {
      out += c;
    }
  }
  return out;
}

template <typename Json>
std::string dumpJson(const Json& value, int indent) {
  // The false keeps non-ASCII characters raw, and replace turns invalid UTF-8 into U+FFFD where
  // the library's default handler would throw.
  return escapeDumped(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over a JSON text, copying tokens and dropping the white space between them.
class Compactor {
 public:
  // Keeps a view and a reference, so both arguments must outlive the object. Output is appended
  // while reading, so a failure leaves a partial result in out.
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  void run() {
    // What the next token may be. kValueOrClose and kKeyOrClose hold only directly after an
    // opening bracket, which is why [] and {} pass while [1,] fails: after the comma the state is
    // kValue, and ] is no value.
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
          // open_ is not empty here: the loop ends as soon as the outermost container closes or a
          // top-level scalar is read.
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
    // After the one value just white space may remain; 1 2 and truex both fail here.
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
    // A leading 0 stands alone. In 01 the number ends after the 0, and the 1 is then rejected as
    // an unexpected token.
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
      while (pos_ < in_.size() && !kCompactSpecial[static_cast<uint8_t>(in_[pos_])]) ++pos_;
      out_.append(in_.substr(start, pos_ - start));
      if (pos_ == in_.size()) fail();
      const char c = in_[pos_];
      if (c == '"') {
        out_ += '"';
        ++pos_;
        return;
      }
      if (c == '\\') {
        ++pos_;
        escape();
        continue;
      }
      const std::string_view separator = lineSeparatorEscape(in_.substr(pos_));
      if (!separator.empty()) {
        out_ += separator;
        pos_ += 3;
      } else if (isMarkup(c)) {
        out_ += kAsciiEscapes[static_cast<uint8_t>(c)].view();
        ++pos_;
      } else if (c == '\xe2') {
        // Another character that begins with 0xE2, such as U+20AC. Its remaining bytes are not
        // special and go out with the next run.
        out_ += c;
        ++pos_;
      } else {
        fail();  // a raw control character
      }
    }
  }

  void escape() {
    if (pos_ == in_.size()) fail();
    const char c = in_[pos_];
    size_t length = 1;
    if (c == 'u') {
      // The u and its four digits must all lie inside the text; checked first because the loop
      // reads up to pos_ + 4.
      if (pos_ + 5 > in_.size()) fail();
      for (size_t k = 1; k <= 4; ++k) {
        if (hexValue(in_[pos_ + k]) < 0) fail();
      }
      length = 5;
    } else if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') {
      // strchr also finds the terminating zero of its list, so a NUL byte needs its own test to
      // land here.
      fail();
    }
    out_ += '\\';
    out_.append(in_.substr(pos_, length));
    pos_ += length;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
  // Kept as data, so deep nesting costs a byte per level and no call stack.
  std::string open_;  // the open containers, innermost last
};

[[noreturn]] void fieldError(const char* key, const char* want, const std::string& got) {
  throw Error("field " + quote(key) + ": expected " + want + ", got " + got);
}

// Finds the value for the three readers. The result points into object, so it is valid as long as
// object is unchanged; nullptr covers both a missing key and null. A value that is no JSON object
// throws before the lookup.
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
    while (i < text.size() && !kQuoteSpecial[static_cast<uint8_t>(text[i])]) ++i;
    out.append(text.substr(start, i - start));
    if (i == text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      out += kAsciiEscapes[c].view();
      ++i;
      continue;
    }
    const Utf8Char u = decodeUtf8(text.substr(i));
    const std::string_view separator = lineSeparatorEscape(text.substr(i));
    if (!u.valid) {
      out += "\xef\xbf\xbd";  // U+FFFD for the ill-formed sequence
    } else if (!separator.empty()) {
      out += separator;
    } else {
      out.append(text.substr(i, u.length));
    }
    // Ill-formed sequences advance by their decoded length too, so that length must be at least 1
    // or the loop would not end.
    i += u.length;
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

// Counts open brackets in one pass without checking that they pair up. With limit 2, [[1]] passes
// and [[[ stops at the third bracket.
bool jsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test in the condition keeps stray closing brackets from taking the count below
      // zero, which would let later nesting exceed the limit.
      --depth;
    }
  }
  return true;
}

namespace {

// The library's message without its "[json.exception.parse_error.101] " tag.
Error parserError(const nlohmann::json::exception& e) {
  std::string_view message = e.what();
  if (!message.empty() && message.front() == '[') {
    const size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return Error(std::string(message));
}

}  // namespace

JsonMap parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) {
    throw Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return JsonMap::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw parserError(e);
  }
}

void parseJsonEvents(std::string_view text, JsonMap::json_sax_t& events) {
  if (!jsonDepthWithin(text)) {
    throw Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // The parser hands its syntax errors to parse_error(); the handler throws them.
  try {
    // The catch takes library exceptions alone; an Error thrown by the handler passes through
    // unchanged.
    JsonMap::sax_parse(text.begin(), text.end(), &events);
  } catch (const nlohmann::json::exception& e) {
    throw parserError(e);
  }
}

JsonMap parseJsonLenient(std::string_view text) {
  if (!jsonDepthWithin(text)) return JsonMap(JsonMap::value_t::discarded);
  return JsonMap::parse(text.begin(), text.end(), nullptr, false);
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
  // is_number_integer() is true for unsigned values as well, and the parser stores non-negative
  // integers as unsigned. So -7 returns here, while 7 takes the branch below with its range check.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fieldError(key, "an integer", "out-of-range number " + value->dump());
    }
    return static_cast<int64_t>(u);
  }
  // type_name() says just number for floats, so the value itself goes into the message; 1.0 and
  // 1e2 are refused though they are whole.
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
