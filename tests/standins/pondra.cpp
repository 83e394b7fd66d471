// `vorna-standins pondra MOUNT DATABASE`: a small pondra, the FUSE filesystem that shows the
// tables of a database as folders, rows as sub-folders and columns as files, here over an
// SQLite file. It honours what the artifact store relies on:
//   MOUNT/<table>/                 exists while the table exists
//   MOUNT/.create/<name>/sql       a statement, kept in memory
//   MOUNT/.create/<name>/.commit   writing it (at close) runs the statement in "sql"
//   mkdir MOUNT/<table>/<key>      inserts a row with that primary key (EEXIST when taken,
//                                  ENOENT while the table does not exist)
//   MOUNT/<table>/<key>/<col>.txt  the column as text; what is written is stored at close,
//                                  and a value the database refuses fails the close (EINVAL)
// It prints "pondra: mounted <MOUNT>" once the mount is in place and unmounts on SIGTERM or
// SIGINT. It serves one request at a time.
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorna::standins {
namespace {

constexpr const char* kCreate = ".create";
constexpr const char* kColumnSuffix = ".txt";

// Wraps a name in double quotes and doubles any quote inside it, so a"b becomes "a""b". Table and
// column names cannot be bound as parameters, so those that come from a path pass through here
// before they are joined into SQL.
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Owns one prepared statement until destruction. If preparing fails, stmt_ stays null: bind then
// does nothing and step returns SQLITE_ERROR, so loops that wait for SQLITE_ROW find no rows.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, const std::string& text) {
    if (stmt_)
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Valid only after step returned SQLITE_ROW. The text is fetched before the byte count because
  // fetching may convert the value, and the count must belong to the converted text. SQL NULL
  // becomes an empty string.
  std::string text(int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : "";
  }
  int integer(int column) { return sqlite3_column_int(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

struct Pondra {
  sqlite3* db = nullptr;
  std::set<std::string> createFolders;             // below .create
  std::map<std::string, std::string> createFiles;  // ".create/<name>/<file>" -> content

  std::vector<std::string> tables() {
    std::vector<std::string> out;
    Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
  }
  bool tableExists(const std::string& table) {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    return s.bind(1, table).step() == SQLITE_ROW;
  }
  // The columns in table order; the primary key's name goes to `key`.
  std::vector<std::string> columns(const std::string& table, std::string* key = nullptr) {
    std::vector<std::string> out;
    Statement s(db, "PRAGMA table_info(" + quoteIdentifier(table) + ")");
    while (s.step() == SQLITE_ROW) {
      out.push_back(s.text(1));
      if (key && s.integer(5) == 1) *key = s.text(1);
    }
    return out;
  }
  std::string keyColumn(const std::string& table) {
    std::string key = "rowid";
    columns(table, &key);
    return key;
  }
  std::vector<std::string> rowKeys(const std::string& table) {
    std::vector<std::string> out;
    Statement s(db,
                "SELECT " + quoteIdentifier(keyColumn(table)) + " FROM " + quoteIdentifier(table));
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
  }
  bool rowExists(const std::string& table, const std::string& key) {
    Statement s(db, "SELECT 1 FROM " + quoteIdentifier(table) + " WHERE " +
                        quoteIdentifier(keyColumn(table)) + " = ?");
    // The key is bound as text. When the key column has integer affinity, SQLite converts it for
    // the comparison, so folder 7 finds the row whose key is the number 7.
    return s.bind(1, key).step() == SQLITE_ROW;
  }
  std::optional<std::string> cell(const std::string& table, const std::string& key,
                                  const std::string& column) {
    const auto cols = columns(table);
    // SQLite may read a double-quoted name that matches no column as a string literal, so SELECT
    // "foo" could return the text foo. Checking the list first makes an unknown column a missing
    // file instead.
    if (std::find(cols.begin(), cols.end(), column) == cols.end()) return std::nullopt;
    Statement s(db, "SELECT " + quoteIdentifier(column) + " FROM " + quoteIdentifier(table) +
                        " WHERE " + quoteIdentifier(keyColumn(table)) + " = ?");
    if (s.bind(1, key).step() != SQLITE_ROW) return std::nullopt;
    return s.text(0);
  }
  // Binds the value as text and lets the column's affinity convert it. A value the database
  // rejects, for example through a CHECK constraint, is logged and comes back as -EINVAL, which
  // store passes to doFlush and so to the program's close.
  int setCell(const std::string& table, const std::string& key, const std::string& column,
              const std::string& value) {
    Statement s(db, "UPDATE " + quoteIdentifier(table) + " SET " + quoteIdentifier(column) +
                        " = ? WHERE " + quoteIdentifier(keyColumn(table)) + " = ?");
    if (s.bind(1, value).bind(2, key).step() != SQLITE_DONE) {
      std::fprintf(stderr, "pondra: %s.%s: %s\n", table.c_str(), column.c_str(),
                   sqlite3_errmsg(db));
      return -EINVAL;
    }
    return 0;
  }
};

Pondra& state() { return *static_cast<Pondra*>(fuse_get_context()->private_data); }

// Splits on slashes and drops empty parts, so "/jobs//7/" gives {"jobs", "7"}, and "/" gives an
// empty list, which callers take as the root.
std::vector<std::string> components(const char* path) {
  std::vector<std::string> out;
  std::string part;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      if (!part.empty()) out.push_back(std::move(part));
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

// "<column>.txt" -> column; nullopt for other names.
std::optional<std::string> columnOf(const std::string& file) {
  const size_t n = std::strlen(kColumnSuffix);
  // The name must be longer than the suffix: "a.txt" has 5 characters against 4 and gives "a",
  // while ".txt" alone would leave an empty column name and gives nullopt.
  if (file.size() <= n || file.compare(file.size() - n, n, kColumnSuffix) != 0) {
    return std::nullopt;
  }
  return file.substr(0, file.size() - n);
}

// What a path names, and its content when it is a file.
struct Node {
  enum Kind { kNone, kDir, kFile } kind = kNone;
  std::string content;
};

// Checks the path level by level from the left, so a column is read only when its table and row
// exist. The content of a file is fetched in full, even when the caller needs only its kind or
// size.
Node lookup(const char* path) {
  Pondra& p = state();
  const auto c = components(path);
  if (c.empty()) return {Node::kDir, ""};
  if (c[0] == kCreate) {
    if (c.size() == 1) return {Node::kDir, ""};
    if (!p.createFolders.count(c[1])) return {};
    if (c.size() == 2) return {Node::kDir, ""};
    if (c.size() == 3) {
      auto it = p.createFiles.find(std::string(path + 1));
      if (it != p.createFiles.end()) return {Node::kFile, it->second};
    }
    return {};
  }
  if (!p.tableExists(c[0])) return {};
  if (c.size() == 1) return {Node::kDir, ""};
  if (!p.rowExists(c[0], c[1])) return {};
  if (c.size() == 2) return {Node::kDir, ""};
  if (c.size() == 3) {
    if (auto column = columnOf(c[2])) {
      if (auto value = p.cell(c[0], c[1], *column)) return {Node::kFile, *value};
    }
  }
  return {};
}

// An open file: its content as written so far, stored at flush.
struct Handle {
  std::string path;
  std::string data;
  bool dirty = false;
  bool committed = false;
};

// The file system keeps each open file's handle as an integer.
Handle* handleOf(fuse_file_info* fi) {
  return reinterpret_cast<Handle*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
}

int store(const std::string& path, const std::string& data) {
  Pondra& p = state();
  const auto c = components(path.c_str());
  if (c.size() == 3 && c[0] == kCreate) {
    p.createFiles[path.substr(1)] = data;
    return 0;
  }
  if (c.size() == 3) {
    if (auto column = columnOf(c[2])) return p.setCell(c[0], c[1], *column, data);
  }
  return -EACCES;
}

int doGetattr(const char* path, struct stat* st, fuse_file_info*) {
  const Node node = lookup(path);
  if (node.kind == Node::kNone) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (node.kind == Node::kDir) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(node.content.size());
  }
  return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  Pondra& p = state();
  const auto c = components(path);
  if (lookup(path).kind != Node::kDir) return -ENOTDIR;
  std::vector<std::string> names;
  if (c.empty()) {
    names = p.tables();
    names.push_back(kCreate);
  } else if (c[0] == kCreate && c.size() == 1) {
    names.assign(p.createFolders.begin(), p.createFolders.end());
  } else if (c[0] == kCreate) {
    // The trailing slash keeps apart folders that share a beginning: for "a" the prefix
    // ".create/a/" takes ".create/a/sql" and leaves out ".create/ab/sql".
    const std::string prefix = std::string(path + 1) + "/";
    for (const auto& [file, content] : p.createFiles) {
      if (file.rfind(prefix, 0) == 0) names.push_back(file.substr(prefix.size()));
    }
  } else if (c.size() == 1) {
    names = p.rowKeys(c[0]);
  } else {
    for (const std::string& column : p.columns(c[0])) names.push_back(column + kColumnSuffix);
  }
  const auto plain = static_cast<fuse_fill_dir_flags>(0);
  fill(buf, ".", nullptr, 0, plain);
  fill(buf, "..", nullptr, 0, plain);
  for (const std::string& name : names) fill(buf, name.c_str(), nullptr, 0, plain);
  return 0;
}

int doMkdir(const char* path, mode_t) {
  Pondra& p = state();
  const auto c = components(path);
  if (lookup(path).kind != Node::kNone) return -EEXIST;
  if (c.size() == 1 && c[0] == kCreate) return -EEXIST;
  if (c.size() == 2 && c[0] == kCreate) {
    p.createFolders.insert(c[1]);
    return 0;
  }
  if (c.size() == 2) {
    if (!p.tableExists(c[0])) return -ENOENT;
    Statement s(p.db, "INSERT INTO " + quoteIdentifier(c[0]) + " (" +
                          quoteIdentifier(p.keyColumn(c[0])) + ") VALUES (?)");
    const int rc = s.bind(1, c[1]).step();
    if (rc == SQLITE_DONE) return 0;
    std::fprintf(stderr, "pondra: insert into %s: %s\n", c[0].c_str(), sqlite3_errmsg(p.db));
    // The low byte of an SQLite result is the primary code, so an extended one such as 1555, a
    // primary key conflict, reduces to 19, SQLITE_CONSTRAINT. Other failures become -EIO.
    return (rc & 0xff) == SQLITE_CONSTRAINT ? -EEXIST : -EIO;
  }
  return c.size() == 1 ? -EPERM : -ENOENT;  // tables come from statements
}

// The handle belongs to the open file until doRelease deletes it. With direct_io, reads bypass the
// page cache and reach doRead, whose return value then marks the end of the file.
int openHandle(const char* path, fuse_file_info* fi, std::string data) {
  auto* handle = new Handle{path, std::move(data)};
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->direct_io = 1;
  return 0;
}

int doCreate(const char* path, mode_t, fuse_file_info* fi) {
  const auto c = components(path);
  if (c.size() != 3) return -EACCES;
  if (c[0] == kCreate) {
    if (!state().createFolders.count(c[1])) return -ENOENT;
    // operator[] adds an empty entry when there is none, so lookup finds the file from now on and
    // not only after the first flush.
    state().createFiles[std::string(path + 1)];
  } else if (lookup(path).kind == Node::kNone) {
    // A column that the table does not have, or a row that does not exist.
    return lookup((std::string("/") + c[0] + "/" + c[1]).c_str()).kind == Node::kNone ? -ENOENT
                                                                                      : -EACCES;
  }
  openHandle(path, fi, "");
  // Marked dirty at once so that a file closed without any write is still stored, as an empty one.
  handleOf(fi)->dirty = true;
  return 0;
}

// The content is copied into the handle here, so reads through it keep showing the value from the
// time of the open, changed only through this handle.
int doOpen(const char* path, fuse_file_info* fi) {
  const Node node = lookup(path);
  if (node.kind == Node::kNone) return -ENOENT;
  if (node.kind == Node::kDir) return -EISDIR;
  // With atomic O_TRUNC the truncation comes with the open, not as a truncate call.
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  openHandle(path, fi, truncate ? std::string() : node.content);
  handleOf(fi)->dirty = truncate;
  return 0;
}

int doRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const std::string& data = handleOf(fi)->data;
  // Returning 0 tells the reader it has reached the end. Otherwise the length is cut to what
  // remains: with 10 bytes of data, a request for 4096 at offset 8 returns 2.
  if (static_cast<size_t>(off) >= data.size()) return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(off));
  // A read hands back bytes, not a string.
  std::memcpy(buf, data.data() + off, n);  // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(n);
}

int doWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle* h = handleOf(fi);
  // A write past the end grows the data and fills the gap with zero bytes: 2 bytes at offset 5
  // into 3 bytes of data resize it to 7, with positions 3 and 4 zero.
  if (h->data.size() < static_cast<size_t>(off) + size) h->data.resize(off + size);
  std::memcpy(h->data.data() + off, buf, size);
  h->dirty = true;
  return static_cast<int>(size);
}

// With an open handle the change stays in the handle until flush. Without one there is no later
// flush to wait for, so the current content is read, resized and stored at once.
int doTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) {
    handleOf(fi)->data.resize(static_cast<size_t>(size));
    handleOf(fi)->dirty = true;
    return 0;
  }
  Node node = lookup(path);
  if (node.kind != Node::kFile) return node.kind == Node::kNone ? -ENOENT : -EISDIR;
  node.content.resize(static_cast<size_t>(size));
  return store(path, node.content);
}

