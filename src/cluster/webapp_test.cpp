/*
 * Tests the scaffold from its pure parts up to whole runs. Parameters, input checks, file specs
 * and printed steps are compared with literal values from a fixed deployment, while full runs
 * write into a Sandbox through TestDeps, which captures the output. The whole runs derive their
 * expected paths from buildWebappParams and webappFileSpecs, so they rely on the earlier tests to
 * pin those functions down.
 */
#include "cluster/webapp.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/quote.h"
#include "cluster/webapp_templates.h"
#include "support/fakes.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::Sandbox;
using testing::TestDeps;

// Fixed values keep the literal expectations independent of what deployment() returns.
Deployment testDeployment() {
  Deployment d;
  d.forgeHost = "forge.example.org";
  d.mailDomain = "apps.example.org";
  d.apiServerURL = "https://k8s.example.org:6443";
  return d;
}

TEST(WebappTest, ParamsFollowTheLayout) {
  // Options left out of the initializer keep their defaults, so this is the standard layout with a
  // composed host name.
  const WebappParams standard = buildWebappParams({.name = "my-app"}, testDeployment());
  EXPECT_EQ(standard.name, "my-app");
  EXPECT_EQ(standard.bazelName, "my_app");
  EXPECT_EQ(standard.appDir, "tools/my-app");
  EXPECT_EQ(standard.k8sDir, "k8s/configs/environments/my-app");
  EXPECT_EQ(standard.ns, "my-app");
  EXPECT_EQ(standard.hostname, "my-app.apps.example.org");
  EXPECT_EQ(standard.importPath, "forge.example.org/lorimand/vorna/tools/my-app/backend");
  EXPECT_EQ(standard.imageRepo, "forge.example.org/lorimand/my-app");
  EXPECT_FALSE(standard.isExperimental);
  EXPECT_FALSE(standard.withOidc);

  // Sets every option at once; the given host name must replace the default instead of being
  // combined with it.
  const WebappParams experimental = buildWebappParams(
      {.name = "my-app", .hostname = "x.example.com", .experimental = true, .oidc = true},
      testDeployment());
  EXPECT_EQ(experimental.appDir, "experimental/users/lorimand/my-app");
  EXPECT_EQ(experimental.k8sDir, "experimental/users/lorimand/k8s/configs/environments/my-app");
  EXPECT_EQ(experimental.ns, "experimental-my-app");
  EXPECT_EQ(experimental.hostname, "x.example.com");
  EXPECT_EQ(experimental.importPath,
            "forge.example.org/lorimand/vorna/experimental/users/lorimand/my-app/backend");
  EXPECT_TRUE(experimental.isExperimental);
  EXPECT_TRUE(experimental.withOidc);
}

TEST(WebappTest, NamesAndHostNamesAreChecked) {
  const std::string nameRule =
      ": must be lowercase letters, digits, and hyphens, starting with a letter (no "
      "underscores)";
  // "app-" shows that a trailing hyphen is fine in an app name, although a DNS label may not end
  // in one.
  for (std::string ok : {"my-app", "a", "app-", "x9-1"}) {
    EXPECT_EQ(errorOf([&] { checkWebappName(ok); }), "(no error)") << ok;
  }
  // The last entry makes sure that a line feed at the end does not slip past the pattern.
  for (std::string bad : {"My-app", "1app", "my_app", "", "-app", "app.x", "app\n"}) {
    EXPECT_EQ(errorOf([&] { checkWebappName(bad); }), "invalid name " + quote(bad) + nameRule);
  }
  const std::string hostRule =
      ": must be a DNS name (labels of letters, digits and hyphens separated by dots)";
  // The last name has a label of exactly 63 characters, the longest allowed.
  for (const std::string& ok :
       std::vector<std::string>{"app.example.org", "A-1.b2", "x", std::string(63, 'a') + ".org"}) {
    EXPECT_EQ(errorOf([&] { checkWebappHostname(ok); }), "(no error)") << ok;
  }
  // The 64-character label breaks only the label limit, while the 254 letters break both the total
  // limit and the label limit.
  for (const std::string& bad : std::vector<std::string>{
           "", "app.", ".app", "a..b", "-a.org", "a-.org", "app.org'; x", "a_b.org", "ä.org",
           std::string(64, 'a') + ".org", std::string(254, 'a')}) {
    EXPECT_EQ(errorOf([&] { checkWebappHostname(bad); }),
              "invalid hostname " + quote(bad) + hostRule);
  }
}

