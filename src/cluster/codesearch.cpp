/*
 * Lists the repositories a Sourcebot server has indexed and searches their code, printing plain
 * text to the command's output. Both run functions go through withSourcebot, which resolves the
 * token, opens an HTTP client and hands a short-lived SourcebotClient to the given call. A search
 * asks for a total number of matches worked out from the user's limits, cuts the answer down to
 * those limits and only then prints it. Names, links and code from the service pass through
 * terminalSafe or terminalSafeLines on their way out.
 */
#include "cluster/codesearch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string_view>
#include <utility>

#include "base/deployment.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cluster/search_token.h"

namespace vorna::cluster {
namespace {

// Returns a view into the caller's text, so that text must outlive the result. Without the cut, a
// chunk ending in a newline would leave a blank line before the next one.
std::string_view withoutTrailingNewlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The line a chunk is labelled with: where its first match starts, else where it starts.
int64_t chunkLine(const SourcebotChunk& chunk) {
  return chunk.matchStartLines.empty() ? chunk.contentStartLine : chunk.matchStartLines.front();
}

// A heading reads "## src/a.go  [repo]  (Go)", and the language part is left out when the service
// names none. The blank line at the end separates one file from the next.
void printFile(std::ostream& out, const SourcebotFile& file) {
  if (file.language.empty()) {
    out << fmt::format("## {}  [{}]\n", terminalSafe(file.fileName), terminalSafe(file.repository));
  } else {
    out << fmt::format("## {}  [{}]  ({})\n", terminalSafe(file.fileName),
                       terminalSafe(file.repository), terminalSafe(file.language));
  }
  if (!file.webUrl.empty()) out << "   " << terminalSafe(file.webUrl) << '\n';
  for (const SourcebotChunk& chunk : file.chunks) {
    out << fmt::format("   L{}: {}\n", chunkLine(chunk),
                       terminalSafeLines(withoutTrailingNewlines(chunk.content)));
  }
  out << '\n';
}

// The service's `matches` is a total over all files and it has no file limit: it is asked for
// enough matches to fill the files wanted, and both limits are kept here.
constexpr int64_t kMinAskedMatches = 100;
// Upper bound of a request, also asked for when either limit is switched off, as no product can be
// formed then.
constexpr int64_t kMaxAskedMatches = 5000;

// 10 files of 3 matches make 30, which is raised to 100; 50 files of 5 ask for 250.
int64_t askedMatches(int64_t files, int64_t perFile) {
  if (files <= 0 || perFile <= 0) return kMaxAskedMatches;
  // Dividing instead of multiplying avoids overflow with huge limits. With 7 per file the quotient
  // is 714, so 715 files, which would need 5005, already get the maximum.
  if (files > kMaxAskedMatches / perFile) return kMaxAskedMatches;
  return std::clamp(files * perFile, kMinAskedMatches, kMaxAskedMatches);
}

// At most `files` files (0 or less: all) of at most `perFile` chunks each; a cut makes the
// result not exhaustive.
void keepWithin(SourcebotSearchResponse& response, int64_t files, int64_t perFile) {
  // The files that stay are the first ones in the service's order. Clearing the flag makes
  // printSourcebotResults mark the output as truncated, even when the service itself had searched
  // everything.
  if (files > 0 && static_cast<int64_t>(response.files.size()) > files) {
    response.files.resize(static_cast<size_t>(files));
    response.isSearchExhaustive = false;
  }
  // Without a limit per file all chunks stay, but the cut in the number of files above has already
  // been applied.
  if (perFile <= 0) return;
  for (SourcebotFile& file : response.files) {
    if (static_cast<int64_t>(file.chunks.size()) <= perFile) continue;
    file.chunks.resize(static_cast<size_t>(perFile));
    response.isSearchExhaustive = false;
  }
}

// The token comes first, so that a missing one fails before anything is sent.
template <typename Call>
auto withSourcebot(const std::string& host, cli::Deps& deps, Call call) {
  std::string token = resolveSourcebotToken(deps.env);
  // The client is handed a reference to this object, so it has to live until the call returns. The
  // call's result must own its data, because both the SourcebotClient and the HTTP client are gone
  // afterwards.
  const std::unique_ptr<net::HttpDoer> http =
      deps.http.client(kSourcebotTimeout, net::Redirects::kSameOrigin);
  return call(SourcebotClient(*http, "https://" + host, std::move(token)));
}

}  // namespace

// The heading gives the service's totals, which can be higher than what is printed below it once
// keepWithin has cut the list. An empty result ends early, so no statistics line follows even if
// one was asked for.
void printSourcebotResults(std::ostream& out, const SourcebotSearchResponse& response, bool stats) {
  if (response.files.empty()) {
    out << "No results.\n";
    return;
  }
  out << fmt::format("# {} match(es) across {} file(s)", response.stats.totalMatchCount,
                     response.stats.fileCount);
  if (!response.isSearchExhaustive) {
    out << " (results truncated — use --files or narrow your query)";
  }
  out << "\n\n";
  for (const SourcebotFile& file : response.files) printFile(out, file);
  if (stats) {
    // The division turns the service's nanoseconds into whole milliseconds: 12345678 is shown as
    // 12ms. The first number counts the files left after the cut, the second is the service's
    // total.
    out << fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                       response.files.size(), response.stats.fileCount,
                       response.stats.totalMatchCount, response.stats.duration / 1000000,
                       response.isSearchExhaustive);
  }
}