// FUSE calls flush on each close of a descriptor and hands its result to close, which it does not
// do for release; storing and running the statement therefore happen here. A duplicated descriptor
// makes one handle flush several times.
int doFlush(const char*, fuse_file_info* fi) {
  Handle* h = handleOf(fi);
  if (h->dirty) {
    if (int rc = store(h->path, h->data); rc != 0) return rc;
    h->dirty = false;
  }
  const auto c = components(h->path.c_str());
  if (c.size() == 3 && c[0] == kCreate && c[2] == ".commit" && !h->committed) {
    // Set before the statement runs, so it is attempted once per handle even if it fails. The text
    // is the "sql" file as last stored, so that file must be closed before .commit is.
    h->committed = true;
    Pondra& p = state();
    const std::string sql = p.createFiles[std::string(kCreate) + "/" + c[1] + "/sql"];
    char* error = nullptr;
    if (sqlite3_exec(p.db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "pondra: statement of %s: %s\n", c[1].c_str(), error);
      sqlite3_free(error);
      return -EINVAL;
    }
  }
  return 0;
}

int doRelease(const char*, fuse_file_info* fi) {
  delete handleOf(fi);
  return 0;
}

int doUtimens(const char* path, const timespec*, fuse_file_info*) {
  return lookup(path).kind == Node::kNone ? -ENOENT : 0;
}

