/*
 * Checks the template language through its public interface, parse followed by execute, using a
 * small fixed set of fields. One table pairs templates with their exact output and another pairs
 * malformed templates with their exact message; errors raised while rendering are checked
 * separately.
 */
#include "cluster/webapp_template.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;

// Covers a filled and an empty string and both bool values; other names give nullopt. The
// transparent comparator std::less<> lets find take a string_view directly.
std::optional<TextTemplate::Value> fields(std::string_view name) {
  static const std::map<std::string, TextTemplate::Value, std::less<>> values{
      {"Name", std::string("my-app")}, {"Empty", std::string()}, {"On", true}, {"Off", false}};
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string render(std::string_view text) { return TextTemplate::parse(text).execute(fields); }

TEST(TextTemplateTest, FieldsAndBlocksRenderWithTheirWhiteSpaceRules) {
  struct Case {
    std::string text, want;
  };
  // Single braces pass through as text. In the "xmy-appy" case both markers trim, so "x", "my-app"
  // and "y" meet without a gap.
  const Case cases[] = {
      {"plain {text} } {", "plain {text} } {"},
      {"name={{.Name}}, {{ .Name }}; <&>'\"", "name=my-app, my-app; <&>'\""},
      {"on={{.On}} off={{.Off}}", "on=true off=false"},
      // A block whose markers swallow the white space before them leaves no trace when off
      // and exactly its lines when on.
      {"a\n{{- if .Off}}\nb\n{{- end}}\nc\n", "a\nc\n"},
      {"a\n{{- if .On}}\nb\n{{- end}}\nc\n", "a\nb\nc\n"},
      {"a,\n  \t\n  {{- if .On}}\n  b,\n  {{- end}}\n}", "a,\n  b,\n}"},
      {"[{{if .Name}}x{{end}}{{if .Empty}}y{{end}}]", "[x]"},
      {"{{if .On}}1{{if .Off}}2{{end}}3{{if .On}}4{{end}}{{end}}", "134"},
      {"x  {{- .Name -}}  \n y", "xmy-appy"},
      {"no white space{{- if .On}}!{{- end}}", "no white space!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text), c.want);
  }
}

TEST(TextTemplateTest, MalformedTemplatesAndUnknownFieldsAreErrors) {
  struct Case {
    std::string text, error;
  };
  // The message is compared whole, so the line number counts too: an unclosed if reports the line
  // where it opened, not the end of the text.
  const Case cases[] = {
      {"a\nb {{.Name", "line 2: unclosed action"},
      {"{{end}}", "line 1: unexpected {{end}}"},
      {"x\n{{if .On}}\ny", "line 2: {{if}} without {{end}}"},
      {"{{range .Items}}{{end}}", "line 1: unexpected action \"range .Items\""},
      {"{{Name}}", "line 1: unexpected action \"Name\""},
      {"{{if On}}{{end}}", "line 1: unexpected action \"if On\""},
      {"{{}}", "line 1: unexpected action \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf([&] { TextTemplate::parse(c.text); }), c.error);
  }
  EXPECT_EQ(errorOf([] { render("a\n\nb {{.Nope}}"); }), "line 3: no field \"Nope\"");
  // A block that is off hides the unknown field in its body, whereas an unknown condition fails
  // even around an empty body.
  EXPECT_EQ(errorOf([] { render("{{if .Off}}{{.Nope}}{{end}}"); }), "(no error)");
  EXPECT_EQ(errorOf([] { render("{{if .Nope}}{{end}}"); }), "line 1: no field \"Nope\"");
}

}  // namespace
}  // namespace vorna::cluster
