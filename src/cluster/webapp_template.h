#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The scaffold's template language, two constructs of the usual double-brace syntax:
//   {{.Field}}                       the field's value, unescaped
//   {{if .Field}} ... {{end}}        the text between, only when the field is true (or a
//                                    non-empty text)
// A "-" right after the opening braces ("{{- ") removes the white space, line feeds included,
// that precedes the action; one right before the closing braces (" -}}") removes the white
// space that follows it. So a block written
//   line
//   {{- if .WithOIDC}}
//   extra
//   {{- end}}
// leaves no blank line behind when it is left out.
namespace vorna::cluster {

class TextTemplate {
 public:
  using Value = std::variant<std::string, bool>;
  // The value of a field by name, or nullopt when there is no such field.
  using Fields = std::function<std::optional<Value>(std::string_view name)>;

  // Throws vorna::Error "line N: <what is wrong>".
  static TextTemplate parse(std::string_view text);

  // Throws vorna::Error naming a field that does not exist.
  std::string execute(const Fields& fields) const;

 private:
  struct Node {
    enum class Kind { kText, kField, kIf };
    Kind kind = Kind::kText;
    std::string text;  // the text, or the field's name
    int line = 0;
    std::vector<Node> children;  // the body of an if
  };

  static void executeNodes(const std::vector<Node>& nodes, const Fields& fields, std::string& out);

  std::vector<Node> nodes_;
};

}  // namespace vorna::cluster