// The result becomes private_data for later callbacks, so it must hand back the pointer given to
// fuse_new, which state() dereferences.
void* doInit(fuse_conn_info*, fuse_config* cfg) {
  // Every answer comes fresh from the database: a table made by a statement is seen at once.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return fuse_get_context()->private_data;
}

}  // namespace

int pondraMain(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: vorna-standins pondra MOUNT DATABASE\n");
    return 2;
  }
  Pondra pondra;
  if (sqlite3_open(args[1].c_str(), &pondra.db) != SQLITE_OK) {
    std::fprintf(stderr, "pondra: opening %s: %s\n", args[1].c_str(), sqlite3_errmsg(pondra.db));
    return 1;
  }
  fuse_operations ops{};
  ops.getattr = doGetattr;
  ops.readdir = doReaddir;
  ops.mkdir = doMkdir;
  ops.create = doCreate;
  ops.open = doOpen;
  ops.read = doRead;
  ops.write = doWrite;
  ops.truncate = doTruncate;
  ops.flush = doFlush;
  ops.release = doRelease;
  ops.utimens = doUtimens;
  ops.init = doInit;

  char program[] = "pondra";
  char* argv[] = {program, nullptr};
  fuse_args fuseArgs = FUSE_ARGS_INIT(1, argv);
  fuse* fs = fuse_new(&fuseArgs, &ops, sizeof ops, &pondra);
  int status = 1;
  if (fs != nullptr && fuse_mount(fs, args[0].c_str()) == 0) {
    if (fuse_set_signal_handlers(fuse_get_session(fs)) == 0) {
      // Printed only after the mount and the signal handlers are in place, so a parent that waits
      // for this line can use the mount and send SIGTERM. The flush matters because stdout is
      // fully buffered when it is a pipe.
      std::printf("pondra: mounted %s\n", args[0].c_str());
      std::fflush(stdout);
      // The single-threaded loop handles one request after another, which is why the shared state
      // and the handles need no lock.
      fuse_loop(fs);  // until SIGTERM or SIGINT
      status = 0;
      fuse_remove_signal_handlers(fuse_get_session(fs));
    }
    fuse_unmount(fs);
  } else {
    std::fprintf(stderr, "pondra: cannot mount %s\n", args[0].c_str());
  }
  if (fs != nullptr) fuse_destroy(fs);
  sqlite3_close(pondra.db);
  return status;
}

}  // namespace vorna::standins
