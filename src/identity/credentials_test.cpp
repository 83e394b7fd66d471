/*
 * Checks how the credentials file is located, read, merged and replaced, and how firstEnv picks a
 * variable. The tests pass the environment of an IdentityFixtureEnv to the functions, so the paths
 * come from the fixture and not from the process. Most of them put a file in place, call a load or
 * a save, and compare the resulting bytes, permission bits or error text. The last save test forks
 * two processes to show that the file lock keeps their read-merge-write cycles apart.
 */
#include "identity/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::errorOf;
using testing::IdentityFixtureEnv;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. stat
// follows links, so for a link these are the bits of its target.
mode_t permissionBits(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so variables set in one do not reach the
// next. writeCredentials and savedText use the default path even when VORNA_CREDENTIALS_PATH
// points elsewhere.
class CredentialsTest : public ::testing::Test {
 protected:
  std::filesystem::path defaultPath() const {
    return fixture_.home() / ".config/vorna/credentials.json";
  }
  void writeCredentials(const std::string& content) {
    fixture_.writeHomeFile(".config/vorna/credentials.json", content);
  }
  std::string savedText() const { return IdentityFixtureEnv::read(defaultPath()); }
  std::string loadError() {
    return errorOf([&] { loadAllCredentials(fixture_.env()); });
  }
  std::string saveError() {
    return errorOf(
        [&] { saveSlotCredentials("vorna-slot-1", {.forgejoToken = "t"}, fixture_.env()); });
  }

  IdentityFixtureEnv fixture_;
};

TEST_F(CredentialsTest, PathFromVariableOrHome) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to an empty value; both must lead to the
    // same fallback.
    std::optional<std::string> explicitPath, home;
    std::string want;
  };
  const Case cases[] = {
      {" /srv/creds.json ", "/home/u", " /srv/creds.json "},  // used unchanged
      {"", "/home/u", "/home/u/.config/vorna/credentials.json"},
      {std::nullopt, "/home/u", "/home/u/.config/vorna/credentials.json"},
      {std::nullopt, std::nullopt, ".config/vorna/credentials.json"},
      {std::nullopt, "", ".config/vorna/credentials.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    IdentityFixtureEnv f;
    f.unset("HOME");
    if (c.home) f.set("HOME", *c.home);
    if (c.explicitPath) f.set("VORNA_CREDENTIALS_PATH", *c.explicitPath);
    EXPECT_EQ(credentialsPath(f.env()), c.want);
  }
}

TEST_F(CredentialsTest, LoadReadsEntriesAndIgnoresUnknownMembersAndTrailingText) {
  // The reader takes one JSON value and stops, so the trailing text is not an error. "extra" may
  // hold a number because just the four known names are looked up, and a null entry keeps its key
  // with empty fields.
  writeCredentials(R"({"vorna-slot-1": {"forgejo_token": "ft", "forgejo_username": "bot-1",
    "matrix_token": "mt", "matrix_mxid": "@bot-1:example.org", "extra": 5},
    "kube-slot-2": null, "vorna-dispatcher": {"matrix_token": "dt"}} trailing garbage)");
  CredentialsMap all = loadAllCredentials(fixture_.env());
  EXPECT_EQ(all, (CredentialsMap{
                     {"kube-slot-2", {}},
                     {"vorna-dispatcher", {"", "", "dt", ""}},
                     {"vorna-slot-1", {"ft", "bot-1", "mt", "@bot-1:example.org"}},
                 }));
}

TEST_F(CredentialsTest, LoadOfMissingOrNullFileIsEmpty) {
  EXPECT_TRUE(loadAllCredentials(fixture_.env()).empty());
  writeCredentials("null\n");
  EXPECT_TRUE(loadAllCredentials(fixture_.env()).empty());
}