// The count of thirteen comes from nine templates shared by both layouts plus two pairs of
// alternatives: 9 + 2 * 2.
TEST(WebappTest, ElevenFilesFromThirteenEmbeddedTemplates) {
  std::set<std::string> embedded;
  for (const EmbeddedFile& file : webappTemplateFiles()) embedded.insert(std::string(file.path));
  EXPECT_EQ(embedded.size(), 13u);

  std::set<std::string> used;
  // All four combinations are rendered, so both sides of each condition on these two flags are
  // executed, including field names that a switched-off block would hide.
  for (bool experimental : {false, true}) {
    for (bool oidc : {false, true}) {
      const WebappParams p = buildWebappParams(
          {.name = "my-app", .experimental = experimental, .oidc = oidc}, testDeployment());
      const std::vector<TmplSpec> specs = webappFileSpecs(p);
      // An assertion that stops the test, because the fixed indexes below would otherwise read
      // past the end.
      ASSERT_EQ(specs.size(), 11u);
      EXPECT_EQ(specs[0].out, p.appDir + "/backend/main.go");
      EXPECT_EQ(specs[9].out, p.k8sDir + "/main.jsonnet");
      EXPECT_EQ(specs[10].out, p.k8sDir + "/BUILD.bazel");
      for (const TmplSpec& spec : specs) {
        SCOPED_TRACE(spec.tmpl);
        used.insert("templates/" + spec.tmpl);
        // Every template parses and names only fields that exist.
        const std::string text = TextTemplate::parse(readWebappTemplate("templates/" + spec.tmpl))
                                     .execute([&p](std::string_view f) { return p.field(f); });
        EXPECT_EQ(text.find("{{"), std::string::npos);
        // Three line feeds in a row mean two blank lines, the trace of a block whose markers do
        // not trim properly.
        EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
      }
    }
  }
  // Equality works in both directions: no embedded template goes unused, and no spec names one
  // that is not embedded.
  EXPECT_EQ(used, embedded);
  EXPECT_EQ(errorOf([] { readWebappTemplate("templates/nope.tmpl"); }),
            "open templates/nope.tmpl: file does not exist");
}

TEST(WebappTest, NewWritesEveryFileUnderTheWorkspaceRootAndPrintsTheSteps) {
  struct Case {
    bool workspaceVariable;
    bool experimental;
  };
  // The first case takes the root from the variable, the second from the working directory; each
  // also covers a different layout.
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.experimental);
    Sandbox box;
    TestDeps t;
    if (c.workspaceVariable) {
      t.slot.vars["BUILD_WORKSPACE_DIRECTORY"] = box.root().string();
      // Points away from the root on purpose, so that files written relative to the working
      // directory would be noticed.
      t.slot.workingDirectory = box.workDir().string();
    } else {
      t.slot.workingDirectory = box.root().string();
    }
    runWebappNew({.name = "my-app", .experimental = c.experimental}, t.deps());

    // Uses deployment() rather than the test values because runWebappNew reads it itself.
    const WebappParams p =
        buildWebappParams({.name = "my-app", .experimental = c.experimental}, deployment());
    std::string wrote;
    for (const TmplSpec& spec : webappFileSpecs(p)) {
      wrote += "  wrote " + spec.out + "\n";
      EXPECT_TRUE(std::filesystem::is_regular_file(box.root() / spec.out)) << spec.out;
    }
    std::ostringstream steps;
    printWebappNextSteps(p, steps);
    // Comparing the whole output also fixes the order: every "wrote" line in spec order, then the
    // steps.
    EXPECT_EQ(t.out.str(), wrote + steps.str());
    // Matters in the first case, where the files belong under the workspace root and not in the
    // working directory.
    EXPECT_FALSE(std::filesystem::exists(box.workDir() / "tools"));
  }
}

