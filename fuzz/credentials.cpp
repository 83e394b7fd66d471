// The credentials file reader, on files of any content.
#include "identity/credentials.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/error.h"

// The path, environment and exit handler are static, so they are set up by the first input and
// reused by the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id gives each parallel fuzzing process its own file.
  static const std::string path = "/tmp/vorna-fuzz-credentials-" + std::to_string(::getpid());
  static const vorna::SlotEnvironment env{[](const char* name) -> std::optional<std::string> {
                                            if (std::string_view(name) == "VORNA_CREDENTIALS_PATH")
                                              return path;
                                            return std::nullopt;
                                          },
                                          [] { return std::string("fuzz"); },
                                          [] { return std::string("/"); }};
  // Registered after path is constructed, so at exit the handler runs before path is destroyed.
  static const bool removedAtExit = [] {
    std::atexit([] { std::remove(path.c_str()); });
    return true;
  }();
  (void)removedAtExit;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    (void)vorna::loadAllCredentials(env);
  } catch (const vorna::Error&) {
  }
  return 0;
}
