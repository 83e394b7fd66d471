/*
 * Saves text from standard input as one artifact row by creating folders and files under the
 * pondra mount. runArtifactSave settles the slot and session, reads the whole input and builds the
 * id before it touches the mount. It then makes sure the table exists, creates the row's folder
 * and writes one file per column, in that order, because each step needs the one before. A failing
 * step throws an error that carries the step's name, and the success line is printed only after
 * the last column.
 */
#include "cluster/artifact.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <istream>
#include <iterator>
#include <ostream>
#include <random>
#include <utility>

#include "base/error.h"
#include "base/rfc3339.h"
#include "identity/credentials.h"
#include "sys/file_write.h"

namespace vorna::cluster {

// The column names here must match the file names runArtifactSave writes, less their ".txt". `id`
// has no such file: it is the name of the row's folder.
const std::string_view kArtifactsTableStatement =
    "\nCREATE TABLE IF NOT EXISTS artifacts (\n"
    "    id         TEXT PRIMARY KEY,\n"
    "    slot       TEXT NOT NULL DEFAULT '',\n"
    "    session_id TEXT NOT NULL DEFAULT '',\n"
    "    type       TEXT NOT NULL DEFAULT 'note',\n"
    "    title      TEXT NOT NULL DEFAULT '',\n"
    "    content    TEXT NOT NULL DEFAULT '',\n"
    "    created_at TEXT NOT NULL DEFAULT '',\n"
    "    tags       TEXT NOT NULL DEFAULT ''\n"
    ")";

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The iterators read the stream buffer directly, so an Error thrown by the buffer reaches the
// catch below instead of being turned into a stream state bit.
std::string readAllInput(std::istream& in) {
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const Error& e) {
    throw wrap("reading stdin", e);
  }
  if (in.bad()) throw wrap("reading stdin", Error("read error"));
  return text;
}

// The generator is seeded once per thread and then reused. Both bounds are inclusive, so a result
// fills at most the six hex digits artifactId prints.
uint32_t randomIdPart() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 0xFFFFFF)(generator);
}

// Whether a file or folder exists at path; every failure of the query counts as "no".
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// For 1700000000000 ms and 0xABC the id is "1700000000000-000abc". The random part tells apart
// saves made within the same millisecond, and the fixed width keeps the ids uniform.
std::string artifactId(std::chrono::system_clock::time_point now, uint32_t random24) {
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld-%06" PRIx32, millis, random24 & 0xFFFFFFu);
  return buffer;
}

// The order matters: the folder, then the statement in `sql`, then `.commit`, which runs what
// `sql` holds by then. A failed check of the mount also leads here, and IF NOT EXISTS covers a
// table that another save created in the meantime.
void ensureArtifactsTable(const std::string& mount) {
  if (exists(mount + "/artifacts")) return;
  const std::string dir = mount + "/.create/artifacts";
  try {
    sys::makeDirectories(dir, kDirMode);
  } catch (const Error& e) {
    throw wrap("mkdir .create/artifacts", e);
  }
  try {
    sys::writeWholeFile(dir + "/sql", kArtifactsTableStatement, kFileMode);
  } catch (const Error& e) {
    throw wrap("writing DDL", e);
  }
  // Writing .commit runs the statement in the mounted database.
  try {
    sys::writeWholeFile(dir + "/.commit", "", kFileMode);
  } catch (const Error& e) {
    throw wrap("committing DDL", e);
  }
}

