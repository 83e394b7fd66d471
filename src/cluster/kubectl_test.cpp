/*
 * Tests how a kubectl call becomes a process and where its output ends up. The fake runner covers
 * the arguments, the input and the three output modes, while a real shell process checks what a
 * fake can't show: the order of writes to a shared stream.
 */
#include "cluster/kubectl.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vorna::cluster {
namespace {

using testing::FakeProcessRunner;
using testing::processOutput;

TEST(KubectlTest, ItRunsKubectlFromPathWithTheArgumentsInOrderAndTheGivenOutputRouting) {
  struct Case {
    KubectlOutput output;
    std::string out, passedOut, passedErr;
  };
  const Case cases[] = {
      {KubectlOutput::kCapture, "secret/x created\n", "", ""},
      {KubectlOutput::kCombined, "secret/x created\nwarning\n", "", ""},
      {KubectlOutput::kPassThrough, "", "secret/x created\n", "warning\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.output));
    // A new runner for each case keeps the command count at one and the passed-through text free
    // of earlier cases.
    FakeProcessRunner fresh;
    fresh.on({"kubectl", "apply"}, processOutput("secret/x created\n", "warning\n"));
    const auto result = runKubectl(fresh, {{"apply", "-f", "-"}, "kind: Secret\n", c.output});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(fresh.passedThroughOut(), c.passedOut);
    EXPECT_EQ(fresh.passedThroughErr(), c.passedErr);
    ASSERT_EQ(fresh.commands().size(), 1u);
    EXPECT_EQ(fresh.commands()[0].argv, (std::vector<std::string>{"kubectl", "apply", "-f", "-"}));
    EXPECT_EQ(fresh.commands()[0].stdinData, std::optional<std::string>("kind: Secret\n"));
  }
}

TEST(KubectlTest, CombinedOutputOfARealProcessKeepsTheOrderOfWrites) {
  sys::SystemProcessRunner runner;
  sys::Command command = kubectlCommand({{}, std::nullopt, KubectlOutput::kCombined});
  // Only the arguments are replaced, so the shell runs with the combined routing that kubectl
  // would get. The order one, two, three survives because both streams share one target.
  command.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
  const auto result = runner.run(command);
  EXPECT_EQ(result.out, "one\ntwo\nthree\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace vorna::cluster
