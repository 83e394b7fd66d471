#include "support/pondra_standin.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <stdexcept>

namespace vorna::testing {
namespace {

// True when a file system other than the parent's is mounted at path.
bool isMountPoint(const std::filesystem::path& path) {
  // A mounted file system has its own device number, so one that differs from the parent folder's
  // shows a mount. A failed stat counts as not mounted.
  struct stat self {
  }, parent{};
  if (::stat(path.c_str(), &self) != 0) return false;
  if (::stat(path.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

class Database {
 public:
  explicit Database(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      throw std::runtime_error("opening " + path.string() + ": " + sqlite3_errmsg(db_));
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

PondraStandin::PondraStandin(const Sandbox& sandbox)
    : mount_(sandbox.makeDir("pondra")), database_(sandbox.path("pondra.db")) {
  process_.emplace(sandbox, std::vector<std::string>{kStandinsBinary, "pondra", mount_.string(),
                                                     database_.string()});
  // The printed line alone is not enough: the folder must also really have become a mount point.
  mounted_ = process_->waitForOutput("pondra: mounted") && isMountPoint(mount_);
}

PondraStandin::~PondraStandin() {
  if (process_ && process_->running()) {
    process_->signal(SIGTERM);
    process_->waitExit();
  }
  // A stand-in that could not unmount must not leave the sandbox's folder busy.
  if (isMountPoint(mount_)) ::umount2(mount_.c_str(), MNT_DETACH);
}

std::string PondraStandin::why() const {
  return process_ ? process_->err() : std::string("not started");
}

void PondraStandin::exec(const std::string& sql) const {
  Database db(database_);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The text is copied first because SQLite owns the buffer, which must be freed before the
    // throw.
    std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

std::vector<std::map<std::string, std::string>> PondraStandin::rows(
    const std::string& table) const {
  Database db(database_);
  std::vector<std::map<std::string, std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT * FROM \"" + table + "\"";
  // A missing table makes the prepare fail, which gives an empty list and no exception.
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // NULL comes back as a null pointer and is stored as "", so the two look the same to a test.
      // Taking the length from SQLite keeps text after an embedded NUL.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row[sqlite3_column_name(stmt, i)] =
          text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                          : std::string();
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace vorna::testing
