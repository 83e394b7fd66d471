/*
 * Runs the secret commands and their helpers against fake dependencies and checks what reaches
 * kubectl, standard output and standard error. TestDeps supplies standard input, records the
 * commands run and answers them as scripted, so a test reads the manifest back from the recorded
 * command's stdinData. Manifests are compared as text or parsed again with yaml-cpp. The test for
 * typed scalars starts a real python3 instead and needs its yaml module. Where generate and grant
 * must behave alike, a loop puts both through the same cases.
 */
#include "cluster/secret.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "base/error.h"
#include "support/fakes.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::processFailure;
using testing::processOutput;
using testing::TestDeps;

// The "-f -" makes kubectl read the manifest from standard input, which is why the tests look for
// it in stdinData. The fakes are scripted with this exact argument list.
const std::vector<std::string> kApply{"kubectl", "apply", "-f", "-"};

// Takes the namespace already in quotes, as the message shows it.
std::string namespaceError(const std::string& quotedNs) {
  return "namespace " + quotedNs +
         " does not begin with \"experimental-\"; this command is restricted to experimental "
         "namespaces (see CLAUDE.md)";
}

// The stringData of a manifest as a real YAML parser reads it.
std::map<std::string, std::string> stringData(const std::string& manifest) {
  // yaml-cpp hands back a scalar's text whatever type YAML would give it, so this helper cannot
  // show that a key such as "on" stayed a string. The python3 test below covers that.
  const YAML::Node doc = YAML::Load(manifest);
  std::map<std::string, std::string> out;
  for (const auto& entry : doc["stringData"]) {
    out[entry.first.as<std::string>()] = entry.second.as<std::string>();
  }
  return out;
}

