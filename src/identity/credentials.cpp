#include "identity/credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vorna {
namespace {

// "permission denied" rather than "Permission denied": error texts are lower-case.
std::string systemMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error systemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + systemMessage(err));
}

std::string environmentValue(const SlotEnvironment& env, const char* name) {
  return env.getenv(name).value_or("");
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

slotCredentials decodeEntry(const nlohmann::json& value) {
  slotCredentials entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) {
    throw Error(std::string("cannot decode ") + value.type_name() + " as a credentials entry");
  }
  entry.ForgejoToken = jsonStringField(value, "forgejo_token");
  entry.ForgejoUsername = jsonStringField(value, "forgejo_username");
  entry.MatrixToken = jsonStringField(value, "matrix_token");
  entry.MatrixMXID = jsonStringField(value, "matrix_mxid");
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
    put("forgejo_token", entry.ForgejoToken);
    put("forgejo_username", entry.ForgejoUsername);
    put("matrix_token", entry.MatrixToken);
    put("matrix_mxid", entry.MatrixMXID);
    document[key] = std::move(fields);
  }
  return toJson(document, 2) + "\n";
}

void mergeInto(slotCredentials& entry, std::string_view forgejoToken,
               std::string_view forgejoUsername, std::string_view matrixToken,
               std::string_view matrixMXID) {
  auto keep = [](std::string& field, std::string_view value) {
    if (!value.empty()) field = value;
  };
  keep(entry.ForgejoToken, forgejoToken);
  keep(entry.ForgejoUsername, forgejoUsername);
  keep(entry.MatrixToken, matrixToken);
  keep(entry.MatrixMXID, matrixMXID);
}

// mkdir -p with 0700 for every directory it creates.
void makeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw systemError("mkdir", dir, ENOTDIR);
    return;
  }
  makeDirectories(parentOf(dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("mkdir", dir, errno);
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

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
}

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash leaves either the old or the new file, never a truncated one.
void replaceFile(const std::string& path, const std::string& content) {
  std::string target = replacementTarget(path);
  std::string dir = parentOf(target);
  mode_t mode = 0600;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::string temp = target + ".tmp-XXXXXX";
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) throw systemError("open", target, errno);
  try {
    if (::fchmod(fd.get(), mode) != 0) throw systemError("chmod", temp, errno);
    writeAll(fd.get(), content, temp);
    if (::fsync(fd.get()) != 0) throw systemError("sync", temp, errno);
    if (::close(fd.release()) != 0) throw systemError("close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw systemError("rename", target, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the directory; a failure here is not worth
  // reporting, the new content is already in place.
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

// Serialises saves of separate processes: an exclusive flock on "<file>.lock".
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::string& credentialsFile)
      : path_(credentialsFile + ".lock"),
        fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) throw systemError("open", path_, errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw systemError("lock", path_, errno);
    }
  }
  // Closing the descriptor releases the lock.

 private:
  std::string path_;
  FileDescriptor fd_;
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
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    throw systemError("open", path, errno);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw wrap("parsing " + path, systemError("read", path, errno));
    }
    content.append(buffer, size_t(n));
  }
  try {
    return decodeCredentials(content);
  } catch (const Error& e) {
    throw wrap("parsing " + path, e);
  }
}

void saveSlotCredentials(std::string_view slotKey, std::string_view forgejoToken,
                         std::string_view forgejoUsername, std::string_view matrixToken,
                         std::string_view matrixMXID, const SlotEnvironment& env) {
  std::lock_guard<std::mutex> lock(saveMutex());
  std::string path = credentialsPath(env);
  // The directory must exist before the lock file beside the credentials file can.
  makeDirectories(parentOf(path));
  CrossProcessLock processLock(path);

  CredentialsMap all = loadAllCredentials(env);
  mergeInto(all[std::string(slotKey)], forgejoToken, forgejoUsername, matrixToken, matrixMXID);
  replaceFile(path, encodeCredentials(all));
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
