/*
 * Searches up to three Typesense collections one after another and prints the hits of each under
 * its own heading. The command's callback turns the flags into SearchOptions for runSearch, which
 * settles the key and the address, builds one client and walks the targets picked from a constant
 * table. Each row of that table carries the function that prints its documents, so the loop needs
 * no knowledge of their fields. A collection whose query fails costs a warning on the error
 * stream, and the remaining ones are still searched.
 */
#include "cluster/search.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <ostream>
#include <vector>

#include "base/deployment.h"
#include "base/error.h"
#include "base/terminal_text.h"
#include "cluster/search_client.h"
#include "cluster/search_token.h"

namespace vorna::cluster {
namespace {

// One searchable collection: the label users see, the collection, the document fields the
// query runs over (comma-separated) and how one document is printed.
struct SearchTarget {
  const char* label;
  const char* coll;
  const char* queryBy;
  // Called once per hit. It ends its own lines; the caller adds the blank line between documents.
  void (*printDoc)(std::ostream& out, const JsonMap& document);
};

// A member that is missing or not of the expected type reads as empty (or 0).
std::string text(const JsonMap& document, const char* key) {
  // find also gives end() when the document is not an object, so such a hit prints with empty
  // fields instead of throwing.
  const auto it = document.find(key);
  // Only ever printed: made safe for a terminal here.
  return it != document.end() && it->is_string() ? terminalSafe(it->get_ref<const std::string&>())
                                                 : std::string();
}

// A number stored as a string, such as "1965", counts as the wrong type and gives 0.
double number(const JsonMap& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_number() ? it->get<double>() : 0;
}

void printUrl(std::ostream& out, const JsonMap& document) {
  const std::string url = text(document, "url");
  if (!url.empty()) out << "  " << url << '\n';
}

// Missing members leave their punctuation behind: a document with only the title x prints as "[/]
// x ()".
void printIssue(std::ostream& out, const JsonMap& document) {
  out << fmt::format("  [{}/{}] {} ({})\n", text(document, "repo"), text(document, "kind"),
                     text(document, "title"), text(document, "state"));
  printUrl(out, document);
}

void printMedia(std::ostream& out, const JsonMap& document) {
  // A missing or non-numeric year arrives as 0 and drops the parentheses. Truncating before
  // formatting matters: 1999.7 prints as 1999, where the format alone would round it to 2000.
  const double year = number(document, "year");
  if (year > 0) {
    // Whole years only, written without going through an integer type.
    out << fmt::format("  [{}] {} ({:.0f})\n", text(document, "kind"), text(document, "title"),
                       std::trunc(year));
  } else {
    out << fmt::format("  [{}] {}\n", text(document, "kind"), text(document, "title"));
  }
  printUrl(out, document);
}

void printAudiobook(std::ostream& out, const JsonMap& document) {
  const std::string author = text(document, "author");
  if (!author.empty()) {
    out << fmt::format("  [{}] {} — {}\n", text(document, "kind"), text(document, "title"), author);
  } else {
    out << fmt::format("  [{}] {}\n", text(document, "kind"), text(document, "title"));
  }
  printUrl(out, document);
}

// The order here is the order of the output, and it must match the flag array in selectedTargets,
// which is indexed by the same position. A new row needs an entry there too.
constexpr std::array<SearchTarget, 3> kTargets{{
    {"Forgejo issues/PRs", "forgejo_issues", "title,body", printIssue},
    {"Jellyfin media", "jellyfin_media", "title,overview", printMedia},
    {"AudiobookShelf", "audiobookshelf_items", "title,author,description", printAudiobook},
}};

std::vector<SearchTarget> selectedTargets(const SearchOptions& options) {
  const bool selected[] = {options.forgejo, options.jellyfin, options.abs};
  // With no source flag set every target is taken; with --jellyfin and --abs just the second and
  // third rows are.
  const bool any = options.forgejo || options.jellyfin || options.abs;
  std::vector<SearchTarget> targets;
  for (size_t i = 0; i < kTargets.size(); ++i) {
    if (!any || selected[i]) targets.push_back(kTargets[i]);
  }
  return targets;
}

}  // namespace

// Key and address are settled outside the loop's try, so an Error thrown there ends the command,
// while one from a single query skips that collection alone.
void runSearch(const SearchOptions& options, cli::Deps& deps) {
  std::string key = resolveTypesenseToken(deps.env);
  std::string baseUrl = deps.env.getenv("TYPESENSE_URL").value_or("");
  if (baseUrl.empty()) baseUrl = "http://" + options.host;
  const std::unique_ptr<net::HttpDoer> http =
      deps.http.client(kTypesenseTimeout, net::Redirects::kSameOrigin);
  // Both strings are moved from here, so code below must not read them.
  const TypesenseClient client(*http, std::move(baseUrl), std::move(key));

  bool printed = false;
  for (const SearchTarget& target : selectedTargets(options)) {
    TypesenseSearchResult result;
    try {
      result = client.typesenseSearch(target.coll, options.query, target.queryBy, options.perPage);
    } catch (const Error& e) {
      deps.err << "warn: " << target.label << ": " << e.what() << '\n';
      continue;
    }
    // Skipped before the heading is written, so an empty collection leaves no trace in the output.
    if (result.found == 0) continue;
    // Typesense's found counts all matches while hits holds one page, so the heading can show a
    // larger number than the documents listed below it.
    deps.out << fmt::format("## {} ({} result(s))\n\n", target.label, result.found);
    for (const JsonMap& document : result.hits) {
      target.printDoc(deps.out, document);
      deps.out << '\n';
    }
    printed = true;
  }
  // Also reached when queries failed, in which case the warnings are already on the error stream.
  if (!printed) deps.out << "No results.\n";
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

constexpr const char* kSearchLong =
    "Search Forgejo issues/PRs, Jellyfin media and AudiobookShelf items indexed in the\n"
    "cluster Typesense instance.\n"
    "\n"
    "The API key is read from TYPESENSE_API_KEY or ~/.config/vorna/typesense-token; the URL\n"
    "from TYPESENSE_URL or the --host flag. All three collections are searched unless\n"
    "--forgejo, --jellyfin or --abs restrict the sources.\n"
    "\n"
    "Examples:\n"
    "  vorna search 'flaky test'\n"
    "  vorna search dune --jellyfin --abs\n"
    "  vorna search 'matrix sync' --forgejo --per-page 20\n"
    "  TYPESENSE_URL=https://search.example.org vorna search tolkien";

}  // namespace

void registerSearchCommands(cli::Command& root) {
  auto search =
      std::make_unique<cli::Command>("search <query>", "Search cluster content via Typesense");
  search->longHelp = kSearchLong;
  // The callback reads args[0] unchecked and relies on this rule; a query of several words must be
  // quoted.
  search->args = cli::ArgRule::exact(1);
  search->flags().addString("host", deployment().typesenseAddress,
                            "Typesense host:port (overridden by TYPESENSE_URL)");
  search->flags().addInt("per-page", cluster::SearchOptions().perPage, "results per collection");
  // The three source flags add up rather than exclude each other.
  search->flags().addBool("forgejo", false, "search Forgejo issues/PRs only");
  search->flags().addBool("jellyfin", false, "search Jellyfin media only");
  search->flags().addBool("abs", false, "search AudiobookShelf only");
  search->run = [](cli::Context& ctx) {
    // Designated initializers must keep the order in which SearchOptions declares its fields.
    cluster::runSearch({.host = ctx.getString("host"),
                        .query = ctx.args[0],
                        .perPage = ctx.getInt("per-page"),
                        .forgejo = ctx.getBool("forgejo"),
                        .jellyfin = ctx.getBool("jellyfin"),
                        .abs = ctx.getBool("abs")},
                       ctx.deps);
  };
  // Ownership passes to the root command, so flags and callback have to be set before this.
  root.add(std::move(search));
}

}  // namespace vorna