TEST_F(CredentialsTest, LoadFailuresNameThePathAndNeverTheToken) {
  struct Case {
    std::string content, why;
  };
  // The parser's own message can quote the text it read last, token included, so that excerpt has
  // to be cut off. The cases that parse but have the wrong shape must report the JSON type and not
  // the value.
  const Case cases[] = {
      {"", "empty file"},
      {"{\"vorna-slot-1\": {\"forgejo_token\": \"sekrit-unterminated", "cut short"},
      {"{\"vorna-slot-1\": {\"forgejo_token\": \"sekrit\x01\"}}", "control byte in a token"},
      {"[1, 2]", "not an object"},
      {"{\"vorna-slot-1\": \"sekrit\"}", "entry not an object"},
      {"{\"vorna-slot-1\": {\"forgejo_token\": 42}}", "field of the wrong type"},
  };
  std::string prefix = "parsing " + defaultPath().string() + ": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writeCredentials(c.content);
    std::string message = loadError();
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << message;
    EXPECT_EQ(message.find("sekrit"), std::string::npos) << message;
  }
}

TEST_F(CredentialsTest, OpenFailureIsReturnedUnchangedAndBlocksSaves) {
  // A regular file where a directory should be: the open fails even for root.
  std::filesystem::path blocker = fixture_.writeHomeFile("blocker", "x");
  std::string path = (blocker / "credentials.json").string();
  fixture_.set("VORNA_CREDENTIALS_PATH", path);
  // The open fails with ENOTDIR, not ENOENT, so it does not count as an absent file, and it gets
  // no "parsing" prefix. A save fails earlier, when it finds that the parent is not a directory.
  EXPECT_EQ(loadError(), "open " + path + ": not a directory");
  EXPECT_EQ(saveError(), "mkdir " + blocker.string() + ": not a directory");
}

TEST_F(CredentialsTest, FirstSaveCreatesPrivateDirectoryAndFile) {
  std::filesystem::path path = fixture_.root() / "a/b/creds.json";
  fixture_.set("VORNA_CREDENTIALS_PATH", path.string());
  saveSlotCredentials("vorna-slot-1", {.forgejoToken = "ft", .forgejoUsername = "bot-1"},
                      fixture_.env());

  // The Matrix fields are empty in this entry and therefore left out.
  EXPECT_EQ(IdentityFixtureEnv::read(path),
            "{\n"
            "  \"vorna-slot-1\": {\n"
            "    \"forgejo_token\": \"ft\",\n"
            "    \"forgejo_username\": \"bot-1\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(permissionBits(path), 0600);
  EXPECT_EQ(permissionBits(fixture_.root() / "a"), 0700);
  EXPECT_EQ(permissionBits(fixture_.root() / "a/b"), 0700);
  // Only the file and its lock file: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"creds.json", "creds.json.lock"}));
}

TEST_F(CredentialsTest, SavesMergeFieldByFieldAndKeepOtherEntries) {
  writeCredentials(R"({"vorna-slot-2": {"forgejo_token": "old", "forgejo_username": "bot-2",
    "matrix_token": "m2", "nickname": "dropped"},
    "vorna-dispatcher": {"matrix_token": "dt", "matrix_mxid": "@d:x"},
    "kube-slot-1": {"forgejo_token": "k<&>"}})");
  // The first save replaces the token and keeps the username and the Matrix token, the second adds
  // the missing mxid, and the third creates an entry. "nickname" is lost on the first save because
  // SlotCredentials has no field for it.
  saveSlotCredentials("vorna-slot-2", {.forgejoToken = "new"}, fixture_.env());
  saveSlotCredentials("vorna-slot-2", {.matrixMxid = "@bot-2:x"}, fixture_.env());
  saveSlotCredentials("vorna-slot-1", {.matrixToken = "m1"}, fixture_.env());

  EXPECT_EQ(savedText(),
            "{\n"
            "  \"kube-slot-1\": {\n"
            "    \"forgejo_token\": \"k\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"vorna-dispatcher\": {\n"
            "    \"matrix_token\": \"dt\",\n"
            "    \"matrix_mxid\": \"@d:x\"\n"
            "  },\n"
            "  \"vorna-slot-1\": {\n"
            "    \"matrix_token\": \"m1\"\n"
            "  },\n"
            "  \"vorna-slot-2\": {\n"
            "    \"forgejo_token\": \"new\",\n"
            "    \"forgejo_username\": \"bot-2\",\n"
            "    \"matrix_token\": \"m2\",\n"
            "    \"matrix_mxid\": \"@bot-2:x\"\n"
            "  }\n"
            "}\n");
}

