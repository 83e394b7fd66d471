/*
 * Plays one kubectl call and exits. The main function gathers arguments, standard input and the
 * state folder into one value, appends it to the call record, and offers it to the handlers in
 * table order. The first reply supplies both output streams and the exit status.
 */
#include "standins/kubectl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/json.h"

namespace vorna::standins {
namespace {

// One row per family of invocations; the first handler that takes a call answers it.
constexpr KubectlHandler kHandlers[] = {
    kubectlCat,
    kubectlApply,
    kubectlExecScript,
};

std::string readAll(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void record(const KubectlInvocation& call) {
  JsonRecord line = JsonRecord::object();
  line["args"] = call.args;
  line["stdin"] = call.stdinData;
  std::ofstream out(call.state / "calls.jsonl", std::ios::app | std::ios::binary);
  // Input that is not valid UTF-8 gets replacement characters; the default handling would throw
  // and lose the record.
  out << line.dump(-1, ' ', false, JsonRecord::error_handler_t::replace) << "\n";
}

}  // namespace

std::optional<KubectlReply> kubectlCat(const KubectlInvocation& call) {
  const auto& a = call.args;
  // exec -n NS deployment/D -c C -- cat PATH
  if (a.size() != 9 || a[0] != "exec" || a[1] != "-n" || a[4] != "-c" || a[6] != "--" ||
      a[7] != "cat") {
    return std::nullopt;
  }
  const std::string& path = a[8];
  // relative_path drops the leading slash, so /etc/app.yaml is read from files/etc/app.yaml.
  // Joining an absolute path would discard the state folder instead.
  std::ifstream in(call.state / "files" / std::filesystem::path(path).relative_path(),
                   std::ios::binary);
  if (!in) {
    return KubectlReply{
        1, "",
        "cat: " + path + ": No such file or directory\ncommand terminated with exit code 1\n"};
  }
  return KubectlReply{0, readAll(in), ""};
}

int kubectlMain(const std::vector<std::string>& args) {
  const char* dir = std::getenv("KUBECTL_STANDIN_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "error: stand-in kubectl: KUBECTL_STANDIN_DIR is not set\n");
    return 1;
  }
  // Reads standard input to its end even for calls that do not use it, so the caller has to close
  // it.
  KubectlInvocation call{args, readAll(std::cin), dir};
  record(call);
  for (KubectlHandler handler : kHandlers) {
    if (auto reply = handler(call)) {
      std::fwrite(reply->out.data(), 1, reply->out.size(), stdout);
      std::fflush(stdout);
      std::fwrite(reply->err.data(), 1, reply->err.size(), stderr);
      return reply->exitCode;
    }
  }
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::fprintf(stderr, "error: stand-in kubectl: unknown invocation: %s\n", line.c_str());
  return 1;
}

}  // namespace vorna::standins