void runArtifactSave(const ArtifactSaveOptions& options, cli::Deps& deps) {
  std::string slot = options.slot;
  if (slot.empty()) slot = firstEnv({"VORNA_SLOT", "SLOT_NAME"}, deps.env);
  if (slot.empty()) slot = "unknown";
  // Unlike the slot, a session that is neither given nor in the environment stays empty.
  const std::string session =
      options.session.empty() ? deps.env.getenv("CLAUDE_SESSION_ID").value_or("") : options.session;

  // Reading to the end comes before any write, so a failed read leaves no row behind. Newlines at
  // the end are dropped ("a\n\n" is stored as "a"), while other trailing blanks stay; empty input
  // is accepted and saved as empty content.
  std::string content = readAllInput(deps.in);
  while (!content.empty() && content.back() == '\n') content.pop_back();

  const std::string id = artifactId(deps.clock.now(), randomIdPart());
  // The stored time is cut down to whole seconds, while the id keeps milliseconds: a save at
  // 12:00:00.900 is recorded as 12:00:00.
  const auto createdAt = std::chrono::floor<std::chrono::seconds>(deps.clock.now());
  const std::string createdAtText = formatRfc3339({createdAt, 0});

  ensureArtifactsTable(options.pondraMount);
  const std::string row = options.pondraMount + "/artifacts/" + id;
  try {
    sys::makeDirectory(row, kDirMode);
  } catch (const Error& e) {
    throw wrap("creating artifact row", e);
  }
  // The array holds pointers to the options and the locals above, which all outlive the loop, so
  // long content is not copied. A new column needs an entry here as well as in the table
  // statement.
  const std::pair<const char*, const std::string*> columns[] = {
      {"slot.txt", &slot},         {"session_id.txt", &session},
      {"type.txt", &options.type}, {"title.txt", &options.title},
      {"content.txt", &content},   {"created_at.txt", &createdAtText},
      {"tags.txt", &options.tags},
  };
  for (const auto& [file, value] : columns) {
    try {
      sys::writeWholeFile(row + "/" + file, *value, kFileMode);
    } catch (const Error& e) {
      throw wrap(std::string("writing column ") + file, e);
    }
  }
  deps.out << "artifact " << id << " saved\n";
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

constexpr const char* kSaveLong =
    "Save an artifact to the shared pondra filesystem.\n"
    "\n"
    "The content is read from standard input and written as a row of the artifacts table\n"
    "through the pondra FUSE mount at /pondra (or --pondra-mount). The artifact browser reads\n"
    "the same PostgreSQL database and shows it.\n"
    "\n"
    "Examples:\n"
    "  echo \"Tests flake under load; see run 812\" | vorna artifact save --title \"Flaky "
    "tests\" --type analysis --tags ci,flaky\n"
    "  git diff | vorna artifact save --title \"Proposed fix\" --type code --tags dispatcher";

}  // namespace

void registerArtifactCommands(cli::Command& artifact) {
  auto save = std::make_unique<cli::Command>("save", "Save an artifact (reads content from stdin)");
  save->longHelp = kSaveLong;
  auto& flags = save->flags();
  // Taking the defaults from the options struct keeps the values shown in help equal to those a
  // direct caller of runArtifactSave gets.
  const cluster::ArtifactSaveOptions defaults;
  flags.addString("title", defaults.title, "Artifact title (required)");
  flags.addString("type", defaults.type, "Artifact type: note, code, analysis, plan, data");
  flags.addString("tags", "", "Comma-separated tags");
  flags.addString("slot", "", "Slot name (default: $VORNA_SLOT or $SLOT_NAME)");
  flags.addString("session", "", "Session ID (default: $CLAUDE_SESSION_ID)");
  flags.addString("pondra-mount", defaults.pondraMount, "Path to pondra FUSE mount");
  save->requiredFlags = {"title"};
  // The names read here must match the flags declared above. An empty slot or session is passed on
  // as it is, and runArtifactSave then looks in the environment.
  save->run = [](cli::Context& ctx) {
    cluster::runArtifactSave({.title = ctx.getString("title"),
                              .type = ctx.getString("type"),
                              .tags = ctx.getString("tags"),
                              .slot = ctx.getString("slot"),
                              .session = ctx.getString("session"),
                              .pondraMount = ctx.getString("pondra-mount")},
                             ctx.deps);
  };
  artifact.add(std::move(save));
}

}  // namespace vorna