TEST_F(CredentialsTest, SaveIntoNullFileWritesFreshObjectAndMakesItOwnerOnly) {
  writeCredentials("null");
  std::filesystem::permissions(defaultPath(), std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write |
                                                  std::filesystem::perms::group_read);
  // 0640 grants group read beyond 0600, so the old bits are returned.
  EXPECT_EQ(saveSlotCredentials("s", {.matrixToken = "m"}, fixture_.env()), 0640u);
  EXPECT_EQ(savedText(), "{\n  \"s\": {\n    \"matrix_token\": \"m\"\n  }\n}\n");
  EXPECT_EQ(permissionBits(defaultPath()), 0600);
}

TEST_F(CredentialsTest, ASaveLeavesTheFileOwnerOnlyAndTellsOnlyWhenItTightenedIt) {
  writeCredentials("{}");
  // The test is for bits outside 0600, not for a different mode: 0700 is told because of the
  // owner's execute bit, while 0400 has no extra bit and is raised to 0600 silently.
  const std::pair<mode_t, std::optional<unsigned>> cases[] = {
      {0644, 0644u}, {0666, 0666u}, {0700, 0700u}, {0600, std::nullopt}, {0400, std::nullopt}};
  for (const auto& [before, told] : cases) {
    SCOPED_TRACE(before);
    ::chmod(defaultPath().c_str(), before);
    EXPECT_EQ(saveSlotCredentials("s", {.forgejoToken = "t"}, fixture_.env()), told);
    EXPECT_EQ(permissionBits(defaultPath()), 0600);
    EXPECT_EQ(saveSlotCredentials("s", {.forgejoToken = "t"}, fixture_.env()), std::nullopt);
  }
  EXPECT_EQ(tightenedNote("/h/c.json", 0644),
            "note: /h/c.json was open to group or others (mode 0644); it is now 0600\n");
}

TEST_F(CredentialsTest, SaveOverUndecodableFileFailsAndChangesNothing) {
  // The closing braces are missing, so the load inside the save throws before a temporary file is
  // made. Treating the file as empty instead would wipe the other slots' entries.
  const std::string broken = "{\"vorna-slot-1\": {\"forgejo_token\": \"sekrit\"";
  writeCredentials(broken);
  std::string message = saveError();
  EXPECT_TRUE(message.starts_with("parsing " + defaultPath().string() + ": ")) << message;
  EXPECT_EQ(savedText(), broken);
}

