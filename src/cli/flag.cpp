/*
 * Declares typed command-line flags, parses their texts and renders their defaults for help. A
 * FlagSet builds each Flag through its typed add methods, which all pass through one duplicate
 * check. After that, Flag::set turns a text into the variant alternative that fits the flag's
 * type, and value() hands out the default until a set has succeeded. The number and boolean
 * parsers stand alone and report bad input by throwing Error with the message wording of Go's
 * strconv.
 */
#include "cli/flag.h"

#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"

namespace vorna::cli {
namespace {

// Takes the whole text as typed, sign and base prefix included, not the part left after stripping,
// so the message quotes the user's own input.
Error intSyntaxError(std::string_view text) {
  return Error("strconv.ParseInt: parsing " + quote(text) + ": invalid syntax");
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, so an underscore may follow it directly: 0x_ff passes.
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // Refuses a leading underscore, where saw is still '^', and a doubled one, where saw is '_':
      // _1 and 1__0 both end here.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in 1_, has no digit after it.
  return saw != '_';
}

// Writes a string-array default the way a CSV writer would join it.
std::string csvJoin(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& v = values[i];
    // An empty value stays bare. Quotes are needed for a separator, quote or line break anywhere,
    // for a leading blank or tab, and for the exact text \. by itself.
    const bool needsQuotes = !v.empty() && (v == "\\." || v[0] == ' ' || v[0] == '\t' ||
                                            v.find_first_of(",\"\r\n") != std::string::npos);
    if (!needsQuotes) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      // A quote inside a quoted value is doubled: say "x" becomes "say ""x""".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

// Strips sign and prefix, gathers an unsigned magnitude, and applies the sign only at the end.
// `bits` is the width of the signed result and must lie between 1 and 64, because it sets a shift
// count.
int64_t parseFlagInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw intSyntaxError(text);
  uint64_t base = 10;
  // The prefix forms need a character after the prefix. A bare 0x therefore falls to the octal
  // branch, where x is no digit and gives a syntax error. A lone 0 also goes there, leaves nothing
  // to loop over and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && asciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // magnitude of the most negative value
  // Bound for the loop only: the largest unsigned number of this width, 4294967295 for 32 bits.
  // The tighter signed range is checked after the loop.
  const uint64_t maxMagnitude = bits == 64 ? std::numeric_limits<uint64_t>::max() : 2 * limit - 1;
  auto rangeError = [&] {
    return Error("strconv.ParseInt: parsing " + quote(text) + ": value out of range");
  };
  bool underscores = false;
  uint64_t magnitude = 0;
  for (char c : s) {
    uint64_t digit = 0;
    const char l = asciiLower(c);
    if (c == '_') {
      // Underscores are skipped here and their placement is checked after the loop, against the
      // full text, since the prefix matters there.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      // Letters up to z get a digit value whatever the base; the comparison with `base` below then
      // refuses those too large, such as a in 12a or 8 in 08.
      digit = static_cast<uint64_t>(l - 'a') + 10;
    } else {
      throw intSyntaxError(text);
    }
    if (digit >= base) throw intSyntaxError(text);
    // Tests before multiplying, so the magnitude can't wrap. For 32 bits in base 10, 429496729
    // followed by 5 still fits, while a following 6 gives (4294967295 - 6) / 10 = 429496728 and is
    // refused.
    if (magnitude > (maxMagnitude - digit) / base) throw rangeError();
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresOk(text)) throw intSyntaxError(text);
  // The negative side reaches one further: with 32 bits, -2147483648 is accepted and 2147483648 is
  // not.
  if (negative ? magnitude > limit : magnitude >= limit) throw rangeError();
  // Negating as unsigned avoids signed overflow for the most negative value, whose magnitude has
  // no positive int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Matches a closed list of spellings, so mixed case such as tRUE throws just as an unknown word
// does.
bool parseFlagBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  throw Error("strconv.ParseBool: parsing " + quote(text) + ": invalid syntax");
}

// The alternative held by `def` must match `type`: defaultText picks its std::get by type and
// would throw std::bad_variant_access on a mismatch.
Flag::Flag(std::string name, char shorthand, std::string usage, FlagType type, Value def)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      shorthand_(shorthand),
      type_(type),
      default_(std::move(def)) {}

// A parser that throws leaves both value_ and changed_ as they were, because changed_ is raised
// only after the switch. Int and Int64 both store an int64_t, so readers fetch the same
// alternative for either.
void Flag::set(std::string_view text) {
  switch (type_) {
    case FlagType::String:
      value_ = std::string(text);
      break;
    case FlagType::Int:
      value_ = parseFlagInt(text, 32);
      break;
    case FlagType::Int64:
      value_ = parseFlagInt(text, 64);
      break;
    case FlagType::Bool:
      value_ = parseFlagBool(text);
      break;
    case FlagType::Duration:
      value_ = parseDuration(text);
      break;
    case FlagType::StringArray:
      // Before the first occurrence value_ holds a plain string, from construction or reset, so a
      // vector must be put in place before std::get can reach it. This also keeps the default's
      // entries out of the result.
      if (!changed_) value_ = std::vector<std::string>{};
      std::get<std::vector<std::string>>(value_).emplace_back(text);
      break;
  }
  changed_ = true;
}

// value_ may now hold the wrong alternative for the type; that stays hidden because value()
// returns the default while changed_ is false.
void Flag::reset() {
  changed_ = false;
  value_ = std::string();
}

std::string_view Flag::typeName() const {
  switch (type_) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Int64:
      return "int64";
    case FlagType::Bool:
      return "bool";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringArray:
      return "stringArray";
  }
  return "";
}

// An empty result tells the help text to leave out the default, so zero, false and empty defaults
// are not shown.
std::string Flag::defaultText() const {
  switch (type_) {
    case FlagType::String: {
      const auto& s = std::get<std::string>(default_);
      return s.empty() ? std::string() : quote(s);
    }
    case FlagType::Int:
    case FlagType::Int64: {
      const int64_t n = std::get<int64_t>(default_);
      return n == 0 ? std::string() : std::to_string(n);
    }
    case FlagType::Bool:
      return std::get<bool>(default_) ? "true" : "";
    case FlagType::Duration: {
      const auto d = std::get<std::chrono::nanoseconds>(default_);
      return d.count() == 0 ? std::string() : formatDuration(d);
    }
    case FlagType::StringArray: {
      const auto& v = std::get<std::vector<std::string>>(default_);
      return v.empty() ? std::string() : "[" + csvJoin(v) + "]";
    }
  }
  return "";
}

// Names and shorthands must be unique within this set only; another command's set may reuse them.
// A shorthand of 0 is exempt, or two flags without one would clash.
void FlagSet::add(Flag flag) {
  for (const Flag& f : flags_) {
    if (f.name() == flag.name() || (flag.shorthand() != 0 && f.shorthand() == flag.shorthand())) {
      throw Error("flag redefined: " + flag.name());
    }
  }
  // Growing the vector can move its elements, so declare all flags before keeping a pointer from
  // find or findShorthand.
  flags_.push_back(std::move(flag));
}

void FlagSet::addString(std::string name, std::string def, std::string usage, char shorthand) {
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::String, std::move(def)));
}

void FlagSet::addInt(std::string name, int def, std::string usage, char shorthand) {
  // Widened to int64_t, the alternative that defaultText reads for Int.
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::Int, int64_t{def}));
}

void FlagSet::addInt64(std::string name, int64_t def, std::string usage, char shorthand) {
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::Int64, def));
}

void FlagSet::addBool(std::string name, bool def, std::string usage, char shorthand) {
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::Bool, def));
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds def, std::string usage,
                          char shorthand) {
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::Duration, def));
}

void FlagSet::addStringArray(std::string name, std::vector<std::string> def, std::string usage,
                             char shorthand) {
  add(Flag(std::move(name), shorthand, std::move(usage), FlagType::StringArray, std::move(def)));
}

Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

// Flags without a shorthand store 0, so pass a real letter: 0 would match the first of those.
Flag* FlagSet::findShorthand(char shorthand) {
  for (Flag& f : flags_) {
    if (f.shorthand() == shorthand) return &f;
  }
  return nullptr;
}

// Declarations and defaults stay, so the same set can take another command line.
void FlagSet::resetAll() {
  for (Flag& f : flags_) f.reset();
}

}  // namespace vorna::cli