// 32 bytes are 256 bits. At 6 bits a character that makes 42 full characters and 4 bits left over,
// so 43 without padding.
bool isBase64UrlValue(const std::string& value) {
  if (value.size() != 43) return false;
  for (char c : value) {
    // The cast matters because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The order under test is target syntax, then namespace, then keys. Standard input holds a line,
// so a grant that prompted or read too early would show up as output on standard error instead of
// passing unnoticed.
TEST(SecretTest, TheTargetIsCheckedBeforeAnythingElse) {
  struct Case {
    std::string target;
    std::vector<std::string> keys;
    std::string error;
  };
  // The bare prefix "experimental-" fails because at least one more character must follow, and
  // "Experimental-x" fails because the match is case-sensitive. The key of 254 characters is one
  // over the limit.
  const Case cases[] = {
      {"myapp", {"k"}, "expected namespace/name, got \"myapp\""},
      {"experimental-myapp/", {"k"}, "expected namespace/name, got \"experimental-myapp/\""},
      {"/db-creds", {"k"}, "expected namespace/name, got \"/db-creds\""},
      {"experimental-/db-creds", {"k"}, namespaceError("\"experimental-\"")},
      {"dev/db-creds", {"k"}, namespaceError("\"dev\"")},
      {"Experimental-x/db", {"k"}, namespaceError("\"Experimental-x\"")},
      // The namespace rule comes before the key rule.
      {"dev/db", {"bad key"}, namespaceError("\"dev\"")},
      {"experimental-a/db",
       {"ok", ""},
       "invalid key \"\": must be 1 to 253 letters, digits, \"-\", \"_\" or \".\""},
      {"experimental-a/db",
       {"a: b\n  c"},
       "invalid key \"a: b\\n  c\": must be 1 to 253 letters, digits, \"-\", \"_\" or \".\""},
      {"experimental-a/db",
       {std::string(254, 'k')},
       "invalid key \"" + std::string(254, 'k') +
           "\": must be 1 to 253 letters, digits, \"-\", \"_\" or \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Both functions have the same signature, so one loop can hold them as function pointers.
    for (auto run : {runSecretGenerate, runSecretGrant}) {
      TestDeps t("value\n");
      EXPECT_EQ(errorOf([&] { run({c.target, c.keys}, t.deps()); }), c.error);
      EXPECT_TRUE(t.processes.commands().empty());
      EXPECT_EQ(t.out.str(), "");
      EXPECT_EQ(t.err.str(), "");  // not even a prompt
    }
  }
}

// Text after the first slash is kept whole, so a second slash ends up in the name. The key of 253
// characters is the longest that passes, the counterpart of the 254 rejected above.
TEST(SecretTest, NamesSplitAtTheFirstSlashAndValidKeysPass) {
  const NamespacedName n = parseNamespacedName("experimental-a/b/c");
  EXPECT_EQ(n.ns, "experimental-a");
  EXPECT_EQ(n.name, "b/c");
  EXPECT_EQ(errorOf([] {
              checkSecretKeys({"a", "A-b_c.d", "0", std::string(253, 'x')});
            }),
            "(no error)");
}

TEST(SecretTest, TheManifestCarriesValuesAsEscapedJsonStrings) {
  const std::string manifest =
      buildSecretManifest("experimental-a", "db", {{"plain", "abc"}, {"tricky", "q\"<&>\\\n\t"}});
  EXPECT_EQ(manifest,
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: \"db\"\n"
            "  namespace: \"experimental-a\"\ntype: Opaque\nstringData:\n  \"plain\": \"abc\"\n"
            "  \"tricky\": \"q\\\"\\u003c\\u0026\\u003e\\\\\\n\\t\"\n");
  // Parsing undoes the escapes, so the cluster gets the value as it was given.
  EXPECT_EQ(stringData(manifest),
            (std::map<std::string, std::string>{{"plain", "abc"}, {"tricky", "q\"<&>\\\n\t"}}));
}

// Unquoted, the line feed in this name would start a second top-level "kind", and the one in the
// namespace would add an entry "x" to the metadata.
TEST(SecretTest, ANameThatWouldChangeTheManifestIsQuoted) {
  const YAML::Node doc =
      YAML::Load(buildSecretManifest("experimental-a\n  x: y", "db #c\nkind: Pod", {{"k", "v"}}));
  EXPECT_EQ(doc["kind"].as<std::string>(), "Secret");
  EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "db #c\nkind: Pod");
  EXPECT_EQ(doc["metadata"]["namespace"].as<std::string>(), "experimental-a\n  x: y");
  // Name and namespace alone; a third entry would mean that "x: y" had broken out of its string.
  EXPECT_EQ(doc["metadata"].size(), 2u);
}

// A YAML 1.1 parser (as kubectl's) types plain scalars: "on" and "y" read as true, "1_000" and
// "1e3" as 1000, "0x1F" as 31, "null" as no key. Every key that passes the key check must reach
// the parser as the text it is.
TEST(SecretTest, EveryKeyReachesAYamlParserUnchanged) {
  const std::vector<std::string> keys = {"on",   "off",     "y",    "1_000", "0x1F", "1e3",  "010",
                                         "0.50", "api-key", "null", "true",  "NO",   ".inf", "1.0"};
  SecretValues values;
  for (const std::string& key : keys) values[key] = "v-" + key;
  // The Secret's name, "0x1F", also reads as a number when left plain, so the quoting of metadata
  // is tested along with the keys.
  const std::string manifest = buildSecretManifest("experimental-010", "0x1F", values);
  sys::Command python;
  // repr shows the type a key was parsed to: the string prints as 'on' with its quotes, a boolean
  // would print as True. Printing the bare key could hide the difference.
  python.argv = {"python3", "-c",
                 "import json, sys, yaml\n"
                 "doc = yaml.safe_load(sys.stdin)\n"
                 "meta = doc['metadata']\n"
                 "print(json.dumps([[repr(k), v] for k, v in doc['stringData'].items()]))\n"
                 "print(repr(meta['name']), repr(meta['namespace']))\n"};
  python.stdinData = manifest;
  const sys::ProcessResult result = sys::runChecked(python);
  std::string want = "[";
  // The wanted text follows the map's order, which is also the order of the manifest and of the
  // dict Python builds from it. The key "on" contributes ["'on'", "v-on"].
  for (const auto& [key, value] : values) {
    // The text starts as a lone "[", so a size above 1 means a pair is already there and a comma
    // is due.
    want += std::string(want.size() > 1 ? ", " : "") + "[\"'" + key + "'\", \"" + value + "\"]";
  }
  want += "]\n'0x1F' 'experimental-010'\n";
  EXPECT_EQ(result.out, want) << manifest;
}

// A repeated key gives a repeated line, unlike in the manifest, where the map holds it once.
// Variable names are upper-cased with "_" for "-" and ".", while the key reference keeps its
// spelling.
TEST(SecretTest, TheSnippetMapsEachKeyInFlagOrder) {
  EXPECT_EQ(jsonnetEnvSnippet("db/creds", {"api-key", "db.password", "Mixed_1", "api-key"}),
            "// In your container spec:\nenv+: [\n"
            "  { name: \"API_KEY\", valueFrom: { secretKeyRef: { name: \"db/creds\", key: "
            "\"api-key\" } } },\n"
            "  { name: \"DB_PASSWORD\", valueFrom: { secretKeyRef: { name: \"db/creds\", key: "
            "\"db.password\" } } },\n"
            "  { name: \"MIXED_1\", valueFrom: { secretKeyRef: { name: \"db/creds\", key: "
            "\"Mixed_1\" } } },\n"
            "  { name: \"API_KEY\", valueFrom: { secretKeyRef: { name: \"db/creds\", key: "
            "\"api-key\" } } },\n"
            "],");
}

TEST(SecretTest, GeneratedValuesAre43Base64UrlCharactersFromTheSource) {
  int calls = 0;
  const SecretValues values = generateSecretValues({"a", "b"}, [&calls](size_t n) {
    EXPECT_EQ(n, 32u);
    // The first call returns bytes 0xfb and the second 0xfc, so the results show that the source
    // is asked once per key, in the order of the keys.
    return std::string(n, static_cast<char>(0xfb + calls++));
  });
  // Three bytes 0xfb split into the 6-bit groups 62, 63, 47 and 59, written "-_v7". Ten such
  // groups use 30 bytes; the last two bytes give "-_s". The "-" and "_" are where base64url
  // differs from plain base64.
  EXPECT_EQ(values.at("a"), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
  EXPECT_EQ(values.at("b"), "_Pz8_Pz8_Pz8_Pz8_Pz8_Pz8_Pz8_Pz8_Pz8_Pz8_Pw");
  // The source fails on its first call, so the message names "a" and "b" is not reached.
  EXPECT_EQ(errorOf([] {
              generateSecretValues({"a", "b"}, [](size_t) -> std::string {
                throw Error("getrandom: function not implemented");
              });
            }),
            "generating random value for \"a\": getrandom: function not implemented");
  // The real source.
  const SecretValues real = generateSecretValues({"x", "y"});
  EXPECT_TRUE(isBase64UrlValue(real.at("x"))) << real.at("x");
  // Equal values would mean that one draw had been used for both keys.
  EXPECT_NE(real.at("x"), real.at("y"));
}

TEST(SecretTest, GenerateAppliesFreshValuesAndPrintsOnlyTheSnippet) {
  TestDeps t;
  t.processes.on(kApply, processOutput("secret/db configured\n"));
  // "api-key" is repeated on purpose: the manifest must hold two entries, the snippet three lines.
  runSecretGenerate({"experimental-app/db", {"api-key", "db.password", "api-key"}}, t.deps());

  ASSERT_EQ(t.processes.commands().size(), 1u);
  const sys::Command kubectl = t.processes.commands()[0];
  EXPECT_EQ(kubectl.argv, kApply);
  // kubectl's own output goes straight through to the user, so its "configured" line is found in
  // passedThroughOut and not in t.out.
  EXPECT_EQ(kubectl.out.kind(), sys::OutputTarget::Kind::kInherit);
  const YAML::Node doc = YAML::Load(*kubectl.stdinData);
  EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "db");
  EXPECT_EQ(doc["metadata"]["namespace"].as<std::string>(), "experimental-app");
  const auto data = stringData(*kubectl.stdinData);
  ASSERT_EQ(data.size(), 2u);
  for (const auto& [key, value] : data) {
    EXPECT_TRUE(isBase64UrlValue(value)) << key << ": " << value;
    // The values are random, so the test takes them from the manifest and searches both output
    // streams for them.
    EXPECT_EQ(t.out.str().find(value), std::string::npos);
    EXPECT_EQ(t.err.str().find(value), std::string::npos);
  }
  EXPECT_EQ(t.out.str(), "\nSecret experimental-app/db applied. Jsonnet snippet:\n\n" +
                             jsonnetEnvSnippet("db", {"api-key", "db.password", "api-key"}) + "\n");
  EXPECT_EQ(t.processes.passedThroughOut(), "secret/db configured\n");
}

TEST(SecretTest, GrantReadsOneLinePerKeyAfterAPromptOnStandardError) {
  struct Case {
    std::string input;
    std::map<std::string, std::string> want;
  };
  // The first input shows that a line loses its line feed and any carriage returns before it, two
  // of them on the second line. A last line without a line feed still counts. Once input runs out,
  // the remaining keys get empty values and no error is raised.
  const Case cases[] = {
      {"one\r\ntwo \"quoted\"\r\r\nthree\n",
       {{"a", "one"}, {"b", "two \"quoted\""}, {"c", "three"}}},
      {"one\ntwo", {{"a", "one"}, {"b", "two"}, {"c", ""}}},
      {"only\n", {{"a", "only"}, {"b", ""}, {"c", ""}}},
      {"", {{"a", ""}, {"b", ""}, {"c", ""}}},
      {"\n\nx\n", {{"a", ""}, {"b", ""}, {"c", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TestDeps t(c.input);
    t.processes.on(kApply, processOutput(""));
    runSecretGrant({"experimental-app/oauth", {"a", "b", "c"}}, t.deps());
    ASSERT_EQ(t.processes.commands().size(), 1u);
    EXPECT_EQ(stringData(*t.processes.commands()[0].stdinData), c.want);
    // Prompts end without a line feed, and all three appear even when the input is already used
    // up.
    EXPECT_EQ(t.err.str(), "Value for \"a\": Value for \"b\": Value for \"c\": ");
    EXPECT_EQ(t.out.str(), "Secret experimental-app/oauth applied with key(s): a, b, c\n");
  }
}

// Each repeat is prompted for and uses up a line of input, so "second" replaces "first" in the
// map, while the closing message lists the key as often as it was given.
TEST(SecretTest, ARepeatedGrantKeyKeepsTheLaterValue) {
  TestDeps t("first\nsecond\n");
  t.processes.on(kApply, processOutput(""));
  runSecretGrant({"experimental-app/oauth", {"k", "k"}}, t.deps());
  EXPECT_EQ(stringData(*t.processes.commands()[0].stdinData),
            (std::map<std::string, std::string>{{"k", "second"}}));
  EXPECT_EQ(t.out.str(), "Secret experimental-app/oauth applied with key(s): k, k\n");
}

// A kubectl that ran and failed and one that could not be started both surface as an error that
// begins "kubectl apply: ".
TEST(SecretTest, AFailedApplyIsReportedAndNothingIsPrinted) {
  struct Case {
    bool missing;
    std::string error;
  };
  const Case cases[] = {
      {false, "kubectl apply: exit status 1"},
      {true, "kubectl apply: exec: \"kubectl\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (auto run : {runSecretGenerate, runSecretGrant}) {
      TestDeps t("secret-value\n");
      if (c.missing) {
        t.processes.missing("kubectl");
      } else {
        t.processes.on(kApply, processFailure(1, "error: the server rejected it\n"));
      }
      EXPECT_EQ(errorOf([&] { run({"experimental-app/db", {"k"}}, t.deps()); }), c.error);
      // Empty output shows that the snippet and the success line wait until the apply has
      // succeeded.
      EXPECT_EQ(t.out.str(), "");
    }
  }
}

}  // namespace
}  // namespace vorna::cluster