TEST_F(CredentialsTest, SaveThroughLinkReplacesTheLinkedFile) {
  std::filesystem::path real = fixture_.root() / "real.json";
  std::ofstream(real) << "{}";
  std::filesystem::create_directories(defaultPath().parent_path());
  std::filesystem::create_symlink(real, defaultPath());
  // A rename onto the link's own path would replace the link by a regular file, so the save
  // resolves it first and renames over real.json.
  saveSlotCredentials("s", {.forgejoToken = "t"}, fixture_.env());
  EXPECT_TRUE(std::filesystem::is_symlink(defaultPath()));
  EXPECT_EQ(IdentityFixtureEnv::read(real),
            "{\n  \"s\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

TEST_F(CredentialsTest, ASaveRemovesTemporaryFilesThatACrashedSaveLeft) {
  writeCredentials("{}");
  const std::filesystem::path dir = defaultPath().parent_path();
  // A leftover is recognised by the credentials file's own name, ".tmp-" and exactly six more
  // characters, as mkstemp makes them. The second file has another name in front and must survive.
  std::ofstream(dir / "credentials.json.tmp-Ab12Cd") << "{\"s\": {\"forgejo_token\": \"old\"}}";
  std::ofstream(dir / "other.json.tmp-Ab12Cd") << "kept";
  saveSlotCredentials("s", {.forgejoToken = "t"}, fixture_.env());
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials.json.tmp-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.json.tmp-Ab12Cd"));
  EXPECT_EQ(savedText(), "{\n  \"s\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

// Separate processes saving at the same time must not lose each other's entries, also when
// one saves through a link to the file and the other through the file's own path.
TEST_F(CredentialsTest, ConcurrentSavesFromTwoProcessesKeepEveryEntry) {
  constexpr int kSavesPerProcess = 40;
  const std::filesystem::path real = fixture_.root() / "real.json";
  std::ofstream(real) << "{}";
  std::filesystem::create_directories(defaultPath().parent_path());
  std::filesystem::create_symlink(real, defaultPath());
  // The pipe is a starting gate: both children block on reading it until the parent closes its
  // write end, so that their saves overlap.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (const char* name : {"a", "b"}) {
    // "a" saves through the link in the home folder, "b" through the real file.
    if (std::string(name) == "b") fixture_.set("VORNA_CREDENTIALS_PATH", real.string());
    // The child gets a copy of the fixture as it is now, so setting the variable for "b"
    // afterwards does not move the path of "a", which is already running.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child has to close its own copy of the write end, or its read would never see the end of
    // the pipe. It leaves through _exit so that it does not carry on as a second test runner.
    if (pid == 0) {
      ::close(start[1]);
      char go;
      // Exit status 0 means that the saves went through, 1 that one threw, and 2 that the gate did
      // not open as expected.
      int status = ::read(start[0], &go, 1) == 0 ? 0 : 2;  // released when the pipe closes
      try {
        for (int i = 0; i < kSavesPerProcess; ++i) {
          saveSlotCredentials(std::string(name) + "-" + std::to_string(i), {.forgejoToken = "t"},
                              fixture_.env());
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Back to the default path, so that the result is read through the link.
  fixture_.unset("VORNA_CREDENTIALS_PATH");
  EXPECT_TRUE(std::filesystem::is_symlink(defaultPath()));
  CredentialsMap all = loadAllCredentials(fixture_.env());
  // 2 * 40 = 80 distinct keys. If both processes read the same map before writing, the later
  // rename would drop the other's new entry and the count would fall short.
  EXPECT_EQ(all.size(), size_t(2 * kSavesPerProcess));
  for (const char* name : {"a", "b"}) {
    for (int i = 0; i < kSavesPerProcess; ++i) {
      EXPECT_TRUE(all.contains(std::string(name) + "-" + std::to_string(i))) << name << i;
    }
  }
}

TEST_F(CredentialsTest, FirstEnvTrimsAndSkipsBlankValues) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // The order of the names passed to firstEnv decides, not the order of the map. A value of blanks
  // counts as unset and lets the next name answer; "  vorna-slot-3\n" wins over "x" once trimmed.
  const Case cases[] = {
      {{{"VORNA_SLOT", " \t"}, {"SLOT_NAME", "x"}}, "x"},
      {{{"VORNA_SLOT", "  vorna-slot-3\n"}, {"SLOT_NAME", "x"}}, "vorna-slot-3"},
      {{{"SLOT_NAME", " y "}}, "y"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new environment for each case keeps variables of the previous one from answering.
    IdentityFixtureEnv f;
    for (const auto& [name, value] : c.vars) f.set(name, value);
    EXPECT_EQ(firstEnv({"VORNA_SLOT", "SLOT_NAME"}, f.env()), c.want);
  }
}

}  // namespace
}  // namespace vorna
