#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna::cli {

enum class FlagType { String, Int, Int64, Bool, Duration, StringArray };

// One declared flag: name, optional one-letter shorthand, help text, default and — once the
// command line has set it — its value. Values are parsed the way the usual Go flag package
// parses them, so users see the same rules and messages as with other command-line tools.
class Flag {
 public:
  using Value =
      std::variant<std::string, int64_t, bool, std::chrono::nanoseconds, std::vector<std::string>>;

  Flag(std::string name, char shorthand, std::string usage, FlagType type, Value def);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagType type() const { return type_; }
  bool isBool() const { return type_ == FlagType::Bool; }
  // Given explicitly on the command line (as opposed to holding its default).
  bool changed() const { return changed_; }

  const Value& value() const { return changed_ ? value_ : default_; }
  const Value& defaultValue() const { return default_; }

  // Parses text into the value. The first occurrence of a string-array flag replaces the
  // default, later ones append; a value is never split. Throws vorna::Error with the parser's
  // reason ("strconv.ParseInt: parsing \"abc\": invalid syntax").
  void set(std::string_view text);
  void reset();

  // "string", "int", "int64", "bool", "duration", "stringArray".
  std::string_view typeName() const;
  // The default in the form help shows after "(default ...)"; empty when it is the zero value.
  std::string defaultText() const;

 private:
  std::string name_;
  std::string usage_;
  char shorthand_;
  FlagType type_;
  bool changed_ = false;
  Value default_;
  Value value_;
};

// The flags a command declares. `shorthand` 0 means none. Declaring a name or shorthand twice
// is a programming error (vorna::Error "flag redefined: <name>").
class FlagSet {
 public:
  void addString(std::string name, std::string def, std::string usage, char shorthand = 0);
  void addInt(std::string name, int def, std::string usage, char shorthand = 0);
  void addInt64(std::string name, int64_t def, std::string usage, char shorthand = 0);
  void addBool(std::string name, bool def, std::string usage, char shorthand = 0);
  void addDuration(std::string name, std::chrono::nanoseconds def, std::string usage,
                   char shorthand = 0);
  void addStringArray(std::string name, std::vector<std::string> def, std::string usage,
                      char shorthand = 0);

  Flag* find(std::string_view name);
  Flag* findShorthand(char shorthand);
  const std::vector<Flag>& all() const { return flags_; }
  void resetAll();

 private:
  void add(Flag flag);

  std::vector<Flag> flags_;
};

// Integer and boolean texts as the Go standard library reads them: base prefixes 0x, 0o, 0b
// and a leading 0 for octal, "_" between digits; "1", "t", "true", "0", "f", "false" in any
// of the usual cases. Throw vorna::Error with the library's message.
int64_t parseFlagInt(std::string_view text, int bits);
bool parseFlagBool(std::string_view text);

}  // namespace vorna::cli
