#include "identity/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "sys/files.h"

namespace vorna {
namespace {

using sys::fileError;
using sys::UniqueFd;

std::string environmentValue(const SlotEnvironment& env, const char* name) {
  return env.getenv(name).value_or("");
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

SlotCredentials decodeEntry(const nlohmann::json& value) {
  SlotCredentials entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) {
    throw Error(std::string("cannot decode ") + value.type_name() + " as a credentials entry");
  }
  entry.forgejoToken = jsonStringField(value, "forgejo_token");
  entry.forgejoUsername = jsonStringField(value, "forgejo_username");
  entry.matrixToken = jsonStringField(value, "matrix_token");
  entry.matrixMxid = jsonStringField(value, "matrix_mxid");
  return entry;
}

// The parser's message without its "[json.exception...] " tag and without the "last read"
// excerpt, which may hold part of a token.
std::string parserMessage(const nlohmann::json::exception& e) {
  std::string message = e.what();
  if (size_t tagEnd = message.find("] ");
      message.starts_with("[json.") && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  if (size_t excerpt = message.find("; last read:"); excerpt != std::string::npos) {
    message.erase(excerpt);
  }
  return message;
}

CredentialsMap decodeCredentials(const std::string& content) {
  nlohmann::json document;
  try {
    // operator>> reads one value and leaves whatever follows it unread.
    std::istringstream in(content);
    in >> document;
  } catch (const nlohmann::json::exception& e) {
    throw Error(parserMessage(e));
  }
  CredentialsMap result;
  if (document.is_null()) return result;
  if (!document.is_object()) {
    throw Error(std::string("cannot decode ") + document.type_name() + " as a credentials map");
  }
  for (const auto& [key, value] : document.items()) {
    try {
      result[key] = decodeEntry(value);
    } catch (const Error& e) {
      throw Error("entry " + jsonQuote(key) + ": " + e.what());
    }
  }
  return result;
}

std::string encodeCredentials(const CredentialsMap& all) {
  JsonRecord document = JsonRecord::object();
  for (const auto& [key, entry] : all) {
    JsonRecord fields = JsonRecord::object();
    auto put = [&fields](const char* name, const std::string& value) {
      if (!value.empty()) fields[name] = value;
    };
    put("forgejo_token", entry.forgejoToken);
    put("forgejo_username", entry.forgejoUsername);
    put("matrix_token", entry.matrixToken);
    put("matrix_mxid", entry.matrixMxid);
    document[key] = std::move(fields);
  }
  return toJson(document, 2) + "\n";
}

void mergeInto(SlotCredentials& entry, const SlotCredentials& update) {
  auto keep = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  keep(entry.forgejoToken, update.forgejoToken);
  keep(entry.forgejoUsername, update.forgejoUsername);
  keep(entry.matrixToken, update.matrixToken);
  keep(entry.matrixMxid, update.matrixMxid);
}

// mkdir -p with 0700 for every directory it creates.
void makeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw fileError("mkdir", dir, ENOTDIR);
    return;
  }
  makeDirectories(parentOf(dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fileError("mkdir", dir, errno);
}

// A link to the credentials file is kept: the file it points to is replaced.
std::string replacementTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Removes the temporary files ("<file>.tmp-XXXXXX") that a save ended by a crash left beside
// `target`; they hold every token. Called under the cross-process lock, when no save is
// writing one.
void removeStaleTemporaries(const std::string& target) {
  const std::filesystem::path file(target);
  const std::string prefix = file.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlink(entry.path().c_str());
    }
  }
}

// Writes `content` to a temporary file beside `target` (the file itself, not a link to it),
// flushes it to disk and renames it over `target`, so a crash leaves either the old or the
// new file, never a truncated one. The new file is 0600, whatever the old one had; returns the
// old bits when they allowed more than that.
std::optional<unsigned> replaceFile(const std::string& target, const std::string& content) {
  std::string dir = parentOf(target);
  const mode_t mode = 0600;
  std::optional<unsigned> loosened;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && (existing.st_mode & 07777 & ~mode) != 0) {
    loosened = existing.st_mode & 07777;
  }

  std::string temp = target + ".tmp-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) throw fileError("open", target, errno);
  try {
    if (::fchmod(fd.get(), mode) != 0) throw fileError("chmod", temp, errno);
    sys::writeAll(fd.get(), content, temp);
    if (::fsync(fd.get()) != 0) throw fileError("sync", temp, errno);
    if (::close(fd.release()) != 0) throw fileError("close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw fileError("rename", target, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the directory; a failure here is not worth
  // reporting, the new content is already in place.
  try {
    sys::syncDirectory(dir);
  } catch (const Error&) {
  }
  return loosened;
}

// Serialises saves of separate processes: an exclusive flock on "<file>.lock".
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::string& credentialsFile)
      : path_(credentialsFile + ".lock"),
        fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) throw fileError("open", path_, errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw fileError("lock", path_, errno);
    }
  }
  // Closing the descriptor releases the lock.

 private:
  std::string path_;
  UniqueFd fd_;
};

std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string credentialsPath(const SlotEnvironment& env) {
  std::string explicitPath = environmentValue(env, "VORNA_CREDENTIALS_PATH");
  if (!explicitPath.empty()) return explicitPath;
  std::string home = environmentValue(env, "HOME");
  std::string path = home.empty() ? std::string() : home + "/";
  return path + ".config/vorna/credentials.json";
}

CredentialsMap loadAllCredentials(const SlotEnvironment& env) {
  std::string path = credentialsPath(env);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    throw fileError("open", path, errno);
  }
  std::string content;
  try {
    content = sys::readAll(fd.get(), path);
  } catch (const Error& e) {
    throw wrap("parsing " + path, e);
  }
  try {
    return decodeCredentials(content);
  } catch (const Error& e) {
    throw wrap("parsing " + path, e);
  }
}

std::optional<unsigned> saveSlotCredentials(std::string_view slotKey, const SlotCredentials& update,
                                            const SlotEnvironment& env) {
  std::lock_guard<std::mutex> lock(saveMutex());
  std::string path = credentialsPath(env);
  // The directory must exist before the lock file beside the credentials file can. The lock
  // is taken beside the file that is replaced, so that saves through a link and through the
  // file's own path exclude each other.
  makeDirectories(parentOf(path));
  const std::string target = replacementTarget(path);
  CrossProcessLock processLock(target);
  removeStaleTemporaries(target);

  CredentialsMap all = loadAllCredentials(env);
  mergeInto(all[std::string(slotKey)], update);
  return replaceFile(target, encodeCredentials(all));
}

std::string tightenedNote(const std::string& path, unsigned previousMode) {
  return fmt::format("note: {} was open to group or others (mode {:04o}); it is now 0600\n", path,
                     previousMode);
}

std::string firstEnv(const std::vector<std::string>& names, const SlotEnvironment& env) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (const std::string& name : names) {
    std::string value = environmentValue(env, name.c_str());
    size_t begin = value.find_first_not_of(kSpace);
    if (begin == std::string::npos) continue;
    size_t end = value.find_last_not_of(kSpace);
    return value.substr(begin, end - begin + 1);
  }
  return "";
}

}  // namespace vorna