// Spells out both texts in full, since the run test compares only against what
// printWebappNextSteps itself returns. The experimental text differs in its paths, the agent
// configuration in step 4 and the closing note.
TEST(WebappTest, NextStepsNameTheTargets) {
  std::ostringstream standard, experimental;
  printWebappNextSteps(buildWebappParams({.name = "my-app"}, testDeployment()), standard);
  EXPECT_EQ(standard.str(),
            "\nScaffolded \"my-app\" in tools/my-app/\n\n"
            "Next steps:\n"
            "  1. Update BUILD deps:\n"
            "       bazel run //:gazelle\n"
            "  2. Build the app:\n"
            "       bazel build //tools/my-app/...\n"
            "  3. Verify the k8s env renders:\n"
            "       bazel run //k8s/configs/environments/my-app:my-app.show\n"
            "  4. Push image:\n"
            "       bazel run //tools/my-app/backend:push\n"
            "  5. Apply to cluster:\n"
            "       bazel run //k8s/configs/environments/my-app:my-app.apply\n"
            "\nDelete the scaffold before committing if this was just an end-to-end test.\n");
  printWebappNextSteps(buildWebappParams({.name = "x", .experimental = true}, testDeployment()),
                       experimental);
  EXPECT_EQ(experimental.str(),
            "\nScaffolded \"x\" in experimental/users/lorimand/x/\n\n"
            "Next steps:\n"
            "  1. Update BUILD deps:\n"
            "       bazel run //:gazelle\n"
            "  2. Build the app:\n"
            "       bazel build //experimental/users/lorimand/x/...\n"
            "  3. Verify the k8s env renders:\n"
            "       bazel run //experimental/users/lorimand/k8s/configs/environments/x:x.show\n"
            "  4. Push image (agent slot convention):\n"
            "       bazel run --config=agent //experimental/users/lorimand/x/backend:push\n"
            "  5. Apply to cluster:\n"
            "       bazel run //experimental/users/lorimand/k8s/configs/environments/x:x.apply\n"
            "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
            "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n"
            "\nDelete the scaffold before committing if this was just an end-to-end test.\n");
}

TEST(WebappTest, ARunStopsAtTheFirstFileItCannotWriteAndKeepsTheEarlierOnes) {
  Sandbox box;
  TestDeps t;
  t.slot.vars["BUILD_WORKSPACE_DIRECTORY"] = box.root().string();
  // A file where the frontend folder should be.
  box.writeFile("tools/my-app/frontend", "in the way");
  // The fourth spec is the first to need the frontend folder, so the three backend files are
  // written before the failure. "mkdir" appears twice in the message because renderWebappFile puts
  // its own prefix before an error that already names the call.
  const std::string frontend = (box.root() / "tools/my-app/frontend").string();
  EXPECT_EQ(errorOf([&] { runWebappNew({.name = "my-app"}, t.deps()); }),
            "mkdir " + frontend + ": mkdir " + frontend + ": not a directory");
  EXPECT_EQ(t.out.str(),
            "  wrote tools/my-app/backend/main.go\n  wrote tools/my-app/backend/BUILD.bazel\n"
            "  wrote tools/my-app/backend/main_test.go\n");

  // A folder where a file should be.
  Sandbox other;
  TestDeps u;
  u.slot.vars["BUILD_WORKSPACE_DIRECTORY"] = other.root().string();
  // Creating the folder also creates its parents, so making directories succeeds and the failure
  // comes from opening the very first file. Hence the output stays empty.
  other.makeDir("tools/my-app/backend/main.go");
  const std::string mainGo = (other.root() / "tools/my-app/backend/main.go").string();
  EXPECT_EQ(errorOf([&] { runWebappNew({.name = "my-app"}, u.deps()); }),
            "creating " + mainGo + ": open " + mainGo + ": is a directory");
  EXPECT_EQ(u.out.str(), "");
}

// Each run has one bad value: the second uses a valid name so that it gets as far as the host name
// check, which refuses the quote and brace in the label "b'}".
TEST(WebappTest, BadInputWritesNothing) {
  Sandbox box;
  TestDeps t;
  t.slot.vars["BUILD_WORKSPACE_DIRECTORY"] = box.root().string();
  EXPECT_EQ(errorOf([&] { runWebappNew({.name = "my_app"}, t.deps()); }),
            "invalid name \"my_app\": must be lowercase letters, digits, and hyphens, starting "
            "with a letter (no underscores)");
  EXPECT_EQ(errorOf([&] { runWebappNew({.name = "ok", .hostname = "a.b'}"}, t.deps()); }),
            "invalid hostname \"a.b'}\": must be a DNS name (labels of letters, digits and "
            "hyphens separated by dots)");
  // Checked once after both runs, as neither may leave a folder or a line of output.
  EXPECT_FALSE(std::filesystem::exists(box.root() / "tools"));
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace vorna::cluster