void runCodesearchRepos(const CodesearchReposOptions& options, cli::Deps& deps) {
  const SourcebotRepoList list =
      withSourcebot(options.host, deps,
                    [](const SourcebotClient& client) { return client.sourcebotListRepos(); });
  if (list.repos.empty()) {
    deps.out << "No repositories indexed.\n";
    return;
  }
  for (const SourcebotRepo& repo : list.repos) {
    // The name is made printable before it is padded, so the column width is worked out from the
    // text that is really shown.
    deps.out << padRight(terminalSafe(repo.repoName), 50) << "  " << terminalSafe(repo.webUrl)
             << '\n';
  }
  // A positive value is the number of repositories left out, a negative one says that there are
  // more without telling how many, and zero prints nothing.
  if (list.notListed > 0) {
    deps.out << fmt::format("({} more not listed)\n", list.notListed);
  } else if (list.notListed < 0) {
    deps.out << "(more not listed)\n";
  }
}

// With --files 5 --matches 3 the product of 15 is raised to 100 asked matches, and the answer is
// then cut to 5 files of 3 chunks. The cut must come before printing, since the request alone
// limits neither the files nor the chunks in each file.
void runCodesearchSearch(const CodesearchSearchOptions& options, cli::Deps& deps) {
  const SourcebotSearchRequest request{.query = options.query,
                                       .matches = askedMatches(options.files, options.matches),
                                       .contextLines = options.context};
  SourcebotSearchResponse response =
      withSourcebot(options.host, deps,
                    [&](const SourcebotClient& client) { return client.sourcebotSearch(request); });
  keepWithin(response, options.files, options.matches);
  printSourcebotResults(deps.out, response, options.stats);
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

constexpr const char* kSearchLong =
    "Search code across repositories indexed by Sourcebot (Zoekt).\n"
    "\n"
    "The API token is read from SOURCEBOT_TOKEN or ~/.config/vorna/sourcebot-token.\n"
    "\n"
    "Query syntax:\n"
    "  foo bar                 lines with foo and bar (case-insensitive by default)\n"
    "  \"exact phrase\"          an exact phrase\n"
    "  case:yes Foo            case-sensitive search\n"
    "  /fo+ ba[rz]/            a regular expression (RE2 syntax)\n"
    "  f:\\.go$ handler         restrict to file paths matching a regular expression\n"
    "  lang:python import      restrict to a language\n"
    "  sym:HandleWakeup        symbol definitions (exact name or prefix)\n"
    "  repo:vorna retry        restrict to repositories matching a regular expression\n"
    "  foo AND bar, foo OR bar combine terms\n"
    "  -test, -(foo OR bar)    exclude a term or a parenthesised group\n"
    "\n"
    "Combined:\n"
    "  repo:vorna lang:go sym:Dispatch -f:_test\\.go$\n"
    "  \"connection refused\" (lang:go OR lang:rust) -repo:vendor\n"
    "\n"
    "Examples:\n"
    "  vorna codesearch search 'resolveForgejoToken'\n"
    "  vorna codesearch search 'lang:go \"context deadline\"' --matches 3\n"
    "  vorna codesearch search 'repo:vorna f:dispatcher sym:route' --files 5\n"
    "  vorna codesearch search 'TODO' --files 50 --matches 1\n"
    "  vorna codesearch search 'func main' --context 3\n"
    "  vorna codesearch search 'panic(' --stats";

}  // namespace

void registerCodesearchCommands(cli::Command& root) {
  auto codesearch = std::make_unique<cli::Command>("codesearch", "Search code via Sourcebot");
  // Declared as persistent on the group, so `repos` and `search` both accept it and read it by the
  // same name.
  codesearch->persistentFlags().addString("host", deployment().sourcebotHost, "Sourcebot hostname");

  auto repos = std::make_unique<cli::Command>("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::ArgRule::none();
  repos->run = [](cli::Context& ctx) {
    cluster::runCodesearchRepos({.host = ctx.getString("host")}, ctx.deps);
  };
  codesearch->add(std::move(repos));

  auto search =
      std::make_unique<cli::Command>("search <query>", "Search code across indexed repositories");
  search->longHelp = kSearchLong;
  // The query has to arrive as one argument, so a query with blanks needs shell quotes. This rule
  // is also what makes reading ctx.args[0] below valid.
  search->args = cli::ArgRule::exact(1);
  const cluster::CodesearchSearchOptions defaults;
  search->flags().addInt("matches", defaults.matches, "max matching chunks per file");
  search->flags().addInt("context", defaults.context, "lines of context around each match");
  search->flags().addInt("files", defaults.files, "max number of files to return");
  search->flags().addBool("stats", false,
                          "print search statistics (match count, duration, exhaustiveness)");
  search->run = [](cli::Context& ctx) {
    cluster::runCodesearchSearch({.host = ctx.getString("host"),
                                  .query = ctx.args[0],
                                  .matches = ctx.getInt("matches"),
                                  .context = ctx.getInt("context"),
                                  .files = ctx.getInt("files"),
                                  .stats = ctx.getBool("stats")},
                                 ctx.deps);
  };
  // Ownership moves to the group here, so `search` must be fully set up before this line and not
  // used after it.
  codesearch->add(std::move(search));
  root.add(std::move(codesearch));
}

}  // namespace vorna
