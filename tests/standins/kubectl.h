#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A stand-in for the `kubectl` tool: `vorna-standins kubectl ARGS...`, reached through a
// program named kubectl that tests put first on PATH (see installKubectlStandin in
// tests/support/kubectl_standin.h). Each call is recorded as one JSON line
// {"args": [...], "stdin": "..."} appended to <state>/calls.jsonl, where <state> is the folder
// named by KUBECTL_STANDIN_DIR; then the handlers are asked in order and the first that takes
// the invocation answers. An invocation no handler takes fails with exit status 1 and
// "error: stand-in kubectl: unknown invocation: ..." on standard error.
namespace vorna::standins {

struct KubectlInvocation {
  std::vector<std::string> args;  // without the program name
  std::string stdinData;
  std::filesystem::path state;  // KUBECTL_STANDIN_DIR: the test's files and settings
};

struct KubectlReply {
  int exitCode = 0;
  std::string out, err;
};

// A handler answers the invocations it knows and returns nullopt for the others.
using KubectlHandler = std::optional<KubectlReply> (*)(const KubectlInvocation&);

// `exec -n NS deployment/D -c C -- cat PATH`: the bytes of <state>/files/<PATH> (the absolute
// path below that folder); a missing file exits 1 with kubectl's own wording.
std::optional<KubectlReply> kubectlCat(const KubectlInvocation& call);

// `apply -f -`: takes the manifest on standard input and answers "secret/NAME configured".
// When <state>/apply-rejects exists, the manifest is rejected instead: exit status 1 and that
// file's text on standard error.
std::optional<KubectlReply> kubectlApply(const KubectlInvocation& call);

// `-n NS exec WORKLOAD -- bash -c SCRIPT`: runs nothing (the script is in the call record)
// and answers with a login line. When <state>/exec-fails exists, the script "fails": exit
// status 1 with that file's text and kubectl's closing line on standard error.
std::optional<KubectlReply> kubectlExecScript(const KubectlInvocation& call);

int kubectlMain(const std::vector<std::string>& args);

}  // namespace vorna::standins
