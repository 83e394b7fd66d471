/*
 * Runs whole command lines through execute() on a small command tree and compares exit status,
 * standard output and standard error with exact text. The fixture builds a new tree for each test,
 * and several of its commands print the arguments and flag values they received, so the outcome of
 * parsing can be read from the output. Expected help and usage texts are taken from the command
 * objects themselves, so those tests check which command was chosen and where its text went rather
 * than its wording. Other commands throw, to exercise the failure path. The last test builds a
 * tree of its own for addUnder().
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cli/command.h"

namespace vorna::cli {
namespace {

using namespace std::chrono_literals;

// The bars keep word boundaries visible: the words "-" and "" give "[-|]", and a comma inside a
// word is not mistaken for a separator.
std::string joined(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i > 0 ? "|" : "") + words[i];
  return out + "]";
}

// The parent takes ownership; the reference returned lets the caller go on to add flags, aliases
// or required names.
Command& addCommand(Command& parent, std::string use, ArgRule rule,
                    std::function<void(Context&)> run) {
  auto command = std::make_unique<Command>(std::move(use), "does things");
  command->args = rule;
  command->run = std::move(run);
  return parent.add(std::move(command));
}

// A small tree with the shapes the program uses: a group with persistent flags, aliases,
// short flags, every flag type, argument rules, required flags and failing commands.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() {
    Command& pr = root_.add(std::make_unique<Command>("pr", "Manage pull requests"));
    // Persistent flags belong to the group but are accepted by its subcommands, which is how
    // `view` reads both without declaring them.
    pr.persistentFlags().addString("host", "forge.example", "Forgejo hostname");
    pr.persistentFlags().addString("repo", "", "repo in owner/name form");
    addCommand(pr, "view <number>", ArgRule::exact(1), [](Context& ctx) {
      ctx.out << "view " << joined(ctx.args) << " host=" << ctx.getString("host")
              << " repo=" << ctx.getString("repo");
    });
    addCommand(pr, "list", ArgRule::any(), [](Context& ctx) { ctx.out << "list"; }).aliases = {
        "ls"};
    Command& create = addCommand(pr, "create", ArgRule::any(), [](Context&) {});
    create.flags().addString("title", "", "title");
    create.flags().addString("body", "", "body");
    // Not in alphabetical order, unlike the names in the expected message, which shows that the
    // check sorts them.
    create.requiredFlags = {"title", "body"};

    // Prints both the value of `follow` and whether it was given, since "--follow=false" and no
    // flag at all differ in the second alone.
    Command& logs = addCommand(root_, "logs", ArgRule::any(), [](Context& ctx) {
      ctx.out << "args=" << joined(ctx.args) << " n=" << ctx.getString("namespace")
              << " p=" << ctx.getString("pod") << " f=" << ctx.getBool("follow")
              << " changed(f)=" << ctx.changed("follow") << " limit=" << ctx.getInt("limit")
              << " run=" << ctx.getInt64("run")
              << " since=" << formatDuration(ctx.getDuration("since"));
    });
    logs.flags().addString("namespace", "", "Kubernetes namespace", 'n');
    logs.flags().addString("pod", "", "Pod name", 'p');
    logs.flags().addBool("follow", false, "Stream", 'f');
    logs.flags().addInt("limit", 100, "Maximum number of log lines");
    logs.flags().addInt64("run", 0, "run index");
    logs.flags().addDuration("since", 15min, "How far back");

    Command& wakeup = addCommand(root_, "wakeup", ArgRule::any(), [](Context& ctx) {
      ctx.out << "senders=" << joined(ctx.getStringArray("allow-sender"))
              << " events=" << ctx.getString("events") << " port=" << ctx.getInt("port")
              << " changed(port)=" << ctx.changed("port") << " all=" << ctx.getBool("all");
    });
    // Each use of the flag adds one element and commas are kept: "@a:x,@b:x" followed by "@c:x"
    // makes two senders, not three.
    wakeup.flags().addStringArray("allow-sender", {}, "Matrix MXID allowed (repeatable)");
    wakeup.flags().addString("events", "", "comma-separated event types");
    wakeup.flags().addInt("port", 19999, "local port");
    wakeup.flags().addBool("all", false, "wildcard");

    addCommand(root_, "opened-pr <pr>", ArgRule::exact(1), [](Context&) {});
    addCommand(root_, "comment [repo] <issue>", ArgRule::range(1, 2), [](Context&) {});
    addCommand(root_, "rooms", ArgRule::none(), [](Context&) {});
    // Writes before it throws, so a test can see that earlier output survives a failure.
    addCommand(root_, "fail", ArgRule::any(), [](Context& ctx) {
      ctx.out << "partial output\n";
      throw wrap("notifying dispatcher", Error("HTTP 500: down"));
    });
    addCommand(root_, "quiet", ArgRule::any(), [](Context&) {
      throw Error("run 7: failure");
    }).silenceUsage = true;

    // Neither `ci` nor `workflow` has a run function, so execute() answers them with their help
    // text.
    Command& ci = root_.add(std::make_unique<Command>("ci", "Interact with CI"));
    Command& workflow = ci.add(std::make_unique<Command>("workflow", "Manage workflows"));
    addCommand(workflow, "list", ArgRule::any(), [](Context& ctx) { ctx.out << "workflows"; });
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Goes through the overload that sets up the real services; just the streams are replaced. Calls
  // within one test share `root_`, so a later run meets whatever state an earlier one left in the
  // flags.
  Result run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    const int status = execute(root_, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  // A failure shows "Error: <message>", then `between`, then the bare message, and nothing
  // on standard output.
  void expectFailure(const std::vector<std::string>& args, const std::string& message,
                     const std::string& between) {
    SCOPED_TRACE(joined(args));
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + message + "\n" + between + message + "\n");
  }

  // An empty path gives the root. Each name must exist below the one before it, because the result
  // of child() is used directly.
  Command& find(const std::vector<std::string>& path) {
    Command* c = &root_;
    for (const std::string& name : path) c = c->child(name);
    return *c;
  }

  Command root_{"vorna", "TRUV vorna monorepo toolkit"};
};

// Successful runs must leave standard error empty as well as print the expected values.
TEST_F(ExecuteTest, GivenFlagsInAnyPositionAndFormItParsesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Some results need a second look. "-fn=dev --follow=false" ends with follow off but still
  // marked as changed, because it was given. "--limit=0x10" is read as hexadecimal 16, and
  // 9000000000 for `run` does not fit in 32 bits. "--port 19999" repeats the default and yet
  // counts as changed. After "--", the words "-n" and "--limit" arrive as plain arguments.
  const Case cases[] = {
      {{"pr", "view", "3", "--repo", "owner/name"}, "view [3] host=forge.example repo=owner/name"},
      {{"pr", "--repo=o/n", "view", "3"}, "view [3] host=forge.example repo=o/n"},
      {{"--host", "h", "pr", "view", "--", "-3"}, "view [-3] host=h repo="},
      {{"pr", "ls"}, "list"},
      {{"ci", "workflow", "list"}, "workflows"},
      {{"logs"}, "args=[] n= p= f=0 changed(f)=0 limit=100 run=0 since=15m0s"},
      {{"logs", "-n", "dev", "-pkube-slot-.*", "-f", "--limit", "5", "x"},
       "args=[x] n=dev p=kube-slot-.* f=1 changed(f)=1 limit=5 run=0 since=15m0s"},
      {{"logs", "-fn=dev", "--follow=false", "--limit=0x10", "--run", "9000000000"},
       "args=[] n=dev p= f=0 changed(f)=1 limit=16 run=9000000000 since=15m0s"},
      {{"logs", "--since", "1h30m", "--", "-n", "--limit"},
       "args=[-n|--limit] n= p= f=0 changed(f)=0 limit=100 run=0 since=1h30m0s"},
      {{"logs", "-", ""}, "args=[-|] n= p= f=0 changed(f)=0 limit=100 run=0 since=15m0s"},
      {{"wakeup", "--allow-sender", "@a:x,@b:x", "--allow-sender=@c:x", "--events", "a,b"},
       "senders=[@a:x,@b:x|@c:x] events=a,b port=19999 changed(port)=0 all=0"},
      {{"wakeup", "--port", "19999", "--all"},
       "senders=[] events= port=19999 changed(port)=1 all=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ExecuteTest, AFailingRunPrintsErrorUsageAndTheBareMessage) {
  const Result r = run({"fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "partial output\n");
  // The empty line before the last message comes from the newline that execute() adds after the
  // usage text. The context given to wrap() stands in front of the original message.
  EXPECT_EQ(r.err,
            "Error: notifying dispatcher: HTTP 500: down\n"
            "Usage:\n"
            "  vorna fail [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for fail\n"
            "\n"
            "notifying dispatcher: HTTP 500: down\n");
}

// The command does not silence its usage, so the missing usage text shows that std::bad_alloc
// takes a branch of its own, ahead of the general one for exceptions.
TEST_F(ExecuteTest, RunningOutOfMemoryIsAClearFailureWithoutUsage) {
  addCommand(root_, "hungry", ArgRule::any(), [](Context& ctx) {
    ctx.out << "partial\n";
    throw std::bad_alloc();
  });
  const Result r = run({"hungry"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "Error: out of memory\nout of memory\n");
}

TEST_F(ExecuteTest, SilencedUsageLeavesOnlyTheTwoMessages) {
  const Result r = run({"quiet"});
  EXPECT_EQ(r.status, 1);
  // The same two messages as for any failing command, with nothing between them.
  EXPECT_EQ(r.err, "Error: run 7: failure\nrun 7: failure\n");
}

// Covers the three stages in the order execute() runs them: parsing flags, counting arguments,
// then looking for required flags.
TEST_F(ExecuteTest, ParseAndCheckFailuresNameTheProblemInTheUsualWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command;  // whose usage follows the message
    std::string message;
  };
  // "-fx" is reported as "in -x" because `f` was handled before the unknown letter was met.
  // 99999999999 is a well-formed number but exceeds what a 32-bit integer holds, hence "out of
  // range" rather than "invalid syntax". The label reads "-f, --follow" where a short form exists
  // and "--port" where none does. For `pr create` without flags both missing names are listed,
  // sorted.
  const Case cases[] = {
      {{"logs", "--bogus"}, {"logs"}, "unknown flag: --bogus"},
      {{"logs", "--bogus=1"}, {"logs"}, "unknown flag: --bogus"},
      {{"logs", "-x"}, {"logs"}, "unknown shorthand flag: 'x' in -x"},
      {{"logs", "-fx"}, {"logs"}, "unknown shorthand flag: 'x' in -x"},
      {{"logs", "---x"}, {"logs"}, "bad flag syntax: ---x"},
      {{"logs", "-n"}, {"logs"}, "flag needs an argument: 'n' in -n"},
      {{"pr", "view", "3", "--host"}, {"pr", "view"}, "flag needs an argument: --host"},
      {{"wakeup", "--port", "abc"},
       {"wakeup"},
       R"(invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"logs", "-n", "x", "--limit=99999999999"},
       {"logs"},
       R"(invalid argument "99999999999" for "--limit" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {{"logs", "--since", "abc"},
       {"logs"},
       R"(invalid argument "abc" for "--since" flag: time: invalid duration "abc")"},
      {{"logs", "-f=maybe"},
       {"logs"},
       R"(invalid argument "maybe" for "-f, --follow" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"wakeup", "--help=x"},
       {"wakeup"},
       R"(invalid argument "x" for "-h, --help" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"opened-pr"}, {"opened-pr"}, "accepts 1 arg(s), received 0"},
      {{"opened-pr", "1", "2"}, {"opened-pr"}, "accepts 1 arg(s), received 2"},
      {{"comment", "a", "b", "c"}, {"comment"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"comment"}, {"comment"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"rooms", "extra"}, {"rooms"}, R"(unknown command "extra" for "vorna rooms")"},
      {{"pr", "create"}, {"pr", "create"}, R"(required flag(s) "body", "title" not set)"},
      {{"pr", "create", "--title", "t"}, {"pr", "create"}, R"(required flag(s) "body" not set)"},
      {{"ci", "workflow", "--bogus"}, {"ci", "workflow"}, "unknown flag: --bogus"},
  };
  // The usage must be that of the deepest command found, so `ci workflow --bogus` shows the one of
  // `workflow`.
  for (const Case& c : cases) expectFailure(c.args, c.message, find(c.command).usageText() + "\n");
}

TEST_F(ExecuteTest, AnUnknownRootCommandGetsAHintAndSimilarNames) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "c" collects three names for different reasons: `pr` is two edits away, `ci` is one, and
  // `comment` starts with it. They appear in the order the fixture added them. In the fourth case
  // the root does not know --repo, so "x" passes for its value and "zzzzz" is the unknown word;
  // the --help behind it has no effect. "hepl" gets no hint, since the help command is not
  // suggested.
  const Case cases[] = {
      {{"wakup"}, "unknown command \"wakup\" for \"vorna\"\n\nDid you mean this?\n\twakeup\n"},
      {{"LOG"}, "unknown command \"LOG\" for \"vorna\"\n\nDid you mean this?\n\tlogs\n"},
      {{"c"}, "unknown command \"c\" for \"vorna\"\n\nDid you mean this?\n\tpr\n\tcomment\n\tci\n"},
      {{"--repo", "x", "zzzzz", "--help"}, "unknown command \"zzzzz\" for \"vorna\""},
      {{"hepl"}, "unknown command \"hepl\" for \"vorna\""},
  };
  // A one-line pointer to --help stands where other failures print the usage.
  for (const Case& c : cases) expectFailure(c.args, c.message, "Run 'vorna --help' for usage.\n");
}

TEST_F(ExecuteTest, HelpIsPrintedOnStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command;
  };
  // A group ignores words it cannot match, so `ci nope` and `ci workflow nope --help` print the
  // group's help instead of failing. In `ci -- workflow` the search stops at "--" and does not
  // reach `workflow`. `pr ls -h` shows that an alias leads to the help of `list`.
  const Case cases[] = {
      {{}, {}},
      {{"--help"}, {}},
      {{"help"}, {}},
      {{"ci"}, {"ci"}},
      {{"ci", "nope"}, {"ci"}},
      {{"ci", "-h"}, {"ci"}},
      {{"help", "ci"}, {"ci"}},
      {{"ci", "workflow", "nope", "--help"}, {"ci", "workflow"}},
      {{"help", "ci", "workflow"}, {"ci", "workflow"}},
      {{"ci", "--", "workflow"}, {"ci"}},
      {{"pr", "view", "--help"}, {"pr", "view"}},
      {{"pr", "ls", "-h"}, {"pr", "list"}},
      {{"opened-pr", "-h", "1", "2"}, {"opened-pr"}},
      {{"help", "help"}, {"help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Looked up after the run, because execute() is what adds the help command to the tree;
    // `find({"help"})` would have nothing to return before that.
    EXPECT_EQ(r.out, find(c.command).helpText());
  }
}

// The answer goes to standard error although the status is zero, as the help command returns
// normally here.
TEST_F(ExecuteTest, HelpForAnUnknownTopicShowsTheRootUsage) {
  const Result r = run({"help", "nope", "x`y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Both words of the topic are listed, not just the unknown first one. The second contains a back
  // quote and so appears in double quotes.
  EXPECT_EQ(r.err, "Unknown help topic [`nope` \"x`y\"]\n" + root_.usageText());
}

// Without the reset at the start of execute(), the second run would still show port 1 and the
// sender "a".
TEST_F(ExecuteTest, FlagsFromAnEarlierRunDoNotLeakIntoTheNext) {
  EXPECT_EQ(run({"wakeup", "--port", "1", "--allow-sender", "a"}).out,
            "senders=[a] events= port=1 changed(port)=1 all=0");
  EXPECT_EQ(run({"wakeup"}).out, "senders=[] events= port=19999 changed(port)=0 all=0");
}

TEST_F(ExecuteTest, GettersRefuseUndeclaredFlagsAndOtherTypes) {
  // Reads as a string whichever flag its first argument names, so one command can provoke both
  // errors.
  Command& probe = addCommand(root_, "probe", ArgRule::any(),
                              [](Context& ctx) { ctx.out << ctx.getString(ctx.args.at(0)); });
  probe.flags().addInt("count", 1, "");
  // The usage text and the repeated message follow on later lines and are left out of the
  // comparison.
  auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  EXPECT_EQ(firstLine(run({"probe", "missing"}).err),
            "Error: flag accessed but not defined: missing");
  EXPECT_EQ(firstLine(run({"probe", "count"}).err),
            "Error: trying to get string value of flag of type int");
}

TEST(AddUnderTest, JoinsTheNamedGroupOrElseTheParent) {
  Command root("vorna", "root");
  // No `ci` group exists yet, so the command lands directly under the root.
  addUnder(root, "ci", std::make_unique<Command>("status <run-index>", "wait"));
  EXPECT_EQ(root.child("status")->path(), "vorna status");
  root.add(std::make_unique<Command>("ci", "CI"));
  // The same call now finds the group and adds to it; the reference returned is the command in its
  // new place, with the group in its path.
  Command& workflow = addUnder(root, "ci", std::make_unique<Command>("workflow", "workflows"));
  EXPECT_EQ(workflow.path(), "vorna ci workflow");
  // Makes sure the command was not added to the root as well.
  EXPECT_EQ(root.child("workflow"), nullptr);
}

}  // namespace
}  // namespace vorna::cli
