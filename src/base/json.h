#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorna {

// Objects built from maps: keys in byte order. Records: keys in insertion (field) order.
using JsonMap = nlohmann::json;
using JsonRecord = nlohmann::ordered_json;

// Writes a value in the program's conventions: no white space (indent < 0) or the given
// number of blanks per level; "<", ">" and "&" inside strings as \u003c, \u003e, \u0026;
// U+2028 and U+2029 escaped; invalid UTF-8 replaced by U+FFFD. No trailing newline.
std::string toJson(const JsonMap& value, int indent = -1);
std::string toJson(const JsonRecord& value, int indent = -1);

// One JSON string literal with the same escaping, quotes included.
std::string jsonQuote(std::string_view text);

// The same, appended to out.
void appendJsonString(std::string& out, std::string_view text);

// Re-encodes a JSON text in compact form: white space between tokens removed, every token
// kept exactly as written ("1.0", "\u00e9", "a\/b" survive), and "<", ">", "&" inside
// strings escaped as above (U+2028 and U+2029 too). Other bytes inside strings are kept as
// they are, valid UTF-8 or not. Throws vorna::Error("invalid JSON") when the text is not one
// valid JSON value.
std::string compactJson(std::string_view text);

// The deepest nesting of arrays and objects accepted in a JSON text. Deeper texts are refused
// before a value is built, so no later copy, dump or destruction of a parsed value can run out
// of stack.
inline constexpr int kMaxJsonDepth = 256;

// True when the arrays and objects of the text nest no deeper than `limit` (brackets inside
// strings do not count). Exact for valid JSON; for any other text it only bounds what a parser
// could build.
bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth);

// Parses a JSON text; throws vorna::Error with the parser's message when it is invalid, and
// "JSON nested deeper than 256 levels" when it nests beyond kMaxJsonDepth. Every text from the
// network or from a file goes through here (or parseJsonLenient).
JsonMap parseJson(std::string_view text);

// The same without throwing: a discarded value (is_discarded()) when the text is invalid or
// nests too deep.
JsonMap parseJsonLenient(std::string_view text);

// Hands the text's values to `events` as it reads them, building no document: for answers
// too large to hold twice. The same checks and errors as parseJson (nesting before anything is
// handed over); `events` reports its own faults after the text was read whole, so that broken
// text is reported first, as parseJson would.
void parseJsonEvents(std::string_view text, JsonMap::json_sax_t& events);

// Strict field readers for decoding records. A missing key or null leaves the zero value
// ("" / 0 / false); a value of another type (a string where an integer is expected, a
// fraction or an exponent for an integer, a number for a string) throws vorna::Error naming
// the key. The object itself must be a JSON object (else Error).
std::string jsonStringField(const JsonMap& object, const char* key);
int64_t jsonIntField(const JsonMap& object, const char* key);
bool jsonBoolField(const JsonMap& object, const char* key);

}  // namespace vorna
