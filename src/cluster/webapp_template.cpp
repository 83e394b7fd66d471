/*
 * Compiles template text into a tree of nodes and renders that tree against values supplied by a
 * callback. parse makes a single pass, alternating between plain text and actions, and reports
 * every syntax error; execute walks the nodes in order and is where unknown field names surface.
 * Nodes own copies of their text and carry line numbers, so rendering needs neither the source
 * text nor any state from parsing.
 */
#include "cluster/webapp_template.h"

#include <algorithm>

#include "base/error.h"
#include "base/quote.h"

namespace vorna::cluster {
namespace {

// The same four characters appear in the search that trims after an action in parse; keep the two
// sets alike.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts ASCII identifiers: a letter or underscore first, digits only from the second character
// on. A dot is refused, so a chained name like "A.B" is no field.
bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// ".Name" -> "Name"; empty when the text is not a field reference.
std::string_view fieldReference(std::string_view text) {
  // Testing for the dot first guarantees that substr(1) is within range; a lone "." leaves an
  // empty name, which isFieldName refuses.
  if (!text.starts_with('.') || !isFieldName(text.substr(1))) return {};
  return text.substr(1);
}

Error lineError(int line, const std::string& what) {
  return Error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

TextTemplate TextTemplate::parse(std::string_view text) {
  TextTemplate result;
  // The open blocks: the outermost list first, then the body of each unclosed if.
  std::vector<std::vector<Node>*> open{&result.nodes_};
  // One entry per unclosed if, so it is always one shorter than `open` and its last entry is the
  // innermost block.
  std::vector<int> openLines;
  std::string pending;  // text not yet placed, so a following "{{-" can still trim it
  // Carried over to the next round, because the text after the action has not been read yet.
  bool trimNext = false;
  int line = 1;

  // Adds to whichever list is innermost at the time of the call. Empty text makes no node, and
  // clear() gives the moved-from string a definite state.
  auto flush = [&] {
    if (!pending.empty()) open.back()->push_back({Node::Kind::kText, std::move(pending), line, {}});
    pending.clear();
  };

  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find("{{", pos);
    std::string_view chunk =
        text.substr(pos, start == std::string_view::npos ? text.npos : start - pos);
    if (trimNext) {
      const size_t keep = chunk.find_first_not_of(" \t\r\n");
      // Line feeds that are trimmed away still count, otherwise later errors would name too small
      // a line.
      line += static_cast<int>(std::count(
          chunk.begin(), chunk.begin() + (keep == chunk.npos ? chunk.size() : keep), '\n'));
      chunk.remove_prefix(keep == chunk.npos ? chunk.size() : keep);
      trimNext = false;
    }
    pending.append(chunk);
    if (start == std::string_view::npos) break;

    // The line on which the action opens: for "a\nb {{.Name" that is 1 + 1 = 2. Line feeds inside
    // the action are added to `line` afterwards.
    const int actionLine = line + static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
    line = actionLine;
    const size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) throw lineError(actionLine, "unclosed action");
    std::string_view action = text.substr(start + 2, end - start - 2);
    line += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
    pos = end + 2;

    // The space is part of the marker, so "{{-.Name}}" does not trim and ends as an unexpected
    // action.
    if (action.starts_with("- ")) {
      action.remove_prefix(2);
      while (!pending.empty() && isSpace(pending.back())) {
        pending.pop_back();
      }
    }
    if (action.ends_with(" -")) {
      action.remove_suffix(2);
      trimNext = true;
    }
    action = trimmed(action);
    // Must come after the trimming, which shortens `pending`, and before the action changes
    // `open`, so the text lands in the list it was written in.
    flush();

    if (std::string_view field = fieldReference(action); !field.empty()) {
      open.back()->push_back({Node::Kind::kField, std::string(field), actionLine, {}});
    } else if (action.starts_with("if ") && !fieldReference(trimmed(action.substr(3))).empty()) {
      std::string field(fieldReference(trimmed(action.substr(3))));
      open.back()->push_back({Node::Kind::kIf, std::move(field), actionLine, {}});
      // This pointer into the parent's vector stays valid because nodes are added only to the
      // innermost list: the parent cannot grow, and so cannot reallocate, until the matching end
      // has popped it.
      open.push_back(&open.back()->back().children);
      openLines.push_back(actionLine);
    } else if (action == "end") {
      // A single entry is the outermost list, which no {{end}} may close.
      if (open.size() == 1) throw lineError(actionLine, "unexpected {{end}}");
      open.pop_back();
      openLines.pop_back();
    } else {
      throw lineError(actionLine, "unexpected action " + quote(action));
    }
  }
  flush();
  if (open.size() > 1) throw lineError(openLines.back(), "{{if}} without {{end}}");
  return result;
}

std::string TextTemplate::execute(const Fields& fields) const {
  std::string out;
  executeNodes(nodes_, fields, out);
  return out;
}

// Appends to one shared string through the recursion. An if looks up its own field even when its
// body is empty, but a body that is switched off is not visited, so an unknown name inside it
// raises no error.
void TextTemplate::executeNodes(const std::vector<Node>& nodes, const Fields& fields,
                                std::string& out) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::kText) {
      out += node.text;
      continue;
    }
    const std::optional<Value> value = fields(node.text);
    if (!value) throw lineError(node.line, "no field " + quote(node.text));
    if (node.kind == Node::Kind::kField) {
      if (const auto* text = std::get_if<std::string>(&*value)) {
        out += *text;
      } else {
        out += std::get<bool>(*value) ? "true" : "false";
      }
    } else {
      // A string switches the block on when it is not empty; otherwise the variant holds a bool,
      // which decides by itself.
      const auto* text = std::get_if<std::string>(&*value);
      const bool on = text != nullptr ? !text->empty() : std::get<bool>(*value);
      if (on) executeNodes(node.children, fields, out);
    }
  }
}

}  // namespace vorna::cluster
